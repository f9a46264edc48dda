// The service sandbox, applied by the service listener before its first connection and
// irreversible for the process: no new privileges; with Landlock (where the kernel has it),
// files may only be read, and only beneath the read roots (no writes, creation, removal,
// renames or execution; TCP bind and connect refused; abstract Unix sockets made outside the
// sandbox out of reach and signals kept inside it, where the kernel handles them); a seccomp
// filter that allows only the calls a service makes after start-up (memory, threads, time,
// signals to itself, reading files, the sockets it was given) and refuses everything else: new
// sockets, connections, io_uring, exec, ptrace, namespaces, a file owner's signals (fcntl
// F_SETOWN, F_SETOWN_EX, F_SETSIG) and every other kernel facility.
#pragma once

#include <string>
#include <vector>

namespace kw::xpc {

struct SandboxReport {
    bool noNewPrivileges = false;
    int landlockABI = 0;                     // 0: the kernel has no Landlock, nothing restricted on the file system
    bool abstractUnixSocketsScoped = false;  // Landlock ABI 6 and later
    bool signalsScoped = false;              // Landlock ABI 6 and later: no signal leaves the sandbox
    bool seccomp = false;
    std::string failure;  // why a step failed, empty when all that the kernel offers is on
};

// `readRoots` are absolute paths; the roots that do not exist are skipped.
SandboxReport applySandbox(const std::vector<std::string>& readRoots);

// The read roots of a service: the colon-separated KWXPC_SANDBOX_READ_ROOTS of its
// environment (the host may narrow what a service can read), or "/".
std::vector<std::string> sandboxReadRootsFromEnvironment();

}  // namespace kw::xpc
