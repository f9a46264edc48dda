/*
 * Launches a helper process when a client connects to a Unix socket, and launches it again when
 * connections arrive after it has exited. forService hands out one started object per identifier;
 * a background thread in run() then alternates between two waits, for a connection while no child
 * runs and for the child's exit while one does. connectSocket needs no word with that thread,
 * since a queued connection is what wakes it. The pid, exit records, start count and environment
 * overrides are shared under mutex_, while the child's pidfd and the failure count are left to the
 * thread.
 */
#include "platform/xpc/ServiceSupervisor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kw::xpc {
namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = idtype_t(3);
#endif

// The listening socket must not sit on fd 3 in the host, or the child's dup2 onto 3 would
// keep close-on-exec set.
constexpr int kMinHostFd = 10;
constexpr int kServiceListenFd = 3;

// The runtime directory counts only if its path is absolute and it is a directory of the effective
// user, closed to group and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and does not.
// Otherwise /tmp will do, since start() makes a 0700 directory inside it.
std::string privateBaseDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            return runtime;
    }
    return "/tmp";
}

std::string selfDirectory() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminator, so the length it returned bounds the string.
    std::string path(buf, size_t(n));
    return path.substr(0, path.rfind('/'));
}

std::mutex registryMutex;
std::map<std::string, std::shared_ptr<ServiceSupervisor>>& registry() {
    static auto* map = new std::map<std::string, std::shared_ptr<ServiceSupervisor>>;
    return *map;
}

// The supervisors live as long as the process (the map is never destroyed, so that no thread
// meets a dead one at exit); their sockets and directories go when the process exits normally.
void removeSocketsAtExit() {
    // Exit may begin while a thread, even this one, holds the lock inside forService. Waiting
    // could then hang the exit, so the files are left behind instead.
    std::unique_lock lock(registryMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const auto& [identifier, supervisor] : registry()) {
        const std::string& socket = supervisor->socketPath();
        if (socket.empty()) continue;
        ::unlink(socket.c_str());
        ::rmdir(socket.substr(0, socket.rfind('/')).c_str());
    }
}

}  // namespace

// The lock is held through start(), so two threads asking for the same new identifier get one
// supervisor. A failed start is not remembered; the next call tries again.
std::shared_ptr<ServiceSupervisor> ServiceSupervisor::forService(const std::string& identifier) {
    std::lock_guard lock(registryMutex);
    auto& map = registry();
    if (auto it = map.find(identifier); it != map.end()) return it->second;
    // The identifier becomes a directory and a file name in executablePath(), so a slash or a
    // leading dot, as in "..", is refused.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.') return nullptr;
    std::shared_ptr<ServiceSupervisor> supervisor(new ServiceSupervisor(identifier));
    if (!supervisor->start()) return nullptr;
    // Nothing is erased from the map, so it is empty only before the first success and the handler
    // is registered once.
    if (map.empty()) std::atexit(removeSocketsAtExit);
    map.emplace(identifier, supervisor);
    return supervisor;
}

ServiceSupervisor::ServiceSupervisor(std::string identifier) : identifier_(std::move(identifier)) {}

bool ServiceSupervisor::start() {
    std::string tmpl = privateBaseDirectory() + "/kwxpc-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {  // mkdtemp makes the directory with mode 0700
        std::fprintf(stderr, "kwxpc: cannot make a socket directory: %s\n", std::strerror(errno));
        return false;
    }
    directory_ = tmpl;
    socketPath_ = directory_ + "/sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with Linux's 108 bytes, 107 characters are the
    // most. connectSocket() relies on this check when it copies the path.
    if (socketPath_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    listenFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, kMinHostFd);
    ::close(fd);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        std::fprintf(stderr, "kwxpc: cannot listen on %s: %s\n", socketPath_.c_str(), std::strerror(errno));
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    // Started last, because run() reads both descriptors without a lock.
    thread_ = std::thread([this] { run(); });
    return true;
}

