# The engine's command-line player, tools/kwplay: the output devices it can play on.
section "Output devices (tools/kwplay --list-devices)"
KWAUDIO_FILE_OUTPUT="$build/demo-output.wav" "$build/tools/kwplay/kwplay" --list-devices
