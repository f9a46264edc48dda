# The metadata service, asked by tools/kwmeta for the demo clips' tags, properties and cover.
section "Metadata service (tools/kwmeta, through the KWMetaInfo process)"
run "$build/tools/kwmeta/kwmeta" --flat --cover "$demo/cover-read-back.png" "$demo/one.flac"
run "$build/tools/kwmeta/kwmeta" --flat --options 3 "$demo/two.mp3" "$demo/three.flac"
run "$build/tools/kwmeta/kwmeta" --options 2 "$demo/three.flac"
run cmp "$demo/cover.png" "$demo/cover-read-back.png" && echo "the cover read back is the one written"
shown+=("their tags, properties and cover read back by the metadata service (kwmeta)")
