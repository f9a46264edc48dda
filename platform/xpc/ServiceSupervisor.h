// The host's side of on-demand service start: one supervisor per service identifier and host
// process. It owns a listening socket in a private per-user directory (mode 0700) for the
// life of the host and never accepts on it; when a connection is pending and no service runs,
// it starts the service executable with that listening socket as fd 3, so connections queued
// while a service is exiting are served by the next one. It reaps the service and keeps its
// exit status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kw::xpc {

struct ServiceExit {
    pid_t pid = 0;
    bool exited = false;  // true: `status` is the exit code; false: `status` is the signal
    int status = 0;
};

class ServiceSupervisor final {
public:
    // The process-wide supervisor of `identifier`, created on first use; null (with a message
    // on stderr) when its socket directory cannot be made.
    static std::shared_ptr<ServiceSupervisor> forService(const std::string& identifier);

    ~ServiceSupervisor();
    ServiceSupervisor(const ServiceSupervisor&) = delete;
    ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

    // A new stream socket connected to the service's listening socket (close-on-exec, with
    // SO_PASSCRED on), or -1.
    int connectSocket();

    const std::string& identifier() const { return identifier_; }
    const std::string& socketPath() const { return socketPath_; }
    // Where the executable is looked for: $KWXPC_SERVICES_DIR/<identifier>/<last name part>,
    // by default in XPCServices/ beside the host executable.
    std::string executablePath() const;

    // The running service's process id, or 0.
    pid_t currentPid() const;
    // How many times a service was started.
    int spawnCount() const;
    // Waits for the exit of service `pid`; nothing when it is still running at the timeout.
    std::optional<ServiceExit> waitForExit(pid_t pid, std::chrono::milliseconds timeout) const;
    // A variable of the environment that services started from now on get in place of the
    // host's own (removed from it without a value); any thread may call it while services start.
    void setServiceEnvironment(const std::string& name, std::optional<std::string> value);

private:
    explicit ServiceSupervisor(std::string identifier);
    bool start();
    void run();
    bool spawn();
    void reap();
    void refusePending();

    std::string identifier_;
    std::string directory_;
    std::string socketPath_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int pidFd_ = -1;
    std::chrono::steady_clock::time_point spawnedAt_;
    int quickFailures_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable exited_;
    pid_t pid_ = 0;
    int spawnCount_ = 0;
    std::map<pid_t, ServiceExit> exits_;
    std::map<std::string, std::optional<std::string>> environment_;
};

}  // namespace kw::xpc
