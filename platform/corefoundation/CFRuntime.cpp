/*
 * Provides the behaviour that reference-counted objects share: counting, destruction, equality,
 * hashing, descriptions and type names. The C-style functions check for null and forward to
 * methods of Object, some of which concrete types override. The last release lowers the live count
 * and then calls the virtual destroy, while immortal constants skip counting altogether. Type
 * names come from a fixed table first, then from a list guarded by gTypesLock.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"

namespace kw::cf {
namespace {

// Relaxed ordering is enough, because this is a plain tally and no other data is published through
// it.
std::atomic<std::int64_t> gLiveObjects{0};

[[noreturn]] void Fatal(const char* what, const void* cf) {
    std::fprintf(stderr, "corefoundation: %s (object %p)\n", what, cf);
    std::abort();
}

// Guards the vector below. Hold it for as long as the returned reference is in use, since an
// insertion may move the strings.
std::mutex gTypesLock;
std::vector<std::string>& RegisteredTypeNames() {
    // Built on first use, so a type can register from a static initializer in another file.
    static std::vector<std::string> names;
    return names;
}

const char* BuiltInTypeName(CFTypeID type) {
    switch (type) {
    case kTypeNull: return "CFNull";
    case kTypeAllocator: return "CFAllocator";
    case kTypeBoolean: return "CFBoolean";
    case kTypeNumber: return "CFNumber";
    case kTypeString: return "CFString";
    case kTypeData: return "CFData";
    case kTypeArray: return "CFArray";
    case kTypeDictionary: return "CFDictionary";
    case kTypeURL: return "CFURL";
    case kTypeError: return "CFError";
    case kTypeUUID: return "CFUUID";
    case kTypeBundle: return "CFBundle";
    default: return nullptr;
    }
}

}  // namespace

// A new object starts with one reference, owned by its creator.
Object::Object(CFTypeID type) : type_(type), immortal_(false), refs_(1) {
    gLiveObjects.fetch_add(1, std::memory_order_relaxed);
}

CFIndex Object::retainCount() const {
    return immortal_ ? static_cast<CFIndex>(INTPTR_MAX) : static_cast<CFIndex>(refs_.load(std::memory_order_relaxed));
}

void Object::retain() const {
    if (immortal_) return;
    // fetch_add returns the count before the increment, which is at least 1 for a live object.
    // Relaxed ordering suffices because the caller must already hold a reference.
    if (refs_.fetch_add(1, std::memory_order_relaxed) <= 0) Fatal("retain of a freed object", this);
}

void Object::release() const {
    if (immortal_) return;
    // The release half publishes this thread's writes, and the acquire half lets the thread that
    // drops the last reference see them before it destroys the object.
    const std::intptr_t before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        gLiveObjects.fetch_sub(1, std::memory_order_relaxed);
        // destroy may delete the object, so no member can be touched after this call.
        destroy();
    } else if (before <= 0) {
        Fatal("over-release", this);
    }
}

bool Object::equal(const Object& other) const { return this == &other; }

// The address matches the identity test in equal. A type that overrides equal must override hash
// as well, or equal objects would hash differently.
CFHashCode Object::hash() const { return reinterpret_cast<CFHashCode>(this); }

CFStringRef Object::copyDescription() const {
    // An unregistered type gives a null name here. ToUTF8 turns that into empty text and CFRelease
    // ignores it, so the description still shows the address.
    CFStringRef typeName = CFCopyTypeIDDescription(type_);
    char text[64];
    std::snprintf(text, sizeof text, "<%s %p>", ToUTF8(typeName).c_str(), static_cast<const void*>(this));
    CFRelease(typeName);
    return CreateString(text);
}

// Reached when a type that can be released down to zero has not overridden destroy.
void Object::destroy() const { Fatal("destroy of an object kind that cannot be freed", this); }

CFTypeID RegisterType(const char* name) {
    std::lock_guard lock(gTypesLock);
    auto& names = RegisteredTypeNames();
    // The ID is the position in the list, so the first registration returns kFirstRegisteredType.
    // Entries must not be removed or reordered. Registering the same name twice gives two IDs.
    names.emplace_back(name ? name : "");
    return kFirstRegisteredType + names.size() - 1;
}

std::int64_t LiveObjectCount() { return gLiveObjects.load(std::memory_order_relaxed); }

}  // namespace kw::cf

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf) kw::cf::object(cf)->retain();
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf) kw::cf::object(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return cf ? kw::cf::object(cf)->retainCount() : 0; }

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf ? kw::cf::object(cf)->typeID() : 0; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
    // Identical pointers are equal without a virtual call, except that two nulls count as unequal.
    if (cf1 == cf2) return cf1 != nullptr;
    if (!cf1 || !cf2) return false;
    const kw::cf::Object* a = kw::cf::object(cf1);
    const kw::cf::Object* b = kw::cf::object(cf2);
    // The type check must come first, because overrides of equal cast the other object to their
    // own type.
    return a->typeID() == b->typeID() && a->equal(*b);
}

CFHashCode CFHash(CFTypeRef cf) { return cf ? kw::cf::object(cf)->hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef cf) { return cf ? kw::cf::object(cf)->copyDescription() : nullptr; }

CFStringRef CFCopyTypeIDDescription(CFTypeID type) {
    if (const char* name = kw::cf::BuiltInTypeName(type)) return kw::cf::CreateString(name);
    std::lock_guard lock(kw::cf::gTypesLock);
    auto& names = kw::cf::RegisteredTypeNames();
    // Testing the lower bound first keeps the subtraction from going below zero.
    if (type >= kw::cf::kFirstRegisteredType && type - kw::cf::kFirstRegisteredType < names.size())
        return kw::cf::CreateString(names[type - kw::cf::kFirstRegisteredType]);
    return nullptr;
}

// Allocators

namespace {
constinit const __CFAllocator gMallocAllocator{0};
constinit const __CFAllocator gNullAllocator{1};
constinit const __CFNull gNull;
constinit const __CFBoolean gTrue{true};
constinit const __CFBoolean gFalse{false};
}  // namespace

// Shares one object with kCFAllocatorMalloc, so the two compare equal as pointers.
constinit const CFAllocatorRef kCFAllocatorSystemDefault = &gMallocAllocator;
constinit const CFAllocatorRef kCFAllocatorMalloc = &gMallocAllocator;
constinit const CFAllocatorRef kCFAllocatorNull = &gNullAllocator;
CFTypeID CFAllocatorGetTypeID() { return kw::cf::kTypeAllocator; }

// Null

constinit const CFNullRef kCFNull = &gNull;
CFTypeID CFNullGetTypeID() { return kw::cf::kTypeNull; }
CFStringRef __CFNull::copyDescription() const { return CFSTR("<null>"); }

// Booleans

constinit const CFBooleanRef kCFBooleanTrue = &gTrue;
constinit const CFBooleanRef kCFBooleanFalse = &gFalse;
CFTypeID CFBooleanGetTypeID() { return kw::cf::kTypeBoolean; }
// A null reference reads as false.
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean && boolean->value; }
CFHashCode __CFBoolean::hash() const { return value ? 1 : 0; }
CFStringRef __CFBoolean::copyDescription() const { return value ? CFSTR("true") : CFSTR("false"); }
