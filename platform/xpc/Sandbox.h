// The service sandbox, applied by the service listener before its first connection and
// irreversible for the process: no new privileges; with Landlock (where the kernel has it),
// files may only be read, and only beneath the read roots (no writes, creation, removal,
// renames or execution; TCP bind and connect refused where the kernel handles them); a
// seccomp filter refusing sockets other than Unix ones, exec, ptrace and the kernel-level
// escapes (mount, namespaces, bpf, perf, kexec, keyrings, module loading).
#pragma once

#include <string>
#include <vector>

namespace kwxpc {

struct SandboxReport {
    bool noNewPrivileges = false;
    int landlockABI = 0;  // 0: the kernel has no Landlock, nothing restricted on the file system
    bool seccomp = false;
    std::string failure;  // why a step failed, empty when all that the kernel offers is on
};

// `readRoots` are absolute paths; the roots that do not exist are skipped.
SandboxReport applySandbox(const std::vector<std::string>& readRoots);

// The read roots of a service: the colon-separated KWXPC_SANDBOX_READ_ROOTS of its
// environment (the host may narrow what a service can read), or "/".
std::vector<std::string> sandboxReadRootsFromEnvironment();

}  // namespace kwxpc
