/*
 * Delivers key changes to observers, including changes that reach a key through its dependencies
 * or along a key path. An Observable holds a flat list of entries for plain keys; a
 * KeyValueObservation builds a tree of such entries, one child per dependency and two for a dotted
 * path, and each child forwards to its parent until the root calls the observer. Children refer to
 * parents weakly and parents own children, so dropping the root takes the whole tree down.
 */
#include "platform/foundation/observable.h"

#include <atomic>
#include <map>
#include <thread>

namespace kw {

// One registration: a key on one object, plus the registrations it needs for the key's
// dependencies and for the rest of a key path on the object found under its first key.
class KeyValueObservation final : public std::enable_shared_from_this<KeyValueObservation> {
public:
    using Forward = std::function<void(bool prior)>;

    KeyValueObservation(const std::shared_ptr<Observable>& object, std::string keyPath, Forward forward,
                        std::set<std::string> visiting)
        : object_(object), keyPath_(std::move(keyPath)), forward_(std::move(forward)), visiting_(std::move(visiting)) {}
    ~KeyValueObservation() { stop(); }

    // Separate from the constructor because weak_from_this() yields nothing until a shared_ptr
    // owns the observation.
    void start() {
        auto object = object_.lock();
        if (!object) return;
        // "a.b.c" splits into the key "a" and the rest "b.c", which is split again by the
        // observation made on the object under "a". Without a dot, substr(0, npos) gives the whole
        // path.
        size_t dot = keyPath_.find('.');
        std::string key = keyPath_.substr(0, dot);
        // The object stores these callbacks, so a strong reference here would keep the observation
        // alive after its owner dropped it.
        std::weak_ptr<KeyValueObservation> weak = weak_from_this();
        if (dot != std::string::npos) {
            rest_ = keyPath_.substr(dot + 1);
            // The first key: its changes are changes of the whole path, and they move the rest
            // of the path to the new object.
            first_ = std::make_shared<KeyValueObservation>(
                object, key,
                [weak](bool prior) {
                    if (auto self = weak.lock()) self->firstKeyChanged(prior);
                },
                visiting_);
            first_->start();
            retarget();
            return;
        }
        // A plain key: the key itself and everything it depends on.
        entry_ = object->addEntry(key, [weak](const KeyValueChange& change) {
            if (auto self = weak.lock()) self->forward_(change.isPrior);
        });
        // Holds the keys on the way down to this one. If a and b depend on each other, observing a
        // starts b with {a}; b then finds a in the set and goes no further.
        std::set<std::string> visiting = visiting_;
        visiting.insert(key);
        for (const std::string& affecting : object->keyPathsForValuesAffectingValueForKey(key)) {
            if (visiting.count(affecting)) continue;  // a dependency cycle: each key is heard once
            auto dependency = std::make_shared<KeyValueObservation>(
                object, affecting,
                [weak](bool prior) {
                    if (auto self = weak.lock()) self->forward_(prior);
                },
                visiting);
            dependency->start();
            dependencies_.push_back(std::move(dependency));
        }
    }

    // May run more than once, as removeObserver() and then the destructor do: entry_ is zeroed and
    // the children are already gone the second time.
    void stop() {
        if (entry_) {
            if (auto object = object_.lock()) object->removeEntry(entry_);
            entry_ = 0;
        }
        dependencies_.clear();
        first_.reset();
        std::lock_guard lock(restMutex_);
        restObservation_.reset();
    }

private:
    void firstKeyChanged(bool prior) {
        // Only after the change does the key yield its new object. Moving the rest first means
        // that the observer, when called, is already registered on that object.
        if (!prior) retarget();
        forward_(prior);
    }

    void retarget() {
        auto object = object_.lock();
        // A null value under the first key leaves the rest unobserved until that key changes
        // again.
        auto target = object ? object->observableValueForKey(keyPath_.substr(0, keyPath_.find('.'))) : nullptr;
        std::shared_ptr<KeyValueObservation> next;
        if (target) {
            std::weak_ptr<KeyValueObservation> weak = weak_from_this();
            next = std::make_shared<KeyValueObservation>(
                target, rest_,
                [weak](bool prior) {
                    if (auto self = weak.lock()) self->forward_(prior);
                },
                std::set<std::string>{});
            next->start();
        }
        // Outlives the lock below, so the old subtree is torn down, taking locks of its own, after
        // restMutex_ is released.
        std::shared_ptr<KeyValueObservation> old;
        {
            std::lock_guard lock(restMutex_);
            old = std::move(restObservation_);
            restObservation_ = std::move(next);
        }
    }

