// Values carried by service connections: objects of our CoreFoundation layer, held here by an
// owning reference so that argument lists can be copied and dropped freely. A null reference
// is nil on the wire.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"

#include <utility>
#include <vector>

namespace kw::xpc {

class Object final {
public:
    Object() = default;
    // Takes over a reference the caller owns (a Create or Copy result).
    static Object adopt(CFTypeRef ref) { return Object(ref); }
    // Retains a borrowed reference.
    static Object retain(CFTypeRef ref) { return Object(ref ? CFRetain(ref) : nullptr); }

    Object(const Object& other) : ref_(other.ref_ ? CFRetain(other.ref_) : nullptr) {}
    Object(Object&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Object& operator=(Object other) noexcept {
        std::swap(ref_, other.ref_);
        return *this;
    }
    ~Object() {
        if (ref_) CFRelease(ref_);
    }

    CFTypeRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    explicit Object(CFTypeRef ref) : ref_(ref) {}
    CFTypeRef ref_ = nullptr;
};

using Arguments = std::vector<Object>;

}  // namespace kw::xpc
