/*
 * Hands out handle numbers and maps them to live objects; lookups share the lock, while adding and
 * removing take it exclusively.
 */
#include "platform/audio/core/handles.h"

namespace kw::audio {

HandleTable& HandleTable::shared() {
    static HandleTable* table = new HandleTable;  // outlives every static that may free handles
    return *table;
}

uint32_t HandleTable::add(std::shared_ptr<HandleObject> object) {
    std::unique_lock lock(mutex_);
    if (next_ == 0) return 0;  // wrapped: refuse rather than hand out a number twice
    uint32_t handle = next_++;
    // Set before the object enters the map, so no lookup finds it without its number.
    object->handle_ = handle;
    objects_.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<HandleObject> HandleTable::remove(uint32_t handle) {
    std::unique_lock lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    // Moved out, so a last reference dies in the caller, after the lock is released.
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
}

std::shared_ptr<HandleObject> HandleTable::find(uint32_t handle) const {
    if (handle == 0) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

}  // namespace kw::audio
