/*
 * Builds, resolves and takes apart URL objects, and reads two file properties through them.
 * Creation from a string checks the text, resolves it against a base when one is needed and hands
 * the result to the constructor, which cuts out scheme, authority and path once. Creation from a
 * file path encodes the path into a file URL first. The stored parts stay percent-encoded, and the
 * functions that give host or file names decode on the way out. The editing functions work on the
 * text before the query or fragment, put the rest back and construct a new object.
 */
#include "platform/corefoundation/CFURL.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/Unicode.h"

using namespace kw::cf;

// Constant-initialised, so initialisers of other static objects can use these keys whatever order
// the translation units start in.
constinit const CFStringRef kCFURLFileExists = CFSTR("kCFURLFileExists");
constinit const CFStringRef kCFURLFileLength = CFSTR("kCFURLFileLength");

namespace {

// Digits and "+-." count only after the first character: "a1:" starts with a scheme, "1a:" does
// not.
bool IsSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ValidURLText(std::string_view text) {
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        // Control characters, space and non-ASCII bytes fail here, so accepted text is plain
        // ASCII, which the constructor needs to make its string.
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) return false;
        // The length test comes first and guards the two reads after it: in "%4" k + 2 equals the
        // size, so the text is refused.
        if (c == '%' && (k + 2 >= text.size() || HexValue(text[k + 1]) < 0 || HexValue(text[k + 2]) < 0)) return false;
    }
    return true;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        // "%41" gives 4 * 16 + 1 = 65, an 'A'. A malformed escape is copied as it stands. Skipping
        // both digits means decoding happens once only: "%2541" becomes "%41", not "A".
        if (text[k] == '%' && k + 2 < text.size() && HexValue(text[k + 1]) >= 0 && HexValue(text[k + 2]) >= 0) {
            out.push_back(static_cast<char>(HexValue(text[k + 1]) * 16 + HexValue(text[k + 2])));
            k += 2;
        } else {
            out.push_back(text[k]);
        }
    }
    return out;
}

std::string PercentEncodePath(std::string_view bytes) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // '/' is kept as the path separator, while '%', '?' and '#' are escaped, so a file name
        // like "a?b" becomes "a%3Fb" and cannot start a query.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("-._~!$&'()*+,;=:@/", c);
        // strchr also finds the terminator of its list, so keep is true for a zero byte; the
        // second test sends it to the escape branch as "%00".
        if (keep && c != 0) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
    std::vector<std::string_view> parts;
    const bool absolute = !in.empty() && in[0] == '/';
    std::size_t k = absolute ? 1 : 0;
    bool trailing = false;
    // The bound includes in.size() so that the empty segment after a final slash is seen: "/a/"
    // yields "a" and "", which join to "/a/" again.
    while (k <= in.size()) {
        const std::size_t end = std::min(in.find('/', k), in.size());
        const std::string_view seg = in.substr(k, end - k);
        trailing = false;
        if (seg == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
            trailing = true;
        } else if (seg == ".") {
            trailing = true;
        } else {
            parts.push_back(seg);
        }
        k = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (p) out += '/';
        out += parts[p];
    }
    // A path ending in a dot segment names a directory: "/a/b/.." leaves "a" and gives "/a/". With
    // no parts left, an absolute path already has its slash.
    if (trailing && !parts.empty()) out += '/';
    return out;
}

// Percent escapes such as "%FF" can decode to bytes that are not UTF-8, for which CreateString
// would give null; hence the lenient decoder.
CFStringRef StringFromBytes(const std::string& bytes) {
    return CreateStringWithUTF16(unicode::DecodeUTF8Lenient(bytes));
}

bool HasScheme(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && IsSchemeChar(text[k], k == 0)) ++k;
    return k > 0 && k < text.size() && text[k] == ':';
}

// Folds ASCII letters only, independent of the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The decoded file-system path of a file URL (or a URL without scheme); false otherwise.
bool FileSystemPath(CFURLRef url, std::string& path) {
    if (!url || (url->hasScheme() && !EqualsIgnoringCase(url->scheme(), "file"))) return false;
    path = PercentDecode(url->path());
    // One trailing slash is dropped, but the root stays "/".
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return true;
}

