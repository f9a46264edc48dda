// kwmeta: asks the metadata service (started on demand) for files' metadata and prints what
// comes back, one JSON object per file:
//   {"file": PATH, "calls": [[SELECTOR, VALUE], ...], "error": null | {"domain", "code", "userInfo"}}
// `kwmeta --formats` prints the supported extensions, MIME types and type identifiers.
// Exit status: 0 when every file was read, 1 otherwise, 2 for usage errors.
#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"
#include "tools/kwmeta/Sha256.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

using json = nlohmann::ordered_json;
using kw::xpc::Object;

namespace {

std::string utf8(CFStringRef s) {
    CFIndex length = CFStringGetLength(s), needed = 0;
    CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &needed);
    std::string out(size_t(needed), '\0');
    CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(out.data()),
                     needed, &needed);
    return out;
}

json toJSON(CFTypeRef v) {
    if (!v) return nullptr;
    CFTypeID id = CFGetTypeID(v);
    if (id == CFStringGetTypeID()) return utf8(static_cast<CFStringRef>(v));
    if (id == CFBooleanGetTypeID()) return bool(CFBooleanGetValue(static_cast<CFBooleanRef>(v)));
    if (id == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(v);
        CFNumberType type = CFNumberGetType(n);
        if (type == kCFNumberFloat32Type || type == kCFNumberFloat64Type) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberFloat64Type, &d);
            return d;
        }
        int64_t i = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &i);
        return i;
    }
    if (id == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(v);
        return {{"length", CFDataGetLength(d)}, {"sha256", sha256Hex(CFDataGetBytePtr(d), size_t(CFDataGetLength(d)))}};
    }
    if (id == CFURLGetTypeID()) return utf8(CFURLGetString(static_cast<CFURLRef>(v)));
    if (id == CFArrayGetTypeID()) {
        json a = json::array();
        auto arr = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0; i < CFArrayGetCount(arr); ++i) a.push_back(toJSON(CFArrayGetValueAtIndex(arr, i)));
        return a;
    }
    if (id == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(v);
        CFIndex n = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        json o = json::object();
        for (size_t i = 0; i < keys.size(); ++i) o[utf8(static_cast<CFStringRef>(keys[i]))] = toJSON(values[i]);
        return o;
    }
    if (id == CFErrorGetTypeID()) {
        auto e = static_cast<CFErrorRef>(v);
        Object info = Object::adopt(CFErrorCopyUserInfo(e));
        return {{"domain", utf8(CFErrorGetDomain(e))},
                {"code", CFErrorGetCode(e)},
                {"userInfo", info ? toJSON(info.get()) : json::object()}};
    }
    if (id == CFNullGetTypeID()) return nullptr;
    return "<unknown>";
}

// Output is UTF-8 whatever the input: bytes of a file name that are not UTF-8 are printed as
// U+FFFD rather than ending the run.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int usage() {
    std::fprintf(stderr, "usage: kwmeta [--options N] [--codec NAME] FILE...\n       kwmeta --formats\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t options = 31;
    std::string codec;
    bool haveCodec = false, formats = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--options" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            options = std::strtoll(argv[++i], &end, 0);
            if (*end || errno) return usage();
        } else if (arg == "--codec" && i + 1 < argc) {
            codec = argv[++i];
            haveCodec = true;
        } else if (arg == "--formats") {
            formats = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else {
            files.push_back(arg);
        }
    }
    if (formats == !files.empty()) return usage();

    auto client = KWMetaInfoClient::connect();
    if (!client) {
        std::fprintf(stderr, "kwmeta: cannot reach the metadata service\n");
        return 1;
    }
    if (formats) {
        Object extensions, mimeTypes, identifiers;
        if (!client->fetchSupportedFormats(extensions, mimeTypes, identifiers)) {
            std::fprintf(stderr, "kwmeta: the metadata service did not answer\n");
            return 1;
        }
        std::cout << dump(json{{"extensions", toJSON(extensions.get())},
                               {"mimeTypes", toJSON(mimeTypes.get())},
                               {"typeIdentifiers", toJSON(identifiers.get())}})
                  << "\n";
        return 0;
    }

    Object codecString;
    if (haveCodec)
        codecString =
            Object::adopt(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(codec.data()),
                                                  CFIndex(codec.size()), kCFStringEncodingUTF8, false));
    int status = 0;
    for (const std::string& file : files) {
        json out = {{"file", file}, {"calls", json::array()}, {"error", nullptr}};
        char absolute[PATH_MAX];
        Object url, bookmark, error;
        if (::realpath(file.c_str(), absolute)) {
            url = Object::adopt(CFURLCreateFromFileSystemRepresentation(
                kCFAllocatorDefault, reinterpret_cast<const UInt8*>(absolute), CFIndex(std::strlen(absolute)), false));
            CFErrorRef bookmarkError = nullptr;
            bookmark = Object::adopt(CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0,
                                                             nullptr, nullptr, &bookmarkError));
            error = Object::adopt(bookmarkError);
        } else {
            out["error"] = {{"domain", "NSPOSIXErrorDomain"},
                            {"code", errno},
                            {"userInfo", {{"NSLocalizedDescription", std::strerror(errno)}}}};
        }
        if (bookmark) {
            KWMetaInfoResult r = client->fetchMetainfo(static_cast<CFDataRef>(bookmark.get()), options,
                                                       static_cast<CFStringRef>(codecString.get()));
            for (auto& call : r.calls) out["calls"].push_back({call.selector, toJSON(call.value.get())});
            if (r.timedOut) {
                out["error"] = {
                    {"domain", "NSPOSIXErrorDomain"},
                    {"code", ETIMEDOUT},
                    {"userInfo", {{"NSLocalizedDescription", "The metadata service did not answer in time."}}}};
                client = KWMetaInfoClient::connect();
            } else if (!r.answered) {
                out["error"] = {
                    {"domain", "NSCocoaErrorDomain"},
                    {"code", 4099},
                    {"userInfo", {{"NSLocalizedDescription", "The connection to the metadata service ended."}}}};
                // The next file gets a fresh connection (and, if need be, a fresh service).
                client = KWMetaInfoClient::connect();
            } else if (r.error) {
                out["error"] = toJSON(r.error.get());
            }
        } else if (error) {
            out["error"] = toJSON(error.get());
        }
        if (!out["error"].is_null()) status = 1;
        std::cout << dump(out) << "\n" << std::flush;
    }
    return status;
}
