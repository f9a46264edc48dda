# The engine starting up in tools/kwplay: its state report, its descriptions and its plug-ins.
section "Engine start-up (tools/kwplay)"
"$build/tools/kwplay/kwplay" 2>/dev/null
