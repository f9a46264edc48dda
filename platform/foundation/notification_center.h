// Notifications by name. Observers name the notification and optionally the one object whose
// notifications they want; they run on the posting thread or, when given a queue, on that queue.
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/object.h"

#include <vector>

namespace kw {

struct Notification {
    std::string name;
    ObjectRef object;  // the sender, may be null
    Dictionary userInfo;
};

class NotificationObserver;  // a registration; keep it to remove the observer
using NotificationObserverRef = std::shared_ptr<NotificationObserver>;

class NotificationCenter final {
public:
    using Block = std::function<void(const Notification&)>;

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // `name` empty: every notification. `object` null: from every sender; otherwise only from
    // that object (held weakly: the observer does not keep it alive). `queue` null: the block
    // runs synchronously on the posting thread; otherwise asynchronously on that queue.
    NotificationObserverRef addObserver(const std::string& name, const ObjectRef& object, dispatch_queue_t queue,
                                        Block block);
    // After this returns the block is not started again, including deliveries already queued;
    // the block is released. Removing twice, or a null observer, does nothing.
    void removeObserver(const NotificationObserverRef& observer);

    // How many observers are registered for notifications of this name (from any sender), so
    // that tests can see an observer added and removed.
    size_t observerCount(const std::string& name);

    void postNotification(const Notification& notification);
    void postNotification(const std::string& name, const ObjectRef& object = nullptr, const Dictionary& userInfo = {});

private:
    std::mutex mutex_;
    std::vector<NotificationObserverRef> observers_;
};

}  // namespace kw
