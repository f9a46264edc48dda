#include "platform/xpc/Sandbox.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace kw::xpc {
namespace {

// Access rights newer than the installed kernel headers know, by the ABI that added them.
constexpr uint64_t kFsTruncate = 1ull << 14;              // ABI 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;              // ABI 5
constexpr uint64_t kNetBindTCP = 1ull << 0;               // ABI 4
constexpr uint64_t kNetConnectTCP = 1ull << 1;            // ABI 4
constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;              // ABI 6

struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;  // ABI 4
    uint64_t scoped;            // ABI 6
};

int applyLandlock(const std::vector<std::string>& roots, SandboxReport& report) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // rights of ABI 1
    if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) all |= kFsTruncate;
    if (abi >= 5) all |= kFsIoctlDev;
    // Abstract Unix sockets made outside the sandbox cannot be reached from inside it, nor can
    // its signals (kill, and the SIGIO or chosen signal of a file owner) reach a process outside.
    RulesetAttr attr{all, abi >= 4 ? kNetBindTCP | kNetConnectTCP : 0,
                     abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0};
    size_t attrSize = abi >= 6 ? sizeof attr : abi >= 4 ? offsetof(RulesetAttr, scoped) : sizeof attr.handledAccessFs;
    int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0));
    if (ruleset < 0) {
        report.failure = std::string("landlock ruleset: ") + std::strerror(errno);
        return 0;
    }
    for (const auto& root : roots) {
        int dir = ::open(root.c_str(), O_PATH | O_CLOEXEC);
        if (dir < 0) continue;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
        rule.parent_fd = dir;
        if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            // A root that is a file takes only the file right.
            rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
            ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        }
        ::close(dir);
    }
    long rc = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
    int err = errno;
    ::close(ruleset);
    if (rc != 0) {
        report.failure = std::string("landlock restrict: ") + std::strerror(err);
        return 0;
    }
    report.abstractUnixSocketsScoped = (attr.scoped & kScopeAbstractUnixSocket) != 0;
    report.signalsScoped = (attr.scoped & kScopeSignal) != 0;
    return int(abi);
}

// Sanitizer builds: the leak checker stops the process's threads from a helper it clones
// and traces, at exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerRuntime = true;
#else
constexpr bool kSanitizerRuntime = false;
#endif

