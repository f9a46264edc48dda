// The output side of the device model, for the audio library's mixing threads: the output
// devices in the model's order (names equal to each device's 'lnam'), and a stream that takes
// interleaved 32-bit float frames at the pace of the device's clock.
//
// Backends: ALSA (cards and configured PCMs), "Null Output" (always present; paced by the
// clock, or unpaced with KWAUDIO_CLOCK=fast), "File Output" (KWAUDIO_FILE_OUTPUT names a
// 32-bit float WAV file) and scripted devices (ScriptedDevices.h), whose output goes to a
// file or nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreaudio/CoreAudioTypes.h"

// One output device as the audio library lists it.
struct AudioOutputDeviceInfo {
    AudioObjectID deviceID = kAudioObjectUnknown;
    std::string name;  // byte for byte the device's 'lnam'
    std::string uid;
    UInt32 channels = 0;     // what a stream on it takes per frame
    UInt32 sampleRate = 0;   // its nominal rate now
    bool enabled = true;     // false while another process holds it exclusively
    bool isDefault = false;  // the system's default output device
};

// The output devices in the order of the model's device list ('dev#', output devices only).
std::vector<AudioOutputDeviceInfo> AudioOutputDevices();

// An open output. Made by AudioOutputOpen; destroying it closes the output (a file output's
// WAV header is complete from then on).
//
// Threads: write() belongs to one thread (the mixing thread); it takes no lock that another
// thread holds for long and does not allocate. latency(), sampleRate() and formatGeneration()
// may be read from any thread; interrupt() may be called from any thread.
class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;

    // Frames are written at this rate and channel count. The rate changes when the device's
    // nominal rate is changed (the output is then reopened at the new rate, and
    // formatGeneration() goes up); the channel count is the device's and never changes.
    virtual UInt32 sampleRate() const = 0;
    virtual UInt32 channels() const = 0;
    virtual uint64_t formatGeneration() const = 0;
    // A good number of frames to render per write (one device period).
    virtual UInt32 periodFrames() const = 0;

    // Writes `count` interleaved frames, blocking while the device's buffer is full. Returns the
    // frames taken: all of them, unless interrupt() was called or the device failed (failed()).
    virtual size_t write(const float* frames, size_t count) = 0;
    // Seconds of audio written but not yet heard (for the heard position).
    virtual double latency() const = 0;
    // Frames the device has played since open (written minus still buffered).
    virtual uint64_t framesPlayed() const = 0;
    // Drops what was written and not yet heard (for a stop that must be immediate).
    virtual void discard() = 0;
    // Wakes a blocked write() and makes every later write() return 0 at once.
    virtual void interrupt() = 0;
    virtual bool failed() const = 0;
    // True when nothing paces write() (the null and file devices on KWAUDIO_CLOCK=fast): time
    // on this output passes only as fast as it is written.
    virtual bool unpaced() const { return false; }
};

// Opens `device` for output at `sampleRate`. A rate that the device offers becomes its nominal
// rate (as when the device is initialised at a given frequency, firing the 'nsrt' and 'dev#'
// listeners when it changes); another rate opens at the nominal rate, which sampleRate() then
// tells. Null (and *outStatus set) when the device does not exist, has no output, is held
// exclusively by another process, or cannot be opened.
std::unique_ptr<AudioOutputStream> AudioOutputOpen(AudioObjectID device, UInt32 sampleRate,
                                                   OSStatus* outStatus = nullptr);
