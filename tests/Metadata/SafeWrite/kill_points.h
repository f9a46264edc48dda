#pragma once
// Stops the process at a chosen step of a write, as a kill would: this test program defines
// the calls through which the metadata library changes files (pwrite, ftruncate, fsync,
// posix_fallocate, rename, unlink, fchmod), counts them once armed, and at the chosen one
// kills itself with SIGKILL before the call, or halfway through a write of more than a page
// (after the first half reached the file). Disarmed, every call goes straight to the C library.

namespace kw::test::kill_points {

/// Kills the process at the `step`th call from now (1 is the next one).
void Arm(int step);

}  // namespace kw::test::kill_points
