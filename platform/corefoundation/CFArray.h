/*
 * Declares the array object and the C-style functions that work on it. An array pairs a vector of
 * raw pointers with its own copy of the callback table, and the functions reach both through the
 * object's accessors. Const and non-const pointers separate readers from mutators at compile time,
 * while a flag set at construction decides at run time whether a change is carried out.
 */
#pragma once
// Ordered collections of values, with callbacks that say how elements are kept
// (kCFTypeArrayCallBacks retains them; null callbacks keep raw pointers).

#include <vector>

#include "platform/corefoundation/CFBase.h"

using CFArrayRetainCallBack = const void* (*)(CFAllocatorRef allocator, const void* value);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef allocator, const void* value);
using CFArrayCopyDescriptionCallBack = CFStringRef (*)(const void* value);
using CFArrayEqualCallBack = Boolean (*)(const void* value1, const void* value2);
// Each callback may be null: without retain or release the pointer is kept as it is, without
// copyDescription its address is printed, and without equal only identical pointers match.
struct CFArrayCallBacks {
    CFIndex version;
    CFArrayRetainCallBack retain;
    CFArrayReleaseCallBack release;
    CFArrayCopyDescriptionCallBack copyDescription;
    CFArrayEqualCallBack equal;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;
using CFArrayApplierFunction = void (*)(const void* value, void* context);

struct __CFArray final : kw::cf::Object {
    __CFArray(const CFArrayCallBacks* callBacks, bool isMutable);

    bool isMutable() const { return mutable_; }
    const CFArrayCallBacks& callBacks() const { return callBacks_; }
    // Gives direct access without checking isMutable() or calling callbacks. Code that adds a
    // pointer must pass it through retainValue() first, because destroy() releases every element.
    std::vector<const void*>& values() { return values_; }
    const std::vector<const void*>& values() const { return values_; }
    const void* retainValue(const void* value) const;
    void releaseValue(const void* value) const;
    // Identical pointers match without a call to the callback.
    bool valuesEqual(const void* a, const void* b) const;

    bool equal(const kw::cf::Object& other) const override;
    CFHashCode hash() const override;
    CFStringRef copyDescription() const override;

private:
    void destroy() const override;

    CFArrayCallBacks callBacks_;
    std::vector<const void*> values_;
    // Fixed at construction; the create functions still fill an immutable array through values()
    // before returning it.
    bool mutable_;
};
using CFArrayRef = const __CFArray*;
using CFMutableArrayRef = __CFArray*;

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
CFArrayRef CFArrayCreateCopy(CFAllocatorRef alloc, CFArrayRef array);
// The capacity is ignored: it neither limits the array nor reserves space.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef alloc, CFIndex capacity, const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef alloc, CFIndex capacity, CFArrayRef array);
CFIndex CFArrayGetCount(CFArrayRef array);
// Returns a borrowed value. Null means a bad index or a stored null pointer, so check the count
// where the difference matters.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx);
void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values);
Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value);
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value);
void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef otherArray, CFRange otherRange);
void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value);
void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value);
void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex idx);
void CFArrayRemoveAllValues(CFMutableArrayRef array);