std::string LastComponent(CFURLRef url) {
    std::string path = PercentDecode(url->path());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

__CFURL::__CFURL(std::string text) : Object(kTypeURL), text_(std::move(text)) {
    std::string_view rest = text_;
    std::size_t k = 0;
    while (k < rest.size() && IsSchemeChar(rest[k], k == 0)) ++k;
    if (k > 0 && k < rest.size() && rest[k] == ':') {
        hasScheme_ = true;
        scheme_ = std::string(rest.substr(0, k));
        rest.remove_prefix(k + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        hasAuthority_ = true;
        authority_ = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // Query and fragment get no field of their own; they remain only in text_.
    path_ = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
    string_ = CreateString(text_);
}

// The object owns one reference to string_, given back here.
void __CFURL::destroy() const {
    CFRelease(string_);
    delete this;
}

bool __CFURL::equal(const Object& other) const { return text_ == static_cast<const __CFURL&>(other).text_; }

CFHashCode __CFURL::hash() const { return CFHash(string_); }

CFStringRef __CFURL::copyDescription() const { return static_cast<CFStringRef>(CFRetain(string_)); }

CFTypeID CFURLGetTypeID() { return kTypeURL; }

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef urlString, CFURLRef baseURL) {
    if (!urlString) return nullptr;
    std::string text = ToUTF8(urlString);
    if (!ValidURLText(text)) return nullptr;
    if (baseURL) {
        // Text with its own scheme is already absolute and ignores the base.
        if (!HasScheme(text)) {
            const __CFURL& base = *baseURL;
            std::string prefix = base.scheme() + ":";
            // A reference such as "//host/x" takes only the scheme from the base.
            if (text.rfind("//", 0) == 0) {
                text = prefix + text;
            } else {
                std::string authority = base.hasAuthority() ? "//" + base.authority() : "";
                std::string path;
                std::string_view tail = text;
                const std::size_t q = std::min(tail.find_first_of("?#"), tail.size());
                const std::string relPath(tail.substr(0, q));
                if (!relPath.empty() && relPath[0] == '/') {
                    path = RemoveDotSegments(relPath);
                } else if (relPath.empty()) {
                    path = base.path();
                } else {
                    const std::size_t slash = base.path().rfind('/');
                    const std::string dir = slash == std::string::npos ? (base.hasAuthority() ? "/" : "")
                                                                       : base.path().substr(0, slash + 1);
                    path = RemoveDotSegments(dir + relPath);
                }
                text = prefix + authority + path + std::string(tail.substr(q));
            }
        }
    }
    return new __CFURL(std::move(text));
}

CFURLRef CFURLCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef baseURL) {
    CFStringRef text = CFStringCreateWithBytes(alloc, bytes, length, encoding, false);
    if (!text) return nullptr;
    CFURLRef url = CFURLCreateWithString(alloc, text, baseURL);
    // The temporary string is released whether or not a URL was made.
    CFRelease(text);
    return url;
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
    if (!buffer || bufLen <= 0) return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(bufLen));
    // An embedded NUL would cut the path short in C calls, so it is refused.
    if (path.find('\0') != std::string::npos) return nullptr;
    if (path[0] != '/') {
        std::vector<char> cwd(4096);
        if (!getcwd(cwd.data(), cwd.size())) return nullptr;
        std::string base = cwd.data();
        if (base.empty() || base.back() != '/') base += '/';
        path = base + path;
    }
    // The trailing slash is the only record that the path is a directory; CFURLHasDirectoryPath
    // looks for it.
    if (isDirectory && path.back() != '/') path += '/';
    return new __CFURL("file://" + PercentEncodePath(path));
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath, CFURLPathStyle,
                                       Boolean isDirectory) {
    if (!filePath) return nullptr;
    const std::string path = ToUTF8(filePath);
    return CFURLCreateFromFileSystemRepresentation(alloc, reinterpret_cast<const UInt8*>(path.data()),
                                                   static_cast<CFIndex>(path.size()), isDirectory);
}

CFURLRef CFURLCopyAbsoluteURL(CFURLRef url) { return static_cast<CFURLRef>(CFRetain(url)); }

CFURLRef CFURLGetBaseURL(CFURLRef) { return nullptr; }

// Gives the URL's own string without retaining it, so the caller must not release it.
CFStringRef CFURLGetString(CFURLRef url) { return url ? url->string() : nullptr; }

