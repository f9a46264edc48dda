/*
 * Reads the tags and audio properties of tracker module files through TagLib; writing is refused.
 * The path extension picks one row of a fixed table, and that row supplies both the format name
 * stored in the dictionary and the function that builds the matching TagLib file. The shared
 * reading helper gets that function together with a callback that fills the metadata.
 */
#include "Metadata/MODMetadata.h"

#include "Metadata/AddAudioPropertiesToDictionary.h"
#include "Metadata/AddTagToDictionary.h"
#include "Metadata/TagLibHandlerSupport.h"
#include "Utils/Logger.h"

#include <taglib/itfile.h>
#include <taglib/modfile.h>
#include <taglib/s3mfile.h>
#include <taglib/xmfile.h>

#include <functional>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid MOD file."),
    CFSTR("Not a MOD file"),
};

// Gives the four TagLib classes one signature, so that a plain function pointer in the table can
// build any of them. TagLib does not take ownership of the stream, which must outlive the returned
// file.
template <class F> std::unique_ptr<TagLib::File> Open(TagLib::IOStream *stream) {
    return std::make_unique<F>(stream, true, TagLib::AudioProperties::Average);
}

struct ModuleKind {
    CFStringRef extension;
    CFStringRef formatName;
    std::unique_ptr<TagLib::File> (*open)(TagLib::IOStream *);
};

// Compared in this order; the extension alone decides the parser, never the contents.
const ModuleKind kKinds[] = {
    {CFSTR("it"), CFSTR("MOD (Impulse Tracker)"), Open<TagLib::IT::File>},
    {CFSTR("xm"), CFSTR("MOD (Extended Module)"), Open<TagLib::XM::File>},
    {CFSTR("s3m"), CFSTR("MOD (ScreamTracker III)"), Open<TagLib::S3M::File>},
    {CFSTR("mod"), CFSTR("MOD (Protracker)"), Open<TagLib::Mod::File>},
};

} // namespace

// These extensions are repeated in HandlesFilesWithExtension and in kKinds. One that is accepted
// there but has no row in the table ends in the "not valid" error when read.
CFArrayRef MODMetadata::CreateSupportedFileExtensions() {
    return TagLibHandler::CreateArray({CFSTR("it"), CFSTR("xm"), CFSTR("s3m"), CFSTR("mod")});
}

CFArrayRef MODMetadata::CreateSupportedMIMETypes() {
    return TagLibHandler::CreateArray(
        {CFSTR("audio/it"), CFSTR("audio/xm"), CFSTR("audio/s3m"), CFSTR("audio/mod"), CFSTR("audio/x-mod")});
}

bool MODMetadata::HandlesFilesWithExtension(CFStringRef extension) {
    return TagLibHandler::ContainsIgnoringCase({CFSTR("it"), CFSTR("xm"), CFSTR("s3m"), CFSTR("mod")}, extension);
}

bool MODMetadata::HandlesMIMEType(CFStringRef mimeType) {
    return TagLibHandler::ContainsIgnoringCase(
        {CFSTR("audio/it"), CFSTR("audio/xm"), CFSTR("audio/s3m"), CFSTR("audio/mod"), CFSTR("audio/x-mod")}, mimeType);
}

Metadata::unique_ptr MODMetadata::CreateMetadata(CFURLRef url) { return Metadata::unique_ptr(new MODMetadata(url)); }

MODMetadata::MODMetadata(CFURLRef url) : Metadata(url) {}

MODMetadata::~MODMetadata() = default;

bool MODMetadata::_ReadMetadata(CFErrorRef *error) {
    std::string path;
    if (!TagLibHandler::PathForURL(GetURL(), path, error, false))
        return false;

    CFStringRef extension = CFURLCopyPathExtension(GetURL());
    if (!extension)
        return false;
    // Case is ignored and the first match is kept: "S3M" fails against "it" and "xm", then selects
    // the third row.
    const ModuleKind *kind = nullptr;
    for (const auto &k : kKinds)
        if (!kind && CFStringCompare(extension, k.extension, kCFCompareCaseInsensitive) == kCFCompareEqualTo)
            kind = &k;
    // The copied extension is ours to release. The selected row stays valid afterwards because it
    // lies in the static table.
    CFRelease(extension);
    if (!kind) {
        TagLibHandler::SetNotValidError(error, GetURL(), kTexts);
        return false;
    }

    return TagLibHandler::ReadFile(GetURL(), error, kTexts, kind->open, [this, kind](TagLib::File &file) {
        CFDictionarySetValue(metadata, kFormatNameKey, kind->formatName);
        // TagLib may return null for the properties or the tag, so each is added only when
        // present.
        if (auto *properties = file.audioProperties())
            AddAudioPropertiesToDictionary(metadata, properties);
        if (auto *tag = file.tag())
            AddTagToDictionary(metadata, tag);
    });
}

bool MODMetadata::_WriteMetadata(CFErrorRef *) {
    if (Logger::currentLogLevel >= Logger::notice)
        Logger::Log(Logger::notice, "org.velmor.Vantrel.AudioMetadata.MOD", "Writing of MOD metadata is not supported",
                    "virtual bool Trellum::Audio::MODMetadata::_WriteMetadata(CFErrorRef *)", __FILE__, __LINE__);
    return false;
}

} // namespace Trellum::Audio
