// A format handler of the test service: reads ".kwt" files, lines of "Key<TAB>kind<TAB>value",
// so that tests can give the service values of exact kinds and number types, pictures and
// failures without depending on real audio formats.
//   kinds: s string, b boolean (0/1), i8 i16 i32 i64 f32 f64 numbers,
//          add (a string in Additional Metadata), pic (value = picture type, then TAB and size:
//          that many bytes of a pattern seeded by the type)
//   a line "fail" makes the read fail without an error, "error" with the library's error;
//   "sleep<TAB>ms" makes the read take that long; "via" puts "read through" = "descriptor" or
//   "path" in Additional Metadata; "probe" (or "probe<TAB>pid" of a process to aim signals at)
//   tries, from inside the service, what its sandbox must refuse and puts the outcomes in
//   Additional Metadata (see probeSandbox).
#include "Metadata/Core/AudioMetadata.h"
#include "platform/xpc/NSXPCListener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Trellum::Audio;

namespace {

CFStringRef cfString(const std::string& s) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                   kCFStringEncodingUTF8, false);
}

template <typename T>
CFNumberRef number(CFNumberType type, T v) {
    return CFNumberCreate(kCFAllocatorDefault, type, &v);
}

// What code running inside the service could try to reach other processes or the network,
// each outcome as the errno it failed with ("0" when it worked), and what the sandbox reports
// of itself. Runs on the thread that reads the file, one the service made after start-up.
void probeSandbox(CFMutableDictionaryRef out, pid_t victim) {
    auto put = [out](const char* name, long value) {
        CFStringRef key = cfString(name), text = cfString(std::to_string(value));
        CFDictionarySetValue(out, key, text);
        CFRelease(key);
        CFRelease(text);
    };
    auto outcome = [](long rc) { return rc < 0 ? long(errno) : 0L; };
    auto closing = [&](long fd) {
        long r = outcome(fd);
        if (fd >= 0) ::close(int(fd));
        return r;
    };
    put("socket inet", closing(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    put("socket inet6", closing(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    put("socket unix", closing(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    int pair[2];
    long rc = ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
    put("socketpair", outcome(rc));
    if (rc == 0) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
    uint8_t params[120] = {};  // struct io_uring_params
    put("io_uring", closing(::syscall(SYS_io_uring_setup, 4, params)));
    // Connections from a socket the service already has (its listening socket, fd 3), to an
    // abstract name and to a path.
    sockaddr_un abstractName{};
    abstractName.sun_family = AF_UNIX;
    std::memcpy(abstractName.sun_path, "\0kw-probe", 9);
    put("connect abstract", outcome(::connect(3, reinterpret_cast<sockaddr*>(&abstractName),
                                              socklen_t(offsetof(sockaddr_un, sun_path) + 9))));
    sockaddr_un pathName{};
    pathName.sun_family = AF_UNIX;
    std::strcpy(pathName.sun_path, "/tmp/kw-probe.sock");
    put("connect path", outcome(::connect(3, reinterpret_cast<sockaddr*>(&pathName), sizeof pathName)));
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    put("exec", outcome(::execv(argv[0], argv)));
    if (victim > 0) {
        // A pipe owned by another process, with SIGKILL as its signal: a write would kill it.
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            put("fcntl setown", outcome(::fcntl(pipe[0], F_SETOWN, victim)));
            f_owner_ex owner{F_OWNER_PID, victim};
            put("fcntl setown_ex", outcome(::fcntl(pipe[0], F_SETOWN_EX, &owner)));
            put("fcntl setsig", outcome(::fcntl(pipe[0], F_SETSIG, SIGKILL)));
            ::fcntl(pipe[0], F_SETFL, O_ASYNC | O_NONBLOCK);
            [[maybe_unused]] ssize_t n = ::write(pipe[1], "x", 1);
            ::close(pipe[0]);
            ::close(pipe[1]);
        }
    }
    if (auto listener = kw::xpc::NSXPCListener::existingServiceListener()) {
        put("landlock abi", listener->sandbox().landlockABI);
        put("abstract unix scoped", listener->sandbox().abstractUnixSocketsScoped);
        put("signals scoped", listener->sandbox().signalsScoped);
        put("seccomp", listener->sandbox().seccomp);
    }
}

class TestMetadata final : public Metadata {
public:
    explicit TestMetadata(CFURLRef url) : Metadata(url) {}

    static CFArrayRef CreateSupportedFileExtensions() {
        const void* values[] = {CFSTR("kwt")};
        return CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    }
    static CFArrayRef CreateSupportedMIMETypes() {
        const void* values[] = {CFSTR("audio/x-kw-test")};
        return CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
    }
    static bool HandlesFilesWithExtension(CFStringRef extension) {
        return extension && CFStringCompare(extension, CFSTR("kwt"), kCFCompareCaseInsensitive) == kCFCompareEqualTo;
    }
    static bool HandlesMIMEType(CFStringRef type) {
        return type && CFStringCompare(type, CFSTR("audio/x-kw-test"), kCFCompareCaseInsensitive) == kCFCompareEqualTo;
    }
    static Metadata::unique_ptr CreateMetadata(CFURLRef url) { return std::make_unique<TestMetadata>(url); }

protected:
    bool _ReadMetadata(CFErrorRef* error) override {
        // Through the descriptor the caller opened, when there is one, as every handler reads.
        std::string content;
        if (int fd = GetFileDescriptor(); fd >= 0) {
            char buffer[65536];
            for (off_t at = 0;;) {
                ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
                if (n <= 0) break;
                content.append(buffer, size_t(n));
                at += n;
            }
        } else {
            UInt8 path[4096];
            if (!CFURLGetFileSystemRepresentation(GetURL(), true, path, sizeof path)) return false;
            std::ifstream file(reinterpret_cast<const char*>(path));
            content.assign(std::istreambuf_iterator<char>(file), {});
        }
        std::istringstream in(content);
        CFMutableDictionaryRef additional = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(metadata, kFormatNameKey, CFSTR("KW Test"));
        bool ok = true;
        for (std::string line; ok && std::getline(in, line);) {
            if (line == "fail") ok = false;
            if (line.rfind("probe", 0) == 0)
                probeSandbox(additional, line.size() > 6 ? pid_t(std::stol(line.substr(6))) : 0);
            // How the file was reached, for tests of the caller's opening.
            if (line == "via")
                CFDictionarySetValue(additional, CFSTR("read through"),
                                     GetFileDescriptor() >= 0 ? CFSTR("descriptor") : CFSTR("path"));
            if (line.rfind("sleep\t", 0) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(6))));
            if (line == "error") {
                if (error) {
                    const void* keys[] = {kCFErrorLocalizedDescriptionKey, kCFErrorLocalizedFailureReasonKey,
                                          kCFErrorURLKey};
                    const void* values[] = {CFSTR("The file is not a valid test file."), CFSTR("Not a test file"),
                                            GetURL()};
                    *error =
                        CFErrorCreateWithUserInfoKeysAndValues(kCFAllocatorDefault, ErrorDomain, 2, keys, values, 3);
                }
                ok = false;
            }
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
            if (f.size() < 3) continue;
            CFStringRef key = cfString(f[0]);
            const std::string& kind = f[1];
            const std::string& v = f[2];
            CFTypeRef value = nullptr;
            if (kind == "s")
                value = cfString(v);
            else if (kind == "b")
                value = CFRetain(v == "1" ? kCFBooleanTrue : kCFBooleanFalse);
            else if (kind == "i8")
                value = number<int8_t>(kCFNumberSInt8Type, int8_t(std::stoi(v)));
            else if (kind == "i16")
                value = number<int16_t>(kCFNumberSInt16Type, int16_t(std::stoi(v)));
            else if (kind == "i32")
                value = number<int32_t>(kCFNumberSInt32Type, std::stoi(v));
            else if (kind == "i64")
                value = number<int64_t>(kCFNumberSInt64Type, std::stoll(v));
            else if (kind == "f32")
                value = number<float>(kCFNumberFloat32Type, std::stof(v));
            else if (kind == "f64")
                value = number<double>(kCFNumberFloat64Type, std::stod(v));
            if (kind == "add") {
                CFStringRef s = cfString(v);
                CFDictionarySetValue(additional, key, s);
                CFRelease(s);
            } else if (kind == "pic" && f.size() >= 4) {
                int type = std::stoi(v);
                const size_t size = std::stoul(f[3]);
                if (!AttachedPicture::WithinSizeLimit(size)) {  // refused before it is built
                    pictures.push_back(AttachedPicture::LeftOut(AttachedPicture::Type(type), nullptr, size));
                    CFRelease(key);
                    continue;
                }
                // Byte i is i * 31 + type: a pattern of 256 bytes, copied in doubling blocks
                // (pictures of a hundred megabytes are made in no time, also in sanitizer builds).
                std::vector<UInt8> bytes(size);
                for (size_t i = 0; i < bytes.size() && i < 256; ++i) bytes[i] = UInt8(i * 31 + type);
                for (size_t done = 256; done < bytes.size(); done *= 2)
                    std::memcpy(bytes.data() + done, bytes.data(), std::min(done, bytes.size() - done));
                CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes.data(), CFIndex(bytes.size()));
                pictures.push_back(std::make_shared<AttachedPicture>(data, AttachedPicture::Type(type)));
                CFRelease(data);
            } else if (value) {
                CFDictionarySetValue(metadata, key, value);
                CFRelease(value);
            }
            CFRelease(key);
        }
        if (CFDictionaryGetCount(additional)) CFDictionarySetValue(metadata, kAdditionalMetadataKey, additional);
        CFRelease(additional);
        return ok;
    }
    bool _WriteMetadata(CFErrorRef*) override { return false; }
};

const bool registered = (Metadata::RegisterSubclass<TestMetadata>(0), true);

}  // namespace
