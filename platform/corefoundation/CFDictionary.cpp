/*
 * Implements dictionaries as an insertion-ordered array of entries that is searched linearly.
 * Retaining, releasing, comparing and hashing are left to callback tables copied in at
 * construction. Creation and copying both fill the new object through set, so duplicate keys
 * collapse and stored items go through the retain callbacks. The C functions that modify a
 * dictionary do nothing on a null or immutable one; the member functions beneath them make no such
 * check.
 */
#include "platform/corefoundation/CFDictionary.h"

#include "platform/corefoundation/CFString.h"

using namespace kw::cf;

namespace {

// These four adapt the general object functions to the callback signatures. The allocator argument
// is ignored, and the dictionary passes null for it.
const void* RetainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean EqualCallBack(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashCallBack(const void* value) { return CFHash(value); }

}  // namespace

// Constant-initialised, so that dictionaries made by static initialisers retain too.
constinit const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, RetainCallBack, ReleaseCallBack, CFCopyDescription, EqualCallBack, HashCallBack};
// Keys are immutable strings in practice, so retaining is as good as copying.
constinit const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, RetainCallBack, ReleaseCallBack, CFCopyDescription, EqualCallBack, HashCallBack};
// Has no hash entry, since lookup hashes keys alone.
constinit const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainCallBack, ReleaseCallBack,
                                                                              CFCopyDescription, EqualCallBack};

// The tables are copied, so the caller's structs need not outlive the call. A null table becomes
// one with null callbacks: pointers are then stored without retaining and compared by identity.
__CFDictionary::__CFDictionary(const CFDictionaryKeyCallBacks* keyCallBacks,
                               const CFDictionaryValueCallBacks* valueCallBacks, bool isMutable)
    : Object(kTypeDictionary),
      keys_(keyCallBacks ? *keyCallBacks : CFDictionaryKeyCallBacks{}),
      values_(valueCallBacks ? *valueCallBacks : CFDictionaryValueCallBacks{}),
      mutable_(isMutable) {}

// Without a hash callback the pointer value serves as the hash, which matches comparison by
// identity.
CFHashCode __CFDictionary::hashKey(const void* key) const {
    return keys_.hash ? keys_.hash(key) : reinterpret_cast<CFHashCode>(key);
}

// The result points into entries_, so it is valid only until the next insertion or removal.
const __CFDictionary::Entry* __CFDictionary::find(const void* key) const {
    const CFHashCode h = hashKey(key);
    // The cached hash is compared first, which spares most calls to the equal callback. Keys that
    // compare equal must therefore hash alike, and a key whose hash changes after insertion is no
    // longer found, even through the same pointer.
    for (const Entry& e : entries_)
        if (e.hash == h && (e.key == key || (keys_.equal && keys_.equal(e.key, key)))) return &e;
    return nullptr;
}

// On a replacement the key already stored stays and the one passed in is not retained; only the
// value changes.
void __CFDictionary::set(const void* key, const void* value) {
    if (const Entry* found = find(key)) {
        // Retain the new value before releasing the old: they may be the same object,
        // held only by this dictionary.
        const void* retained = values_.retain ? values_.retain(nullptr, value) : value;
        Entry& e = const_cast<Entry&>(*found);
        const void* old = e.value;
        // The slot is updated before the old value is released, so code run by that release
        // already sees the new value.
        e.value = retained;
        if (values_.release) values_.release(nullptr, old);
        return;
    }
    // What the retain callback returns is what gets stored, so a callback may substitute another
    // pointer, such as a copy.
    const void* k = keys_.retain ? keys_.retain(nullptr, key) : key;
    const void* v = values_.retain ? values_.retain(nullptr, value) : value;
    entries_.push_back(Entry{k, v, hashKey(key)});
}

void __CFDictionary::remove(const void* key) {
    const Entry* found = find(key);
    if (!found) return;
    // Copied out because erase shifts later entries over the slot that found points to. The entry
    // is gone from the array before its key and value are released.
    const Entry e = *found;
    entries_.erase(entries_.begin() + (found - entries_.data()));
    if (keys_.release) keys_.release(nullptr, e.key);
    if (values_.release) values_.release(nullptr, e.value);
}

void __CFDictionary::removeAll() {
    std::vector<Entry> old;
    // Swapping first leaves the dictionary empty before any release callback runs, so a callback
    // that reaches back into it cannot disturb this walk.
    old.swap(entries_);
    for (const Entry& e : old) {
        if (keys_.release) keys_.release(nullptr, e.key);
        if (values_.release) values_.release(nullptr, e.value);
    }
}

bool __CFDictionary::valuesEqual(const void* a, const void* b) const {
    return a == b || (values_.equal && values_.equal(a, b));
}

// Releases the contents before the object itself; the vector's own destructor would free the array
// but drop no references.
void __CFDictionary::destroy() const {
    const_cast<__CFDictionary*>(this)->removeAll();
    delete this;
}

