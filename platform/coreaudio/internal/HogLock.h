// Exclusive ("hog") use of a device across processes: one lock file per device, locked with
// flock() by the holder and holding its process id. The kernel drops the lock when the holder
// exits, however it exits, so a stale file never keeps a device taken.
#pragma once

#include <string>
#include <sys/types.h>

namespace kw::coreaudio::hog {

// The process that holds the device with this uid, or -1.
pid_t owner(const std::string& uid);
// Takes the device for this process; false when another process holds it.
bool take(const std::string& uid);
// Gives the device back when this process holds it.
void release(const std::string& uid);

}  // namespace kw::coreaudio::hog