ServiceSupervisor::~ServiceSupervisor() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        // Makes wakeFd_ readable, which ends run(). The join must come before the closes below, as
        // the thread polls these descriptors. A service still running is not killed.
        [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (pidFd_ >= 0) ::close(pidFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
}

std::string ServiceSupervisor::executablePath() const {
    const char* dir = std::getenv("KWXPC_SERVICES_DIR");
    std::string base = dir && *dir ? std::string(dir) : selfDirectory() + "/XPCServices";
    // "org.example.Reader" gives <base>/org.example.Reader/Reader. Without a dot, rfind gives
    // npos, npos + 1 wraps to 0, and the whole identifier is the file name.
    return base + "/" + identifier_ + "/" + identifier_.substr(identifier_.rfind('.') + 1);
}

// Succeeds with no service running: the kernel puts the connection in the listen queue, which
// makes the descriptor polled by run() readable.
int ServiceSupervisor::connectSocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before connecting, so that everything the service writes carries its credentials.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

pid_t ServiceSupervisor::currentPid() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

int ServiceSupervisor::spawnCount() const {
    std::lock_guard lock(mutex_);
    return spawnCount_;
}

std::optional<ServiceExit> ServiceSupervisor::waitForExit(pid_t pid, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // An exit recorded before the call is found at once, since records are kept; a pid that was
    // never started waits out the timeout.
    if (!exited_.wait_for(lock, timeout, [&] { return exits_.count(pid) != 0; })) return std::nullopt;
    return exits_.at(pid);
}

void ServiceSupervisor::run() {
    for (;;) {
        // While a service runs, the listening socket is left out: connections waiting for the
        // service to accept them would wake this loop over and over.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {pidFd_ >= 0 ? pidFd_ : listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (!fds[1].revents) continue;
        if (pidFd_ >= 0) {
            reap();
        } else if (!spawn()) {
            // Left in the queue, the same connection would make poll return at once and the failed
            // start repeat without pause.
            refusePending();
        }
    }
}

void ServiceSupervisor::setServiceEnvironment(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    // An empty value is stored, not erased: spawn() needs the entry to know that the host's
    // variable must be dropped.
    environment_[name] = std::move(value);
}

bool ServiceSupervisor::spawn() {
    std::string exe = executablePath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A service has nothing to say on standard output; a host's pipe must not wait for it.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, listenFd_, kServiceListenFd);
    // Nothing else of the host reaches the service: a leaked client socket would keep it from
    // ever seeing the end of that connection.
    posix_spawn_file_actions_addclosefrom_np(&actions, kServiceListenFd + 1);

    std::map<std::string, std::optional<std::string>> overrides;
    {
        std::lock_guard lock(mutex_);
        overrides = environment_;
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const char* equals = std::strchr(*e, '=');
        if (equals && overrides.count(std::string(*e, size_t(equals - *e)))) continue;
        if (std::strncmp(*e, "KWXPC_LISTEN_FD=", 16) != 0 && std::strncmp(*e, "KWXPC_SERVICE_NAME=", 19) != 0)
            env.emplace_back(*e);
    }
    for (auto& [name, value] : overrides)
        if (value) env.push_back(name + "=" + *value);
    env.push_back("KWXPC_LISTEN_FD=" + std::to_string(kServiceListenFd));
    env.push_back("KWXPC_SERVICE_NAME=" + identifier_);
    std::vector<char*> envp;
    // These pointers go into the strings of env, so env must not grow or change from here until
    // posix_spawn returns.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so strerror gets rc and not errno.
    if (rc != 0) {
        std::fprintf(stderr, "kwxpc: cannot start %s: %s\n", exe.c_str(), std::strerror(rc));
        return false;
    }
    pidFd_ = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd_ < 0) {  // cannot watch it: wait for it here rather than lose track of it
        int status = 0;
        ::waitpid(pid, &status, 0);
        return false;
    }
    ::fcntl(pidFd_, F_SETFD, FD_CLOEXEC);
    spawnedAt_ = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    pid_ = pid;
    ++spawnCount_;
    return true;
}

void ServiceSupervisor::reap() {
    siginfo_t info{};
    if (::waitid(P_PIDFD, id_t(pidFd_), &info, WEXITED) != 0) {
        // pidFd_ stays open, so the next poll in run() reports the exit again.
        if (errno == EINTR) return;
        info.si_code = CLD_KILLED;
        info.si_status = 0;
    }
    ::close(pidFd_);
    // Sends run() back to watching the listening socket, where connections queued meanwhile start
    // the next service.
    pidFd_ = -1;
    bool quick = std::chrono::steady_clock::now() - spawnedAt_ < std::chrono::seconds(1);
    bool failed = info.si_code != CLD_EXITED || info.si_status != 0;
    {
        std::lock_guard lock(mutex_);
        ServiceExit exit{pid_, info.si_code == CLD_EXITED, info.si_status};
        exits_[pid_] = exit;
        pid_ = 0;
    }
    exited_.notify_all();
    // A service that dies at once, twice running, would be restarted for ever by the pending
    // connection: refuse what is pending instead, so those clients see their connection end.
    quickFailures_ = quick && failed ? quickFailures_ + 1 : 0;
    // Two crashes within a second of their starts count 1, then 2, and the queue is dropped; a
    // clean exit or a longer run between them sets the count back to 0.
    if (quickFailures_ >= 2) {
        refusePending();
        quickFailures_ = 0;
    }
}

// Called only while no service runs, so it takes no connection from a live one.
void ServiceSupervisor::refusePending() {
    for (;;) {
        // The listening socket is shared with the services and stays blocking: look first.
        pollfd pending{listenFd_, POLLIN, 0};
        if (::poll(&pending, 1, 0) <= 0) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ::close(fd);
    }
}

}  // namespace kw::xpc