    std::weak_ptr<Observable> object_;
    std::string keyPath_;
    Forward forward_;
    std::set<std::string> visiting_;
    uint64_t entry_ = 0;
    std::vector<std::shared_ptr<KeyValueObservation>> dependencies_;
    std::shared_ptr<KeyValueObservation> first_;
    std::string rest_;
    std::mutex restMutex_;
    std::shared_ptr<KeyValueObservation> restObservation_;
};

namespace {
// Starts at 1 because an entry_ of 0 means that nothing is registered.
std::atomic<uint64_t> nextEntryId{1};
}

Observable::~Observable() = default;

KeyValueObservationRef Observable::addObserver(const std::string& keyPath, Callback callback, bool prior) {
    // Null for an object not owned by a shared_ptr, such as one still in its constructor; no
    // observation can be made then.
    auto self = this->self<Observable>();
    if (!self || keyPath.empty() || !callback) return nullptr;
    Observable* object = this;
    auto shared = std::make_shared<Callback>(std::move(callback));
    // One change can reach the observer along several dependencies (a key and a key path
    // through it); the nesting depth per thread makes that one will/did pair.
    struct Depth {
        std::mutex mutex;
        std::map<std::thread::id, int> byThread;
    };
    auto depth = std::make_shared<Depth>();
    auto observation = std::make_shared<KeyValueObservation>(
        self, keyPath,
        [shared, keyPath, object, prior, depth](bool isPrior) {
            // If a change arrives along two routes, the "will" calls raise the depth to 1 and 2
            // and only the first passes; the "did" calls find 2 and then 1 and only the last
            // passes. The observer thus hears "did" after both routes have finished.
            bool outermost;
            {
                std::lock_guard lock(depth->mutex);
                auto it = depth->byThread.try_emplace(std::this_thread::get_id(), 0).first;
                if (isPrior) {
                    outermost = ++it->second == 1;
                } else {
                    outermost = it->second <= 1;  // also a "did" with no "will" before it
                    if (--it->second <= 0) depth->byThread.erase(it);
                }
            }
            if (!outermost || (isPrior && !prior)) return;
            (*shared)(KeyValueChange{keyPath, object, isPrior});
        },
        std::set<std::string>{});
    observation->start();
    return observation;
}

void Observable::removeObserver(const KeyValueObservationRef& observation) {
    if (observation) observation->stop();
}

void Observable::willChangeValueForKey(const std::string& key) { notify(key, true); }

void Observable::didChangeValueForKey(const std::string& key) { notify(key, false); }

std::set<std::string> Observable::keyPathsForValuesAffectingValueForKey(const std::string&) const { return {}; }

std::shared_ptr<Observable> Observable::observableValueForKey(const std::string&) const { return nullptr; }

uint64_t Observable::addEntry(const std::string& key, Callback callback) {
    uint64_t id = nextEntryId++;
    std::lock_guard lock(observersMutex_);
    entries_.push_back({id, key, std::make_shared<Callback>(std::move(callback))});
    return id;
}

void Observable::removeEntry(uint64_t id) {
    std::shared_ptr<Callback> released;  // dropped after the lock
    std::lock_guard lock(observersMutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->id == id) {
            released = std::move(it->callback);
            entries_.erase(it);
            break;
        }
    }
}

void Observable::notify(const std::string& key, bool prior) {
    // Callbacks run on a copy, outside the lock, because they may add or remove entries on this
    // same object, as retarget() does when a path leads back to it.
    std::vector<std::shared_ptr<Callback>> callbacks;
    {
        std::lock_guard lock(observersMutex_);
        for (const Entry& entry : entries_)
            if (entry.key == key) callbacks.push_back(entry.callback);
    }
    for (const auto& callback : callbacks) (*callback)(KeyValueChange{key, this, prior});
}

}  // namespace kw