CFStringRef CFURLCopyScheme(CFURLRef url) {
    if (!url || !url->hasScheme()) return nullptr;
    return CreateString(url->scheme());
}

CFStringRef CFURLCopyHostName(CFURLRef url) {
    if (!url || !url->hasAuthority()) return nullptr;
    std::string host = url->authority();
    // User information goes first, so its colon is not taken for the port: "u:p@h:80" becomes
    // "h:80", then "h".
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') {
        // A bracketed address contains colons itself, so it is cut at the bracket: in "[::1]:80"
        // the ']' is at 4, giving three characters, "::1".
        host = host.substr(1, host.find(']') - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    return host.empty() ? nullptr : StringFromBytes(PercentDecode(host));
}

CFStringRef CFURLCopyPath(CFURLRef url) { return url ? CreateString(url->path()) : nullptr; }

// Unlike FileSystemPath, this accepts any scheme and decodes whatever path the URL has.
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle) {
    if (!url) return nullptr;
    std::string path = PercentDecode(url->path());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return StringFromBytes(path);
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) { return url ? StringFromBytes(LastComponent(url)) : nullptr; }

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
    if (!url) return nullptr;
    const std::string name = LastComponent(url);
    const std::size_t dot = name.rfind('.');
    // "README", ".profile" and "name." have no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() || name == "/") return nullptr;
    return StringFromBytes(name.substr(dot + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef url) { return url && !url->path().empty() && url->path().back() == '/'; }

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
    if (!url || !pathComponent) return nullptr;
    const std::string& text = url->text();
    std::string component = PercentEncodePath(ToUTF8(pathComponent));
    std::string head = text.substr(0, std::min(text.find_first_of("?#"), text.size()));
    const std::string tail = text.substr(head.size());
    if (head.empty() || head.back() != '/') head += '/';
    head += component;
    if (isDirectory) head += '/';
    return new __CFURL(head + tail);
}

CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef, CFURLRef url) {
    if (!url) return nullptr;
    const std::string& text = url->text();
    std::string head = text.substr(0, std::min(text.find_first_of("?#"), text.size()));
    const std::string tail = text.substr(head.size());
    const bool dir = !head.empty() && head.back() == '/';
    // The directory slash is set aside so the last name can be searched, then restored:
    // "/a/x.app/" becomes "/a/x/".
    if (dir) head.pop_back();
    const std::size_t slash = head.rfind('/');
    const std::size_t dot = head.rfind('.');
    // The dot must lie beyond the first character of the last name, so ".profile" stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) head.erase(dot);
    if (dir) head += '/';
    return new __CFURL(head + tail);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
    std::string path;
    if (!buffer || maxBufLen <= 0 || !FileSystemPath(url, path) || path.empty()) return false;
    // Counts the terminating NUL: "/tmp" needs a buffer of 5. Nothing is written on failure.
    if (path.find('\0') != std::string::npos || static_cast<CFIndex>(path.size()) + 1 > maxBufLen) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

CFTypeRef CFURLCreatePropertyFromResource(CFAllocatorRef, CFURLRef url, CFStringRef property, SInt32* errorCode) {
    auto fail = [&](SInt32 code) -> CFTypeRef {
        if (errorCode) *errorCode = code;
        return nullptr;
    };
    std::string path;
    if (!url || !property || !FileSystemPath(url, path) || path.empty() || path.find('\0') != std::string::npos)
        return fail(kCFURLImproperArgumentsError);
    const bool exists = CFEqual(property, kCFURLFileExists);
    const bool length = CFEqual(property, kCFURLFileLength);
    if (!exists && !length) return fail(kCFURLUnknownPropertyKeyError);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // A missing file is a valid answer to the existence question, so it gives false with error
        // 0; for the length it is an error.
        if (exists && (err == ENOENT || err == ENOTDIR)) {
            if (errorCode) *errorCode = 0;
            return kCFBooleanFalse;
        }
        return fail(err == ENOENT || err == ENOTDIR ? kCFURLResourceNotFoundError : -err);
    }
    if (errorCode) *errorCode = 0;
    if (exists) return kCFBooleanTrue;
    // Copied into an SInt64 because CFNumberCreate reads through the pointer as the type it is
    // told.
    const SInt64 size = st.st_size;
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &size);
}
