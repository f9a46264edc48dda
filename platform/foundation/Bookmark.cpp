/*
 * Turns a file URL into a compact byte record and back. Creation resolves the URL to an absolute
 * path, stats it and appends the fields through put; resolving checks header and path with get
 * before it touches the file system, then stats the path and compares device and inode. Both sides
 * must agree on the order and width of the fields, because the record carries no description of
 * its layout beyond magic and version.
 */
#include "platform/foundation/Bookmark.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

constexpr char kMagic[4] = {'K', 'W', 'B', 'M'};
constexpr uint16_t kVersion = 1;
// Magic 4, version 2, flags 2, device 8, inode 8, path length 4: 28 bytes before the path. The
// resolver's fixed offsets 4, 6, 8, 16 and 24 follow from this order.
constexpr size_t kHeaderSize = 4 + 2 + 2 + 8 + 8 + 4;

template <typename T>
void put(std::string& out, T v) {
    // Shifting gives the same bytes on any host: a uint16_t of 1 is written as 01 00.
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char(uint64_t(v) >> (8 * i)));
}

// Does no bounds check: the caller must know that sizeof(T) bytes follow p. Reading bytewise also
// means p needs no alignment.
template <typename T>
T get(const UInt8* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
    return v;
}

CFStringRef createString(const std::string& s) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                   kCFStringEncodingUTF8, false);
}

CFURLRef createFileURL(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

// A resolver error in the Cocoa domain, with a description and, when known, the path.
CFErrorRef createError(CFIndex code, const std::string& description, const std::string& path) {
    CFStringRef text = createString(description);
    CFStringRef filePath = path.empty() ? nullptr : createString(path);
    // The path comes last in both arrays, so a count of 1 leaves it out when there is none.
    const void* keys[] = {kCFErrorLocalizedDescriptionKey, kCFErrorFilePathKey};
    const void* values[] = {text, filePath};
    CFErrorRef error = CFErrorCreateWithUserInfoKeysAndValues(kCFAllocatorDefault, kCFErrorDomainCocoa, code, keys,
                                                              values, filePath ? 2 : 1);
    CFRelease(text);
    if (filePath) CFRelease(filePath);
    return error;
}

void setError(CFErrorRef* out, CFIndex code, const std::string& description, const std::string& path) {
    // The error is built only if the caller asked for one, and is then the caller's to release.
    if (out) *out = createError(code, description, path);
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is returned;
// "/tmp/a.txt" gives "a.txt".
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

CFDataRef CFURLCreateBookmarkData(CFAllocatorRef, CFURLRef url, CFOptionFlags, CFArrayRef, CFURLRef,
                                  CFErrorRef* error) {
    if (error) *error = nullptr;
    UInt8 buffer[PATH_MAX];
    // A relative path is refused here because the resolver accepts only paths that start with a
    // slash.
    if (!url || !CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer) || buffer[0] != '/') {
        setError(error, kBookmarkErrorNoSuchFile, "The file couldn't be found.", "");
        return nullptr;
    }
    std::string path(reinterpret_cast<const char*>(buffer));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, kBookmarkErrorNoSuchFile, "The file \"" + nameOf(path) + "\" couldn't be found.", path);
        return nullptr;
    }
    std::string out(kMagic, sizeof kMagic);
    put<uint16_t>(out, kVersion);
    put<uint16_t>(out, 0);
    put<uint64_t>(out, st.st_dev);
    put<uint64_t>(out, st.st_ino);
    put<uint32_t>(out, uint32_t(path.size()));
    out += path;
    // The limit counts the header too, which leaves 8192 - 28 = 8164 bytes for the path.
    if (CFIndex(out.size()) > kMaxBookmarkSize) {
        setError(error, kBookmarkErrorNoSuchFile, "The file's path is too long for a bookmark.", path);
        return nullptr;
    }
    return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(out.data()), CFIndex(out.size()));
}

CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef, CFDataRef bookmark, CFOptionFlags, CFURLRef, CFArrayRef,
                                            Boolean* isStale, CFErrorRef* error) {
    if (error) *error = nullptr;
    if (isStale) *isStale = false;
    if (!bookmark || CFDataGetLength(bookmark) == 0) return nullptr;
    const CFIndex size = CFDataGetLength(bookmark);
    const UInt8* p = CFDataGetBytePtr(bookmark);
    const char* corrupt = "The bookmark data isn't in the correct format.";
    // The size test must come first: it keeps memcmp and the fixed-offset reads inside the data.
    if (size < CFIndex(kHeaderSize) || size > kMaxBookmarkSize || std::memcmp(p, kMagic, 4) != 0 ||
        get<uint16_t>(p + 4) != kVersion || get<uint16_t>(p + 6) != 0) {
        setError(error, kBookmarkErrorCorrupt, corrupt, "");
        return nullptr;
    }
    uint64_t dev = get<uint64_t>(p + 8), ino = get<uint64_t>(p + 16);
    uint32_t length = get<uint32_t>(p + 24);
    std::string path(reinterpret_cast<const char*>(p + kHeaderSize), size_t(size) - kHeaderSize);
    // The stored length must match exactly, so cut or padded data fails: a 10-byte path needs a
    // record of 38 bytes. A NUL inside the path would make stat, which stops there, check a
    // different name than the string holds.
    if (length != path.size() || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        setError(error, kBookmarkErrorCorrupt, corrupt, "");
        return nullptr;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, kBookmarkErrorNoSuchFile, "The file \"" + nameOf(path) + "\" couldn't be found.", path);
        return nullptr;
    }
    // Being stale is no failure: the URL is still returned, and the caller decides whether the
    // replacement file will do.
    if (isStale) *isStale = st.st_dev != dev || st.st_ino != ino;
    CFURLRef url = createFileURL(path);
    if (!url) setError(error, kBookmarkErrorCorrupt, corrupt, "");
    return url;
}
