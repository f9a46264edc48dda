/*
 * Declares the dictionary object, the callback tables that decide how its keys and values are held
 * and compared, and the C functions that work on it. A table is chosen at creation and stays with
 * the dictionary and its copies. Code normally goes through the C functions, which handle null
 * dictionaries and enforce immutability, while the struct's members give direct access to the
 * entries.
 */
#pragma once
// Key-value collections. Entries keep their insertion order, so enumeration is
// deterministic; a replaced value keeps its place. The standard callbacks retain keys and
// values; setting a value retains the new one before releasing the old, so a value
// borrowed from the same dictionary can be stored back safely.

#include <vector>

#include "platform/corefoundation/CFBase.h"

using CFDictionaryRetainCallBack = const void* (*)(CFAllocatorRef allocator, const void* value);
using CFDictionaryReleaseCallBack = void (*)(CFAllocatorRef allocator, const void* value);
using CFDictionaryCopyDescriptionCallBack = CFStringRef (*)(const void* value);
using CFDictionaryEqualCallBack = Boolean (*)(const void* value1, const void* value2);
using CFDictionaryHashCallBack = CFHashCode (*)(const void* value);
// Null members are allowed: without retain and release the raw pointer is stored, without equal
// keys match by identity, and without hash the pointer value is used. An equal callback that
// matches distinct pointers needs a hash callback that agrees with it, or such keys are not found.
struct CFDictionaryKeyCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    // Must return a string the dictionary may release, since it does so after building its
    // description.
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
};
// The value counterpart of the key table; a null equal means values match by identity.
struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
};
// In C++ a namespace-scope const has internal linkage by default; these extern declarations give
// the definitions external linkage so other files can share them.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
using CFDictionaryApplierFunction = void (*)(const void* key, const void* value, void* context);

struct __CFDictionary final : kw::cf::Object {
    // Holds the pointers the retain callbacks returned, with the key's hash computed once at
    // insertion.
    struct Entry {
        const void* key;
        const void* value;
        CFHashCode hash;
    };
    __CFDictionary(const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks,
                   bool isMutable);

    bool isMutable() const { return mutable_; }
    const CFDictionaryKeyCallBacks& keyCallBacks() const { return keys_; }
    const CFDictionaryValueCallBacks& valueCallBacks() const { return values_; }
    // A live view of the array, in insertion order; adding or removing entries invalidates
    // iterators and pointers into it.
    const std::vector<Entry>& entries() const { return entries_; }
    const Entry* find(const void* key) const;
    // Does not look at mutable_, which lets the creation functions fill an immutable dictionary.
    void set(const void* key, const void* value);  // adds or replaces
    // Does nothing when the key is absent.
    void remove(const void* key);
    void removeAll();
    bool valuesEqual(const void* a, const void* b) const;

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;
    CFHashCode hashKey(const void* key) const;

    CFDictionaryKeyCallBacks keys_;
    CFDictionaryValueCallBacks values_;
    // Holds at most one entry per key, because set searches before it appends.
    std::vector<Entry> entries_;
    // Enforced by the C functions that modify a dictionary, not by the members above.
    bool mutable_;
};
using CFDictionaryRef = const __CFDictionary*;
using CFMutableDictionaryRef = __CFDictionary*;

CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
// The caller releases the result, which may be the same object as dict when dict is immutable.
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef alloc, CFDictionaryRef dict);
// The capacity is ignored and sets no limit on size.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFDictionaryRef dict);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
// The result is borrowed: retain it if it must outlast the entry.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void* key, const void** value);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key);
Boolean CFDictionaryContainsValue(CFDictionaryRef dict, const void* value);
// Keys and values in insertion order; either array may be null.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dict, const void** keys, const void** values);
// Calls the applier in insertion order, passing context through unchanged.
void CFDictionaryApplyFunction(CFDictionaryRef dict, CFDictionaryApplierFunction applier, void* context);
void CFDictionaryAddValue(CFMutableDictionaryRef dict, const void* key, const void* value);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void* key, const void* value);
void CFDictionaryReplaceValue(CFMutableDictionaryRef dict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef dict);
