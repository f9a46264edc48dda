#include "platform/xpc/Sandbox.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kwxpc {
namespace {

// Access rights newer than the installed kernel headers know, by the ABI that added them.
constexpr uint64_t kFsTruncate = 1ull << 14;   // ABI 3
constexpr uint64_t kFsIoctlDev = 1ull << 15;   // ABI 5
constexpr uint64_t kNetBindTCP = 1ull << 0;    // ABI 4
constexpr uint64_t kNetConnectTCP = 1ull << 1; // ABI 4

struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
};

int applyLandlock(const std::vector<std::string>& roots, std::string& failure) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // rights of ABI 1
    if (abi >= 2) all |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) all |= kFsTruncate;
    if (abi >= 5) all |= kFsIoctlDev;
    RulesetAttr attr{all, abi >= 4 ? kNetBindTCP | kNetConnectTCP : 0};
    size_t attrSize = abi >= 4 ? sizeof attr : sizeof attr.handledAccessFs;
    int ruleset = int(::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0));
    if (ruleset < 0) {
        failure = std::string("landlock ruleset: ") + std::strerror(errno);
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
        failure = std::string("landlock restrict: ") + std::strerror(err);
        return 0;
    }
    return int(abi);
}

bool applySeccomp(std::string& failure) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) {
        failure = "seccomp: no filter context";
        return false;
    }
    const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker of sanitizer builds stops the process's threads with ptrace at exit.
    int ptraceRule = 0;
#else
    int ptraceRule = seccomp_rule_add(ctx, refuse, SCMP_SYS(ptrace), 0);
#endif
    static const int denied[] = {
        SCMP_SYS(execve),         SCMP_SYS(execveat),       SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev), SCMP_SYS(mount),       SCMP_SYS(umount2),        SCMP_SYS(pivot_root),
        SCMP_SYS(chroot),         SCMP_SYS(unshare),        SCMP_SYS(setns),          SCMP_SYS(bpf),
        SCMP_SYS(perf_event_open), SCMP_SYS(kexec_load),    SCMP_SYS(kexec_file_load), SCMP_SYS(add_key),
        SCMP_SYS(request_key),    SCMP_SYS(keyctl),         SCMP_SYS(init_module),    SCMP_SYS(finit_module),
        SCMP_SYS(delete_module),  SCMP_SYS(open_by_handle_at), SCMP_SYS(userfaultfd), SCMP_SYS(fsopen),
        SCMP_SYS(fsmount),        SCMP_SYS(move_mount),     SCMP_SYS(open_tree),
    };
    // Every thread of the process, should one run already.
    int rc = ptraceRule | seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    for (int sys : denied) rc |= seccomp_rule_add(ctx, refuse, sys, 0);
    // Unix sockets only: the service talks to its host and to nobody else.
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
    rc |= seccomp_rule_add(ctx, refuse, SCMP_SYS(socketpair), 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX));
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
    report.landlockABI = applyLandlock(readRoots, report.failure);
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

}  // namespace kwxpc
