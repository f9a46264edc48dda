// The table of every live object that callers name by a 32-bit handle (channels, syncs, DSPs,
// effects, plug-ins). Numbers are handed out once per process and never reused, so a stale
// handle kept by a caller can only ever fail with the handle error. Lookups hand out a
// shared_ptr, so an object stays valid for a call in flight even when another thread frees it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kw::audio {

class HandleObject {
public:
    virtual ~HandleObject() = default;
    uint32_t handle() const { return handle_; }

private:
    friend class HandleTable;
    uint32_t handle_ = 0;
};

class HandleTable final {
public:
    static HandleTable& shared();

    // Registers the object under a new number; 0 when the numbers are used up.
    uint32_t add(std::shared_ptr<HandleObject> object);
    // Removes the entry; answers the object, or null when the handle is not (any more) live.
    std::shared_ptr<HandleObject> remove(uint32_t handle);
    std::shared_ptr<HandleObject> find(uint32_t handle) const;

    template <typename T>
    std::shared_ptr<T> get(uint32_t handle) const {
        return std::dynamic_pointer_cast<T>(find(handle));
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<HandleObject>> objects_;
    uint32_t next_ = 0x10001;
};

}  // namespace kw::audio
