/*
 * Implements a reference-counted array of opaque pointers whose ownership rules come from a
 * callback table that each array carries. Values pass through the retain callback as they enter
 * and through the release callback when they are removed, replaced or destroyed with the array, so
 * the two stay balanced. The C functions check their arguments first: a null array, a bad range or
 * index, or a change to an immutable array is ignored or answered with null, zero or kCFNotFound.
 * Nothing here locks, so threads that share a mutable array must serialise their access.
 */
#include "platform/corefoundation/CFArray.h"

#include "platform/corefoundation/CFString.h"

using namespace kw::cf;

namespace {

const void* RetainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean EqualCallBack(const void* a, const void* b) { return CFEqual(a, b); }

// Compares the length with n - location instead of adding location and length, which could
// overflow. With n = 5, {3, 2} and the empty {5, 0} pass, while {3, 3} fails because 3 > 2.
bool ValidRange(CFArrayRef array, CFRange range) {
    const CFIndex n = static_cast<CFIndex>(array->values().size());
    return range.location >= 0 && range.length >= 0 && range.location <= n && range.length <= n - range.location;
}

}  // namespace

// Constant-initialised, so static initialisers in other translation units can already make arrays
// with it.
constinit const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainCallBack, ReleaseCallBack, CFCopyDescription,
                                                          EqualCallBack};

// Copies the table, so the caller's struct need not outlive the array. A null table becomes one
// with null members, which turns retain and release into no-ops and leaves equality to pointer
// comparison.
__CFArray::__CFArray(const CFArrayCallBacks* callBacks, bool isMutable)
    : Object(kTypeArray), callBacks_(callBacks ? *callBacks : CFArrayCallBacks{}), mutable_(isMutable) {}

// The callback's return value is what gets stored, so callers must keep the result and not the
// pointer they passed in.
const void* __CFArray::retainValue(const void* value) const {
    return callBacks_.retain ? callBacks_.retain(nullptr, value) : value;
}

void __CFArray::releaseValue(const void* value) const {
    if (callBacks_.release) callBacks_.release(nullptr, value);
}

bool __CFArray::valuesEqual(const void* a, const void* b) const {
    return a == b || (callBacks_.equal && callBacks_.equal(a, b));
}

// Releases the values here because the vector holds plain pointers and would drop them without
// calling the release callback.
void __CFArray::destroy() const {
    for (const void* v : values_) releaseValue(v);
    delete this;
}

// Order matters, and elements are compared with this array's equal callback; the other array's
// table is not consulted.
bool __CFArray::equal(const Object& other) const {
    const auto& o = static_cast<const __CFArray&>(other);
    if (values_.size() != o.values_.size()) return false;
    for (std::size_t k = 0; k < values_.size(); ++k)
        if (!valuesEqual(values_[k], o.values_[k])) return false;
    return true;
}

// Equal arrays have equal counts, which is what a hash must respect. The callback table offers no
// element hash, so arrays of the same length collide and equal() tells them apart.
CFHashCode __CFArray::hash() const { return values_.size(); }

// An empty array gives "()", two elements give "( a, b )". Without a description callback the
// elements are printed as pointers, since they need not be objects.
CFStringRef __CFArray::copyDescription() const {
    CFMutableStringRef text = CFStringCreateMutable(nullptr, 0);
    CFStringAppend(text, CFSTR("("));
    for (std::size_t k = 0; k < values_.size(); ++k) {
        CFStringAppend(text, k ? CFSTR(", ") : CFSTR(" "));
        if (callBacks_.copyDescription) {
            CFStringRef d = callBacks_.copyDescription(values_[k]);
            CFStringAppend(text, d);
            CFRelease(d);
        } else {
            CFStringAppendFormat(text, nullptr, CFSTR("%p"), values_[k]);
        }
    }
    CFStringAppend(text, values_.empty() ? CFSTR(")") : CFSTR(" )"));
    CFStringRef result = CFStringCreateCopy(nullptr, text);
    CFRelease(text);
    return result;
}

