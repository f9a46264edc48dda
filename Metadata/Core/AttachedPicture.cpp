/*
 * Keeps one picture's data, type and description in two dictionaries, one of saved values and one
 * of pending changes, with getters that look at both. Setters record a pending change, which the
 * owning metadata object later merges or reverts. A per-thread size limit, set by
 * PictureSizeLimitScope, decides in FromBytes whether a picture is built with its bytes or only
 * noted by its size.
 */
#include "Metadata/Core/AttachedPicture.h"

#include <algorithm>
#include <cstdint>

#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/Core/PendingValues.h"

namespace Trellum::Audio {

constinit const CFStringRef AttachedPicture::kTypeKey = CFSTR("Picture Type");
constinit const CFStringRef AttachedPicture::kDescriptionKey = CFSTR("Picture Description");
constinit const CFStringRef AttachedPicture::kDataKey = CFSTR("Picture Data");

namespace {
CFMutableDictionaryRef NewDictionary() {
    // The CFType callbacks retain keys and values and compare keys by content, so an equal string
    // from elsewhere finds the same entry.
    return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}
}  // namespace

AttachedPicture::AttachedPicture(CFDataRef data, Type type, CFStringRef description)
    : metadata(NewDictionary()), changedMetadata(NewDictionary()), state(ChangeState::Saved) {
    // Values go straight into the saved dictionary, not through SetValue, so a new picture has no
    // unsaved changes.
    if (data) CFDictionarySetValue(metadata, kDataKey, data);
    AddIntToDictionary(metadata, kTypeKey, type);
    if (description) CFDictionarySetValue(metadata, kDescriptionKey, description);
}

namespace {
// Starts at the largest size, which means no limit until a scope is opened on this thread.
thread_local std::size_t tSizeLimit = SIZE_MAX;
}  // namespace

bool AttachedPicture::WithinSizeLimit(std::size_t bytes) { return bytes <= tSizeLimit; }

std::shared_ptr<AttachedPicture> AttachedPicture::LeftOut(Type type, CFStringRef description, std::size_t bytes) {
    auto picture = std::make_shared<AttachedPicture>(nullptr, type, description);
    // A size above 0 is what marks the picture as left out, and Metadata::WriteMetadata looks for
    // it.
    picture->leftOutBytes = bytes;
    return picture;
}

std::shared_ptr<AttachedPicture> AttachedPicture::FromBytes(const void* bytes, std::size_t size, Type type,
                                                            CFStringRef description) {
    if (!WithinSizeLimit(size)) return LeftOut(type, description, size);
    // CFDataCreate copies the bytes, so the caller's buffer need not outlive this call.
    CFWrapper<CFDataRef> data(
        CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(bytes), static_cast<CFIndex>(size)));
    return std::make_shared<AttachedPicture>(data, type, description);
}

PictureSizeLimitScope::PictureSizeLimitScope(std::size_t bytes) : outer(tSizeLimit) {
    // A nested scope can tighten the limit but not loosen it: 50 bytes inside a scope of 10 stays
    // at 10.
    tSizeLimit = std::min(bytes, outer);
}

// Scopes have to end in reverse order on the thread that opened them, or the wrong limit is put
// back.
PictureSizeLimitScope::~PictureSizeLimitScope() { tSizeLimit = outer; }

CFTypeRef AttachedPicture::GetValue(CFStringRef key) const { return CurrentValue(metadata, changedMetadata, key); }

CFNumberRef AttachedPicture::GetNumberValue(CFStringRef key) const {
    CFTypeRef value = GetValue(key);
    // A value of another type reads as null, so a caller is not handed a wrongly cast reference.
    return CFGetTypeID(value) == CFNumberGetTypeID() ? static_cast<CFNumberRef>(value) : nullptr;
}

CFStringRef AttachedPicture::GetStringValue(CFStringRef key) const {
    CFTypeRef value = GetValue(key);
    return CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

CFDataRef AttachedPicture::GetDataValue(CFStringRef key) const {
    CFTypeRef value = GetValue(key);
    return CFGetTypeID(value) == CFDataGetTypeID() ? static_cast<CFDataRef>(value) : nullptr;
}

AttachedPicture::Type AttachedPicture::GetType() const {
    int type = 0;
    CFNumberRef number = GetNumberValue(kTypeKey);
    if (number) CFNumberGetValue(number, kCFNumberIntType, &type);
    return static_cast<Type>(type);
}

CFStringRef AttachedPicture::GetDescription() const { return GetStringValue(kDescriptionKey); }

CFDataRef AttachedPicture::GetData() const { return GetDataValue(kDataKey); }

void AttachedPicture::SetValue(CFStringRef key, CFTypeRef value) {
    // With a saved type of 3, a first SetType(3) records a change and a second one drops it.
    SetPendingValue(metadata, changedMetadata, key, value, SavedValueSet::TogglesTheChange);
}

void AttachedPicture::SetType(Type type) {
    const int value = type;
    CFWrapper<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
    SetValue(kTypeKey, number);
}

void AttachedPicture::SetDescription(CFStringRef description) { SetValue(kDescriptionKey, description); }

void AttachedPicture::SetData(CFDataRef data) { SetValue(kDataKey, data); }

bool AttachedPicture::HasUnsavedChanges() const { return CFDictionaryGetCount(changedMetadata) > 0; }

void AttachedPicture::MergeChangedMetadataIntoMetadata() { MergePendingValues(metadata, changedMetadata); }

// Only field edits are undone here; the attached or removed state is handled by Metadata.
void AttachedPicture::RevertUnsavedChanges() { CFDictionaryRemoveAllValues(changedMetadata); }

}  // namespace Trellum::Audio