// The cast is unchecked, so other must be a dictionary. Keys are unique, so equal counts plus a
// match for each entry here suffice, whatever the order: {a=1, b=2} equals {b=2, a=1}.
bool __CFDictionary::equal(const Object& other) const {
    const auto& o = static_cast<const __CFDictionary&>(other);
    if (entries_.size() != o.entries_.size()) return false;
    for (const Entry& e : entries_) {
        const Entry* match = o.find(e.key);
        if (!match || !valuesEqual(e.value, match->value)) return false;
    }
    return true;
}

// Equal dictionaries have equal counts, so this agrees with equal and ignores order; unequal
// dictionaries of the same size collide.
CFHashCode __CFDictionary::hash() const { return entries_.size(); }

// One entry gives "{ a = 1; }" and an empty dictionary gives "{ }".
CFStringRef __CFDictionary::copyDescription() const {
    CFMutableStringRef text = CFStringCreateMutable(nullptr, 0);
    CFStringAppend(text, CFSTR("{"));
    for (const Entry& e : entries_) {
        CFStringRef k = keys_.copyDescription ? keys_.copyDescription(e.key) : nullptr;
        CFStringRef v = values_.copyDescription ? values_.copyDescription(e.value) : nullptr;
        CFStringAppendFormat(text, nullptr, CFSTR(" %@ = %@;"), k, v);
        CFRelease(k);
        CFRelease(v);
    }
    CFStringAppend(text, CFSTR(" }"));
    // The caller receives an immutable copy, and the mutable string used for building is released
    // here.
    CFStringRef result = CFStringCreateCopy(nullptr, text);
    CFRelease(text);
    return result;
}

CFTypeID CFDictionaryGetTypeID() { return kTypeDictionary; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    // Null arrays are accepted when numValues is 0, which is how an empty dictionary is made.
    if (numValues < 0 || ((!keys || !values) && numValues > 0)) return nullptr;
    auto* dict = new __CFDictionary(keyCallBacks, valueCallBacks, false);
    // A repeated key keeps its first position and takes the last value: keys a, b, a with values
    // 1, 2, 3 give a=3, b=2.
    for (CFIndex k = 0; k < numValues; ++k) dict->set(keys[k], values[k]);
    return dict;
}

// A shallow copy: the new dictionary shares the key and value objects, retained through the same
// callbacks as the source.
static __CFDictionary* Copy(CFDictionaryRef dict, bool isMutable) {
    auto* copy = new __CFDictionary(&dict->keyCallBacks(), &dict->valueCallBacks(), isMutable);
    for (const auto& e : dict->entries()) copy->set(e.key, e.value);
    return copy;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef dict) {
    if (!dict) return nullptr;
    // An immutable source cannot change through the C functions, so another reference to it serves
    // as the copy.
    if (!dict->isMutable()) return static_cast<CFDictionaryRef>(CFRetain(dict));
    return Copy(dict, false);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    return new __CFDictionary(keyCallBacks, valueCallBacks, true);
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef dict) {
    // A null source gives an empty dictionary with the standard retaining callbacks.
    if (!dict) return new __CFDictionary(&kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks, true);
    return Copy(dict, true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict) { return dict ? static_cast<CFIndex>(dict->entries().size()) : 0; }

// The value is borrowed, not retained for the caller. Null can mean a missing key or a stored
// null; CFDictionaryGetValueIfPresent tells them apart.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key) {
    if (!dict) return nullptr;
    const auto* e = dict->find(key);
    return e ? e->value : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value) {
    if (!dict) return false;
    const auto* e = dict->find(key);
    // The caller's variable is left untouched when the key is absent.
    if (e && value) *value = e->value;
    return e != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key) { return dict && dict->find(key); }

Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value) {
    if (!dict) return false;
    for (const auto& e : dict->entries())
        if (dict->valuesEqual(e.value, value)) return true;
    return false;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values) {
    if (!dict) return;
    std::size_t k = 0;
    for (const auto& e : dict->entries()) {
        if (keys) keys[k] = e.key;
        if (values) values[k] = e.value;
        ++k;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context) {
    if (!dict || !applier) return;
    // Index-based, so an applier that (wrongly) changes the dictionary cannot make the
    // walk read freed memory.
    for (std::size_t k = 0; k < dict->entries().size(); ++k) {
        // Copied because the applier may cause the array to reallocate. If it removes the entry
        // being visited, the next one moves into this index and is skipped.
        const auto e = dict->entries()[k];
        applier(e.key, e.value, context);
    }
}

// Leaves an existing key with its old value, where CFDictionarySetValue would overwrite it.
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (dict && dict->isMutable() && !dict->find(key)) dict->set(key, value);
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (dict && dict->isMutable()) dict->set(key, value);
}

// The counterpart of CFDictionaryAddValue: it changes an existing key and never inserts one.
void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value) {
    if (dict && dict->isMutable() && dict->find(key)) dict->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key) {
    if (dict && dict->isMutable()) dict->remove(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict) {
    if (dict && dict->isMutable()) dict->removeAll();
}
