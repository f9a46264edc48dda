// A second process that tries to take a device exclusively (by its uid) and holds it until
// release() or destruction: the way to see exclusive use from outside this process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class HogProcess final {
public:
    // Starts the helper; took() tells whether it got the device.
    explicit HogProcess(const std::string& uid) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        const char* helper = std::getenv("KWAUDIO_TEST_HELPER");
        std::string path = helper ? helper : "";
        char* argv[] = {path.data(), const_cast<char*>("hog"), const_cast<char*>(uid.c_str()), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        input_ = toChild[1];
        char ready[5] = {};
        // "ready" once it holds the device; end of file when it could not take it and exited.
        took_ = pid_ > 0 && read(fromChild[0], ready, sizeof ready) == ssize_t(sizeof ready) &&
                std::string(ready, sizeof ready) == "ready";
        close(fromChild[0]);
    }
    ~HogProcess() { release(); }

    bool took() const { return took_; }
    pid_t pid() const { return pid_; }
    // Ends the process (it gives the device back as it exits); its exit status.
    int release() {
        if (input_ >= 0) close(input_);
        input_ = -1;
        if (pid_ > 0) {
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool took_ = false;
};