// What a service does after start-up, and nothing else: memory, threads and their
// synchronisation, time, signals to itself, reading files (what may be read is Landlock's
// to say), and talking over the sockets it already has. Everything else fails: with EPERM
// for what the sandbox refuses on purpose (new sockets, connections, io_uring, exec), with
// ENOSYS for the rest, so that the C library falls back where it can (clone3 to clone).
bool applySeccomp(std::string& failure) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
    if (!ctx) {
        failure = "seccomp: no filter context";
        return false;
    }
    const uint32_t allow = SCMP_ACT_ALLOW, refuse = SCMP_ACT_ERRNO(EPERM);
    static const int allowed[] = {
        // memory
        SCMP_SYS(brk),
        SCMP_SYS(mmap),
        SCMP_SYS(munmap),
        SCMP_SYS(mprotect),
        SCMP_SYS(mremap),
        SCMP_SYS(madvise),
        SCMP_SYS(mincore),
        SCMP_SYS(membarrier),
        // files: opened for reading (Landlock decides which), read, examined, closed
        SCMP_SYS(openat),
        SCMP_SYS(open),
        SCMP_SYS(close),
        SCMP_SYS(close_range),
        SCMP_SYS(read),
        SCMP_SYS(pread64),
        SCMP_SYS(readv),
        SCMP_SYS(preadv),
        SCMP_SYS(preadv2),
        SCMP_SYS(write),
        SCMP_SYS(writev),
        SCMP_SYS(lseek),
        SCMP_SYS(fstat),
        SCMP_SYS(stat),
        SCMP_SYS(lstat),
        SCMP_SYS(newfstatat),
        SCMP_SYS(statx),
        SCMP_SYS(statfs),
        SCMP_SYS(fstatfs),
        SCMP_SYS(readlink),
        SCMP_SYS(readlinkat),
        SCMP_SYS(getdents64),
        SCMP_SYS(access),
        SCMP_SYS(faccessat),
        SCMP_SYS(faccessat2),
        SCMP_SYS(dup),
        SCMP_SYS(dup2),
        SCMP_SYS(dup3),
        SCMP_SYS(fadvise64),
        SCMP_SYS(flock),
        SCMP_SYS(getcwd),
        SCMP_SYS(pipe2),
        // the sockets the service was given and accepts: no new ones, no connections
        SCMP_SYS(accept4),
        SCMP_SYS(accept),
        SCMP_SYS(recvfrom),
        SCMP_SYS(recvmsg),
        SCMP_SYS(sendto),
        SCMP_SYS(sendmsg),
        SCMP_SYS(shutdown),
        SCMP_SYS(getsockopt),
        SCMP_SYS(setsockopt),
        SCMP_SYS(getsockname),
        SCMP_SYS(getpeername),
        // waiting
        SCMP_SYS(poll),
        SCMP_SYS(ppoll),
        SCMP_SYS(select),
        SCMP_SYS(pselect6),
        SCMP_SYS(epoll_create1),
        SCMP_SYS(epoll_ctl),
        SCMP_SYS(epoll_wait),
        SCMP_SYS(epoll_pwait),
        SCMP_SYS(eventfd2),
        SCMP_SYS(timerfd_create),
        SCMP_SYS(timerfd_settime),
        SCMP_SYS(timerfd_gettime),
        SCMP_SYS(futex),
        SCMP_SYS(nanosleep),
        SCMP_SYS(clock_nanosleep),
        SCMP_SYS(sched_yield),
        // time and identity
        SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_getres),
        SCMP_SYS(gettimeofday),
        SCMP_SYS(time),
        SCMP_SYS(getpid),
        SCMP_SYS(getppid),
        SCMP_SYS(gettid),
        SCMP_SYS(getuid),
        SCMP_SYS(geteuid),
        SCMP_SYS(getgid),
        SCMP_SYS(getegid),
        SCMP_SYS(getresuid),
        SCMP_SYS(getresgid),
        SCMP_SYS(getgroups),
        SCMP_SYS(uname),
        SCMP_SYS(sysinfo),
        SCMP_SYS(getrandom),
        SCMP_SYS(getrusage),
        SCMP_SYS(times),
        SCMP_SYS(getcpu),
        SCMP_SYS(sched_getaffinity),
        SCMP_SYS(getrlimit),
        SCMP_SYS(getpriority),
        // threads and signals
        SCMP_SYS(set_robust_list),
        SCMP_SYS(get_robust_list),
        SCMP_SYS(rseq),
        SCMP_SYS(set_tid_address),
        SCMP_SYS(rt_sigaction),
        SCMP_SYS(rt_sigprocmask),
        SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sigaltstack),
        SCMP_SYS(restart_syscall),
        SCMP_SYS(prctl),
        SCMP_SYS(arch_prctl),
        SCMP_SYS(exit),
        SCMP_SYS(exit_group),
    };
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);  // every thread, should one run already
    // A binary tree of the allowed calls: every call of the service passes the filter, so it
    // must cost a few comparisons, not one per rule.
    rc |= seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    for (int sys : allowed) rc |= seccomp_rule_add(ctx, allow, sys, 0);
    // Threads, never new namespaces; clone3's flags cannot be inspected, so the C library is
    // sent back to clone.
    constexpr uint64_t kNamespaces =
        CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
    rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, kNamespaces, 0));
    // Signals and resource limits of this process only.
    const uint64_t self = uint64_t(::getpid());
    rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self));
    rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self));
    rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0));
    rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, self));
    // Descriptor flags, duplicates, pipe sizes and locks; never a file's owner or its signal,
    // which would have the kernel signal another process on the file's behalf.
    for (unsigned long command :
         {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_GETLK, F_SETLK, F_SETLKW, F_OFD_GETLK,
          F_OFD_SETLK, F_OFD_SETLKW, F_GETOWN, F_GETOWN_EX, F_GETSIG, F_GETPIPE_SZ, F_GET_SEALS})
        rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, command));
    for (unsigned long command : {F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE, F_NOTIFY})
        rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, command));
    // Terminal queries of the standard streams, and the bytes waiting on a socket.
    for (unsigned long request : {TCGETS, TIOCGWINSZ, FIONREAD})
        rc |= seccomp_rule_add(ctx, allow, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, request));
    if (kSanitizerRuntime) {
        for (int sys :
             {SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(waitid), SCMP_SYS(sched_setaffinity), SCMP_SYS(personality)})
            rc |= seccomp_rule_add(ctx, allow, sys, 0);
    }
    // Refused on purpose, with a clear error: no new sockets or connections (the service has
    // its own already), no io_uring (it can do both past this filter), no other program.
    for (int sys : {SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                    SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register), SCMP_SYS(execve),
                    SCMP_SYS(execveat)})
        rc |= seccomp_rule_add(ctx, refuse, sys, 0);
    if (!kSanitizerRuntime) rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(ptrace), 0);
    if (rc == 0) rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) failure = std::string("seccomp: ") + std::strerror(-rc);
    return rc == 0;
}

}  // namespace

SandboxReport applySandbox(const std::vector<std::string>& readRoots) {
    SandboxReport report;
    report.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    if (!report.noNewPrivileges) report.failure = std::string("no_new_privs: ") + std::strerror(errno);
    report.landlockABI = applyLandlock(readRoots, report);
    report.seccomp = applySeccomp(report.failure);
    return report;
}

std::vector<std::string> sandboxReadRootsFromEnvironment() {
    std::vector<std::string> roots;
    const char* env = std::getenv("KWXPC_SANDBOX_READ_ROOTS");
    std::string list = env && *env ? env : "/";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string root = list.substr(start, end - start);
        if (!root.empty() && root[0] == '/') roots.push_back(root);
        start = end + 1;
    }
    return roots;
}

}  // namespace kw::xpc
