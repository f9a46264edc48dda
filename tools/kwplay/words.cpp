/*
 * Turns a file's state or an error code into a short phrase for the user. One path asks the
 * operating system whether a local file can be opened and holds anything, before any decoding; the
 * other looks a code up in a fixed table that gives both its name and its meaning. The functions
 * keep no state, and a code without a row still gives a usable text.
 */
#include "tools/kwplay/words.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kw::play {

namespace {

struct Words {
    uint32_t code;
    const char* name;
    const char* text;
};

// The codes have gaps, so the table is searched by value and not indexed. A row can stand
// anywhere, but a code should appear once, since the first match wins.
constexpr Words kWords[] = {
    {0, "BASS_OK", "no error"},
    {1, "BASS_ERROR_MEM", "out of memory"},
    {2, "BASS_ERROR_FILEOPEN", "the file cannot be opened"},
    {3, "BASS_ERROR_DRIVER", "the output device's driver failed"},
    {4, "BASS_ERROR_BUFLOST", "the output buffer was lost"},
    {5, "BASS_ERROR_HANDLE", "the stream went away"},
    {6, "BASS_ERROR_FORMAT", "the output device does not take this sample format"},
    {7, "BASS_ERROR_POSITION", "that position is not in the track"},
    {8, "BASS_ERROR_INIT", "the output device was not started"},
    {9, "BASS_ERROR_START", "the output could not be started"},
    {10, "BASS_ERROR_SSL", "the secure (TLS) connection failed"},
    {14, "BASS_ERROR_ALREADY", "already done"},
    {18, "BASS_ERROR_NOCHAN", "no channel is free"},
    {19, "BASS_ERROR_ILLTYPE", "a type the library does not know"},
    {20, "BASS_ERROR_ILLPARAM", "a value out of range"},
    {21, "BASS_ERROR_NO3D", "no 3D sound"},
    {22, "BASS_ERROR_NOEAX", "no EAX"},
    {23, "BASS_ERROR_DEVICE", "no such output device"},
    {24, "BASS_ERROR_NOPLAY", "not playing"},
    {25, "BASS_ERROR_FREQ", "a sample rate the device does not take"},
    {27, "BASS_ERROR_NOTFILE", "not a file stream"},
    {29, "BASS_ERROR_NOHW", "no hardware for it"},
    {31, "BASS_ERROR_EMPTY", "the file holds no audio"},
    {32, "BASS_ERROR_NONET", "the server cannot be reached"},
    {33, "BASS_ERROR_CREATE", "the stream could not be made"},
    {34, "BASS_ERROR_NOFX", "the effect is not available"},
    {37, "BASS_ERROR_NOTAVAIL", "not available"},
    {38, "BASS_ERROR_DECODE", "not a decoding channel"},
    {39, "BASS_ERROR_DX", "a sound system this machine lacks"},
    {40, "BASS_ERROR_TIMEOUT", "the server did not answer in time"},
    {41, "BASS_ERROR_FILEFORM", "not an audio file kwplay can play"},
    {42, "BASS_ERROR_SPEAKER", "no such speaker"},
    {43, "BASS_ERROR_VERSION", "a plug-in of the wrong version"},
    {44, "BASS_ERROR_CODEC", "no decoder for the file's codec"},
    {45, "BASS_ERROR_ENDED", "the stream has ended"},
    {46, "BASS_ERROR_BUSY", "the device is busy"},
    {0xFFFFFFFFu, "BASS_ERROR_UNKNOWN", "an unknown error"},
};

const Words* find(uint32_t code) {
    for (const Words& words : kWords)
        if (words.code == code) return &words;
    return nullptr;
}

}  // namespace

std::optional<std::string> unreadable(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    // Checked before the open, because opening a directory read-only can succeed and would not
    // show the error.
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    // Opened the way the engine opens it; a FIFO or a device is not waited on here.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The open tests read permission, which stat does not need on the file itself; errno is read
    // before another call can change it.
    if (fd < 0) return std::strerror(errno);
    close(fd);
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if (info.st_size == 0) return "the file is empty";
    return std::nullopt;
}

// Code 2 gives "the file cannot be opened"; 99 has no row and gives "error 99 of the audio
// library".
std::string errorWords(uint32_t code) {
    const Words* words = find(code);
    return words ? words->text : "error " + std::to_string(code) + " of the audio library";
}

std::string errorName(uint32_t code) {
    const Words* words = find(code);
    return words ? words->name : "error code " + std::to_string(code);
}

}  // namespace kw::play
