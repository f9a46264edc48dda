/*
 * Reads tracker modules through TagLib. The URL's extension picks a row of kKinds, and that row
 * supplies the parser, the signature test and the format name for the rest of the read. Format
 * name, audio properties and tag then go into the metadata dictionary. Writing only logs a notice
 * and returns false.
 */
#include "Metadata/TagLibHandlers/MODMetadata.h"

#include "Metadata/TagLibHandlers/TagLibHandlerSupport.h"
#include "Metadata/TagMappings/AddAudioPropertiesToDictionary.h"
#include "Metadata/TagMappings/AddTagToDictionary.h"
#include "Utils/Logger.h"

#include <taglib/itfile.h>
#include <taglib/modfile.h>
#include <taglib/s3mfile.h>
#include <taglib/xmfile.h>

#include <algorithm>

namespace Trellum::Audio {

namespace {

const TagLibHandler::FormatTexts kTexts = {
    CFSTR("The file “%@” is not a valid MOD file."),
    CFSTR("Not a MOD file"),
};

// Gives the four parsers one function type, returning the common base class, so that kKinds can
// hold them as plain pointers.
template <class F>
std::unique_ptr<TagLib::File> Open(TagLib::IOStream* stream) {
    return std::make_unique<F>(stream, true, TagLib::AudioProperties::Average);
}

// Near or past the end of the file the block comes back shorter than asked, so a signature
// comparison on it is simply false.
TagLib::ByteVector BytesAt(TagLib::File& file, long offset, unsigned length) {
    file.seek(offset);
    return file.readBlock(length);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each tracker format names itself; TagLib reads any bytes as a 15-sample Protracker module.
bool HasITSignature(TagLib::File& file) { return BytesAt(file, 0, 4) == "IMPM"; }
bool HasXMSignature(TagLib::File& file) { return BytesAt(file, 0, 17) == "Extended Module: "; }
bool HasS3MSignature(TagLib::File& file) { return BytesAt(file, 44, 4) == "SCRM"; }
bool HasMODSignature(TagLib::File& file) {
    const TagLib::ByteVector id = BytesAt(file, 1080, 4);
    // The tests below index up to id[3], so a shorter block has to be turned away first.
    if (id.size() != 4) return false;
    for (const char* known : {"M.K.", "M!K!", "M&K!", "N.T.", "CD81", "OKTA", "OCTA"})
        if (id == known) return true;
    // Covers the ids that carry a digit: "FLT4" is a prefix and a digit, "6CHN" one digit and
    // "CHN", "16CH" two digits and "CH".
    return ((id.startsWith("FLT") || id.startsWith("TDZ") || id.startsWith("FA0")) && IsDigit(id[3])) ||
           (IsDigit(id[0]) && id.mid(1) == "CHN") ||
           (IsDigit(id[0]) && IsDigit(id[1]) && (id.mid(2) == "CH" || id.mid(2) == "CN"));
}

struct ModuleKind {
    CFStringRef extension;
    CFStringRef formatName;
    std::unique_ptr<TagLib::File> (*open)(TagLib::IOStream*);
    bool (*hasSignature)(TagLib::File&);
};

// Compared in this order; the extension alone decides the parser, never the contents.
constexpr ModuleKind kKinds[] = {
    {CFSTR("it"), CFSTR("MOD (Impulse Tracker)"), Open<TagLib::IT::File>, HasITSignature},
    {CFSTR("xm"), CFSTR("MOD (Extended Module)"), Open<TagLib::XM::File>, HasXMSignature},
    {CFSTR("s3m"), CFSTR("MOD (ScreamTracker III)"), Open<TagLib::S3M::File>, HasS3MSignature},
    {CFSTR("mod"), CFSTR("MOD (Protracker)"), Open<TagLib::Mod::File>, HasMODSignature},
};

}  // namespace

struct MODFormat {
    static constexpr CFStringRef kExtensions[] = {CFSTR("it"), CFSTR("xm"), CFSTR("s3m"), CFSTR("mod")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/it"), CFSTR("audio/xm"), CFSTR("audio/s3m"),
                                                 CFSTR("audio/mod"), CFSTR("audio/x-mod")};
};
// The order has to agree as well as the contents, so an extension added to or moved in just one of
// the lists stops the build.
static_assert(std::ranges::equal(MODFormat::kExtensions, kKinds, {}, {}, &ModuleKind::extension),
              "every extension the handler claims has its parser");

// MODFormat has no file class or tag order for a general reader to work from, so both methods are
// specialized. The header declares them ahead of its extern template, so that users of the handler
// get these versions.
template <>
bool MODMetadata::_ReadMetadata(CFErrorRef* error) {
    std::string path;
    // Checked before the extension, so a path that is too long gets its own error record rather
    // than the not-valid one.
    if (!TagLibHandler::PathForURL(GetURL(), path, error, false)) return false;

    CFStringRef extension = CFURLCopyPathExtension(GetURL());
    if (!extension) return false;
    const ModuleKind* kind = nullptr;
    // For "tune.XM" the second row matches apart from case: the XM parser is used, and its test
    // wants "Extended Module: " at byte 0. The row lives in a static table, so the pointer stays
    // good after the extension is released and inside the lambdas.
    for (const auto& k : kKinds)
        if (!kind && CFStringCompare(extension, k.extension, kCFCompareCaseInsensitive) == kCFCompareEqualTo) kind = &k;
    CFRelease(extension);
    if (!kind) {
        TagLibHandler::SetNotValidError(error, GetURL(), kTexts);
        return false;
    }

    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, kTexts, kind->open,
        [this, kind](TagLib::File& file) {
            CFDictionarySetValue(metadata, kFormatNameKey, kind->formatName);
            // TagLib can return null for the properties or the tag, and each is then left out by
            // itself.
            if (auto* properties = file.audioProperties()) AddAudioPropertiesToDictionary(metadata, properties);
            if (auto* tag = file.tag()) AddTagToDictionary(metadata, tag);
        },
        [kind](TagLib::File& file) { return kind->hasSignature(file); });
}

template <>
bool MODMetadata::_WriteMetadata(CFErrorRef*) {
    if (Logger::currentLogLevel >= Logger::notice)
        Logger::Log(Logger::notice, "org.velmor.Vantrel.AudioMetadata.MOD", "Writing of MOD metadata is not supported",
                    "virtual bool Trellum::Audio::MODMetadata::_WriteMetadata(CFErrorRef *)", __FILE__, __LINE__);
    return false;
}

// Emits the remaining members of the handler; the two specialized methods above are kept as they
// are.
template class FormatHandler<MODFormat>;

}  // namespace Trellum::Audio
