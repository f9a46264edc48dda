/*
 * Opens a path read-only and hands out a descriptor only when it names a regular file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/audio/decode/decoder.h"

namespace kw::audio {

int openRegularFile(const std::string& path) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking here before fstat can reject it;
    // F_SETFL then clears it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kw::audio
