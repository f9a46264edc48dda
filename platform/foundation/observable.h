// Key-value observing: an object announces that the value under a key will change and did
// change; observers of that key hear both (the "will" only when they ask for it). Setters
// announce automatically through setValue(); a key can depend on other keys and on key paths
// through other observable objects ("currentSource.totalLength"), so its observers also hear
// the changes of those.
//
// Observers run synchronously on the thread that makes the change.
#pragma once

#include "platform/foundation/object.h"

#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace kw {

class Observable;

struct KeyValueChange {
    std::string keyPath;  // as the observer registered it
    Observable* object;   // the object the observer registered with
    bool isPrior;         // true for "will change", false for "did change"
};

class KeyValueObservation;  // keep it to remove the observer
using KeyValueObservationRef = std::shared_ptr<KeyValueObservation>;

class Observable : public Object {
public:
    using Callback = std::function<void(const KeyValueChange&)>;

    ~Observable() override;

    // Observes `keyPath` (a key, or keys joined by '.'). `prior`: also hear "will change".
    // The observation ends with removeObserver() or when the returned reference is dropped.
    KeyValueObservationRef addObserver(const std::string& keyPath, Callback callback, bool prior = false);
    void removeObserver(const KeyValueObservationRef& observation);

    // Announce a change made by hand (the value is stored between the two calls).
    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);

    // The keys and key paths whose changes also change `key`. Subclasses add theirs to what
    // the base returns.
    virtual std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) const;
    // The observable object held under `key`, for key paths that go through it; null otherwise.
    virtual std::shared_ptr<Observable> observableValueForKey(const std::string& key) const;

protected:
    // A setter that announces itself: will change, store, did change.
    template <class T, class U>
    void setValue(const std::string& key, T& field, U&& value) {
        willChangeValueForKey(key);
        field = std::forward<U>(value);
        didChangeValueForKey(key);
    }

private:
    friend class KeyValueObservation;
    struct Entry {
        uint64_t id;
        std::string key;
        std::shared_ptr<Callback> callback;
    };

    uint64_t addEntry(const std::string& key, Callback callback);
    void removeEntry(uint64_t id);
    void notify(const std::string& key, bool prior);

    mutable std::mutex observersMutex_;
    std::vector<Entry> entries_;
};

}  // namespace kw
