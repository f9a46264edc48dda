#pragma once
// A metadata object over no file: a read stores the values it was given, a write succeeds
// or fails as told.

#include "Metadata/Core/AudioMetadata.h"
#include "tests/platform/corefoundation/live_objects.h"

class TestMetadata final : public Trellum::Audio::Metadata {
public:
    std::vector<std::pair<CFStringRef, CFTypeRef>> fileValues;  // what a read finds
    std::vector<std::shared_ptr<Trellum::Audio::AttachedPicture>> filePictures;
    bool readSucceeds = true;
    bool writeSucceeds = true;

    // Stores a value as if a read had found it.
    void Saved(CFStringRef key, CFTypeRef value) { CFDictionarySetValue(metadata, key, value); }
    void SavedPicture(std::shared_ptr<Trellum::Audio::AttachedPicture> p) { pictures.push_back(std::move(p)); }
    size_t ListedPictures() const { return pictures.size(); }
    CFTypeRef Pending(CFStringRef key) const { return CFDictionaryGetValue(changedMetadata, key); }

protected:
    bool _ReadMetadata(CFErrorRef*) override {
        for (const auto& [key, value] : fileValues) CFDictionarySetValue(metadata, key, value);
        for (const auto& p : filePictures) pictures.push_back(p);
        return readSucceeds;
    }
    bool _WriteMetadata(CFErrorRef*) override { return writeSucceeds; }
};

inline CFStringRef S(const char* text) { return kw::cf::CreateString(text); }
inline CFNumberRef N(int value) { return CFNumberCreate(nullptr, kCFNumberIntType, &value); }
