/*
 * Keeps a list of registrations and hands each posted notification to those whose name and sender
 * match. Posting picks the matches under the centre's lock and delivers after releasing it, either
 * directly or through the observer's queue. Each registration guards its block with its own mutex,
 * and removal empties that block, which is how deliveries already on their way find nothing to
 * run.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>

namespace kw {

class NotificationObserver final {
public:
    std::string name;
    bool filtered = false;  // only notifications from `object`
    std::weak_ptr<Object> object;
    dispatch_queue_t queue;

    void deliver(const Notification& notification) {
        // This reference keeps the block alive while it runs, even if the observer is removed
        // meanwhile, possibly by the block itself.
        std::shared_ptr<NotificationCenter::Block> block;
        {
            std::lock_guard lock(mutex_);
            block = block_;
        }
        if (block) (*block)(notification);
    }
    // Takes no lock, so it must run before the observer is visible to other threads, as it does in
    // addObserver().
    void setBlock(NotificationCenter::Block block) {
        block_ = std::make_shared<NotificationCenter::Block>(std::move(block));
    }
    std::shared_ptr<NotificationCenter::Block> takeBlock() {
        std::lock_guard lock(mutex_);
        return std::move(block_);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<NotificationCenter::Block> block_;  // null once removed
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* center = new NotificationCenter;  // never destroyed: posts may come during exit
    return *center;
}

NotificationObserverRef NotificationCenter::addObserver(const std::string& name, const ObjectRef& object,
                                                        dispatch_queue_t queue, Block block) {
    auto observer = std::make_shared<NotificationObserver>();
    observer->name = name;
    // Kept apart from the weak reference: once the sender is gone, the observer matches nothing
    // instead of turning into one for every sender.
    observer->filtered = object != nullptr;
    observer->object = object;
    observer->queue = std::move(queue);
    observer->setBlock(std::move(block));
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
    return observer;
}

void NotificationCenter::removeObserver(const NotificationObserverRef& observer) {
    if (!observer) return;
    {
        std::lock_guard lock(mutex_);
        std::erase(observers_, observer);
    }
    // Dropped here, outside every lock: the block may own objects whose release removes more.
    auto block = observer->takeBlock();
}

size_t NotificationCenter::observerCount(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Compares names exactly, so observers registered with an empty name are not counted for other
    // names.
    return size_t(std::count_if(observers_.begin(), observers_.end(),
                                [&](const NotificationObserverRef& observer) { return observer->name == name; }));
}

void NotificationCenter::postNotification(const Notification& notification) {
    // Delivering from a copy lets blocks add or remove observers without deadlock; an observer
    // added by a block first hears the next post.
    std::vector<NotificationObserverRef> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& observer : observers_) {
            if (!observer->name.empty() && observer->name != notification.name) continue;
            if (observer->filtered && !(notification.object && sameObject(observer->object, notification.object)))
                continue;
            matching.push_back(observer);
        }
    }
    for (const auto& observer : matching) {
        if (observer->queue) {
            dispatch_async(observer->queue, [observer, notification] { observer->deliver(notification); });
        } else {
            observer->deliver(notification);
        }
    }
}

void NotificationCenter::postNotification(const std::string& name, const ObjectRef& object,
                                          const Dictionary& userInfo) {
    postNotification(Notification{name, object, userInfo});
}

}  // namespace kw
