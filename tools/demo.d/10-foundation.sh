# Channel matrices and block timers of the engine, computed and measured by tools/kwdemo-foundation.
section "Channel matrices (tools/kwdemo-foundation matrix)"
run "$build/tools/kwdemo-foundation/kwdemo-foundation" matrix
section "Block timers on the main queue, with measured times (tools/kwdemo-foundation timer)"
run "$build/tools/kwdemo-foundation/kwdemo-foundation" timer
shown+=("the engine's channel matrices and timers")
