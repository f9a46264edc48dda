/*
 * Converts Core Foundation values to JSON by testing the runtime type ID and casting to match,
 * with recursion into array elements, dictionary values and an error's user info. Errors raised by
 * kwmeta get the same shape, and the finished tree is serialised to text in one step. A type with
 * no branch becomes a placeholder string, so the rest of the value still prints.
 */
#include "tools/kwmeta/values.h"

#include "platform/xpc/Object.h"
#include "tools/kwmeta/Sha256.h"

#include <vector>

namespace kw::kwmeta {

using kw::xpc::Object;

json toJSON(CFTypeRef v) {
    if (!v) return nullptr;
    CFTypeID id = CFGetTypeID(v);
    if (id == CFStringGetTypeID()) return kw::cf::ToUTF8(static_cast<CFStringRef>(v));
    if (id == CFBooleanGetTypeID()) return bool(CFBooleanGetValue(static_cast<CFBooleanRef>(v)));
    if (id == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(v);
        CFNumberType type = CFNumberGetType(n);
        // Floating-point numbers are kept apart from integers: read as a 64-bit integer, 0.5 would
        // lose its fraction.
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
    if (id == CFURLGetTypeID()) return kw::cf::ToUTF8(CFURLGetString(static_cast<CFURLRef>(v)));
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
        // Keys are cast unchecked, so each must be a CFString; the output keeps the order in which
        // the dictionary hands them over.
        for (size_t i = 0; i < keys.size(); ++i)
            o[kw::cf::ToUTF8(static_cast<CFStringRef>(keys[i]))] = toJSON(values[i]);
        return o;
    }
    if (id == CFErrorGetTypeID()) {
        auto e = static_cast<CFErrorRef>(v);
        // The copied dictionary is owned here; adopting it releases it on return.
        Object info = Object::adopt(CFErrorCopyUserInfo(e));
        return {{"domain", kw::cf::ToUTF8(CFErrorGetDomain(e))},
                {"code", CFErrorGetCode(e)},
                {"userInfo", info ? toJSON(info.get()) : json::object()}};
    }
    if (id == CFNullGetTypeID()) return nullptr;
    return "<unknown>";
}

json errorJSON(const char* domain, int code, const std::string& description) {
    return {{"domain", domain}, {"code", code}, {"userInfo", {{"NSLocalizedDescription", description}}}};
}

// An indent of -1 keeps the whole value on one line, with line breaks inside strings escaped.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace kw::kwmeta
