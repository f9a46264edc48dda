#pragma once
// An owning holder of one reference-counted platform object.

#include <utility>

#include "platform/corefoundation/CoreFoundation.h"

namespace Trellum {

// Takes over the caller's reference (a Create/Copy result, or an object the caller
// retained for it) and releases it when it gives the object up. It never retains, so it
// cannot be copied; it can be moved.
template <typename T>
class CFWrapper {
public:
    CFWrapper() : object(nullptr), release(true) {}
    explicit CFWrapper(T obj) : object(obj), release(true) {}
    CFWrapper(T obj, bool releaseObject) : object(obj), release(releaseObject) {}

    CFWrapper(const CFWrapper&) = delete;
    CFWrapper& operator=(const CFWrapper&) = delete;

    CFWrapper(CFWrapper&& other) noexcept : object(other.object), release(other.release) {
        other.object = nullptr;
        other.release = true;
    }
    CFWrapper& operator=(CFWrapper&& other) noexcept {
        if (this != &other) {
            reset();
            object = std::exchange(other.object, nullptr);
            release = std::exchange(other.release, true);
        }
        return *this;
    }

    ~CFWrapper() { reset(); }

    // Takes over obj. Assigning the object already held changes nothing (and so does not
    // release the caller's reference to it).
    CFWrapper& operator=(const T& obj) {
        if (obj == object) return *this;
        reset();
        object = obj;
        release = true;
        return *this;
    }

    // For an out-parameter of the Create rule (an error record, say): gives up the object held
    // and hands out its slot, so that what the callee stores there is held from then on.
    T* out() {
        reset();
        release = true;
        return &object;
    }

    operator T() const { return object; }
    T get() const { return object; }
    explicit operator bool() const { return object != nullptr; }

private:
    void reset() {
        if (object && release) CFRelease(object);
        object = nullptr;
    }

    T object;
    bool release;
};

}  // namespace Trellum
