# The metadata service, asked by tools/kwmeta for the generated clips' tags and properties.
section "Metadata service (tools/kwmeta: one JSON object per file, through the KWMetaInfo process)"
"$build/tools/kwmeta/kwmeta" --options 3 "$build"/fixtures/tone-44k-2ch.flac "$build"/fixtures/tone-44k-2ch.cbr.mp3 || true
"$build/tools/kwmeta/kwmeta" --formats || true
