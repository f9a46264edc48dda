// The root of the object model: objects live in shared_ptr, are compared by identity and can
// describe themselves; a Dictionary carries user information of any kind.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

namespace kw {

class Object : public std::enable_shared_from_this<Object> {
public:
    virtual ~Object() = default;

    // The class name and address, as in "<KWMatrix: 0x5581c2a0>"; subclasses append their content.
    virtual std::string description() const;
    // The name used by description(); the demangled dynamic type unless overridden.
    virtual std::string className() const;

    // shared_from_this() as the caller's type; null when the object is not (yet) in a shared_ptr
    // or is not a T.
    template <class T>
    std::shared_ptr<T> self() {
        return std::dynamic_pointer_cast<T>(weak_from_this().lock());
    }
    template <class T>
    std::shared_ptr<const T> self() const {
        return std::dynamic_pointer_cast<const T>(weak_from_this().lock());
    }
};

using ObjectRef = std::shared_ptr<Object>;

// User information: string keys, values of any type (std::any_cast to read them).
using Dictionary = std::map<std::string, std::any>;

// The value under `key` as a T, or null when absent or of another type.
template <class T>
const T* dictionaryValue(const Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : std::any_cast<T>(&it->second);
}

// Whether two weak or shared references name the same object (the same control block); an
// expired reference still matches only its own object.
template <class A, class B>
bool sameObject(const A& a, const B& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace kw