CFTypeID CFArrayGetTypeID() { return kTypeArray; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
    if (numValues < 0 || (!values && numValues > 0)) return nullptr;
    auto* array = new __CFArray(callBacks, false);
    array->values().reserve(static_cast<std::size_t>(numValues));
    for (CFIndex k = 0; k < numValues; ++k) array->values().push_back(array->retainValue(values[k]));
    return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
    if (!array) return nullptr;
    // An immutable array can be shared, so the copy is the same object with one more retain; the
    // caller still owes one release.
    if (!array->isMutable()) return static_cast<CFArrayRef>(CFRetain(array));
    auto* copy = new __CFArray(&array->callBacks(), false);
    for (const void* v : array->values()) copy->values().push_back(copy->retainValue(v));
    return copy;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    return new __CFArray(callBacks, true);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef array) {
    // Unlike CFArrayCreateCopy, a null source gives an empty array, with the object-retaining
    // callbacks.
    auto* copy = new __CFArray(array ? &array->callBacks() : &kCFTypeArrayCallBacks, true);
    if (array)
        for (const void* v : array->values()) copy->values().push_back(copy->retainValue(v));
    return copy;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? static_cast<CFIndex>(array->values().size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex idx) {
    if (!array || idx < 0 || idx >= CFArrayGetCount(array)) return nullptr;
    return array->values()[static_cast<std::size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef array, CFRange range, const void** values) {
    if (!array || !values || !ValidRange(array, range)) return;
    for (CFIndex k = 0; k < range.length; ++k)
        values[k] = array->values()[static_cast<std::size_t>(range.location + k)];
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef array, CFRange range, const void* value) {
    if (!array || !ValidRange(array, range)) return kCFNotFound;
    for (CFIndex k = range.location; k < range.location + range.length; ++k)
        if (array->valuesEqual(array->values()[static_cast<std::size_t>(k)], value)) return k;
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
    return CFArrayGetFirstIndexOfValue(array, range, value) != kCFNotFound;
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context) {
    if (!array || !applier || !ValidRange(array, range)) return;
    // The count is read again on each turn because the applier may shrink the array. If it removes
    // one of four elements per call, the counts seen are 4, 3 and 2, and the loop stops at k = 2
    // after two calls.
    for (CFIndex k = range.location; k < range.location + range.length && k < CFArrayGetCount(array); ++k)
        applier(array->values()[static_cast<std::size_t>(k)], context);
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
    if (array && array->isMutable()) array->values().push_back(array->retainValue(value));
}

void CFArrayAppendArray(CFMutableArrayRef array, CFArrayRef otherArray, CFRange otherRange) {
    if (!array || !array->isMutable() || !otherArray || !ValidRange(otherArray, otherRange)) return;
    // The pointers are copied first because otherArray may be the array itself, whose growth would
    // invalidate the iterators being read.
    const std::vector<const void*> copy(otherArray->values().begin() + otherRange.location,
                                        otherArray->values().begin() + otherRange.location + otherRange.length);
    for (const void* v : copy) array->values().push_back(array->retainValue(v));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value) {
    if (!array || !array->isMutable() || idx < 0 || idx > CFArrayGetCount(array)) return;
    array->values().insert(array->values().begin() + idx, array->retainValue(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef array, CFIndex idx, const void* value) {
    if (!array || !array->isMutable() || idx < 0 || idx > CFArrayGetCount(array)) return;
    // An index equal to the count is allowed and appends.
    if (idx == CFArrayGetCount(array)) {
        CFArrayAppendValue(array, value);
        return;
    }
    // The new value is retained before the old one is released: if both are the same object and
    // the array holds its last reference, the other order would free it.
    const void* retained = array->retainValue(value);
    const void* old = array->values()[static_cast<std::size_t>(idx)];
    array->values()[static_cast<std::size_t>(idx)] = retained;
    array->releaseValue(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex idx) {
    if (!array || !array->isMutable() || idx < 0 || idx >= CFArrayGetCount(array)) return;
    const void* old = array->values()[static_cast<std::size_t>(idx)];
    // The slot goes before the release, so a release callback that looks at the array no longer
    // finds the value.
    array->values().erase(array->values().begin() + idx);
    array->releaseValue(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
    if (!array || !array->isMutable()) return;
    std::vector<const void*> old;
    // Empties the array before releasing anything, so code run by a release callback sees an array
    // with no elements instead of half-released ones.
    old.swap(array->values());
    for (const void* v : old) array->releaseValue(v);
}
