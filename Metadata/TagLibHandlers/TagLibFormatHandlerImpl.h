/*
 * Reads tags and audio properties into the handler's dictionary and picture list, and writes
 * metadata back, for whichever descriptor the templates are given. Which calls a TagLib file class
 * offers is settled at compile time, so a missing one drops out instead of failing to build. A
 * read opens the file with its properties, then takes the tags in the descriptor's order, then the
 * extra hook, then removes duplicate pictures if asked. A write opens it without properties,
 * updates the chosen tags and notes their kinds in a bit set for the save step.
 */
#pragma once
// The read and the write of a TagLib format, as FormatHandler's members for the descriptors of
// TagLibFormatHandler.h: for the source unit of each format, which defines its descriptor and
// instantiates the handler once (the headers declare it extern).

#include "Metadata/Core/CFDictionaryUtilities.h"
#include "Metadata/TagLibHandlers/TagLibFormatHandler.h"
#include "Metadata/TagMappings/AddAPETagToDictionary.h"
#include "Metadata/TagMappings/AddAudioPropertiesToDictionary.h"
#include "Metadata/TagMappings/AddID3v1TagToDictionary.h"
#include "Metadata/TagMappings/AddID3v2TagToDictionary.h"
#include "Metadata/TagMappings/AddTagToDictionary.h"
#include "Metadata/TagMappings/AddXiphCommentToDictionary.h"
#include "Metadata/TagMappings/SetAPETagFromMetadata.h"
#include "Metadata/TagMappings/SetID3v1TagFromMetadata.h"
#include "Metadata/TagMappings/SetID3v2TagFromMetadata.h"
#include "Metadata/TagMappings/SetTagFromMetadata.h"
#include "Metadata/TagMappings/SetXiphCommentFromMetadata.h"

#include <taglib/apetag.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/xiphcomment.h>

#include <climits>
#include <type_traits>

namespace Trellum::Audio {

namespace TagLibFormat {

// Each file class names its tags its own way; these find them.
template <class File>
TagLib::ID3v2::Tag* ID3v2Of(File& file, bool create) {
    // The form with an argument is tested first: a method whose argument has a default would also
    // match the empty call, and `create` would be lost.
    if constexpr (requires { file.ID3v2Tag(create); })
        return file.ID3v2Tag(create);  // MPEG, FLAC, True Audio
    else if constexpr (requires { file.ID3v2Tag(); })
        return file.ID3v2Tag();  // WAVE: always there
    else if constexpr (std::is_convertible_v<decltype(file.tag()), TagLib::ID3v2::Tag*>)
        return file.tag();  // AIFF, DSF: the main tag
    else
        return nullptr;
}

template <class File>
TagLib::Ogg::XiphComment* XiphCommentOf(File& file, bool create) {
    // The second test passes only where tag() is declared to return this type or one derived from
    // it, so no runtime cast is needed.
    if constexpr (requires { file.xiphComment(create); })
        return file.xiphComment(create);  // FLAC
    else if constexpr (std::is_convertible_v<decltype(file.tag()), TagLib::Ogg::XiphComment*>)
        return file.tag();  // Ogg: the main tag, always there
    else
        return nullptr;
}

template <class File>
bool Has(File& file, TagKind kind) {
    switch (kind) {
    case TagKind::ID3v1:
        if constexpr (requires { file.hasID3v1Tag(); }) return file.hasID3v1Tag();
        return false;
    case TagKind::ID3v2:
        if constexpr (requires { file.hasID3v2Tag(); }) return file.hasID3v2Tag();
        return false;
    case TagKind::APE:
        if constexpr (requires { file.hasAPETag(); }) return file.hasAPETag();
        return false;
    case TagKind::XiphComment:
        if constexpr (requires { file.hasXiphComment(); }) return file.hasXiphComment();
        // A file class without the query counts as having the comment, whereas for the other kinds
        // a missing query means the tag is absent.
        return true;
    case TagKind::RIFFInfo:
        if constexpr (requires { file.hasInfoTag(); }) return file.hasInfoTag();
        return false;
    }
    return false;
}

// The tag of the kind, created when missing if `create`; null when the file has no such tag.
template <class File>
TagLib::Tag* TagOf(File& file, TagKind kind, bool create) {
    switch (kind) {
    case TagKind::ID3v1:
        // A file class without this call yields null, which the write loop skips.
        if constexpr (requires { file.ID3v1Tag(create); }) return file.ID3v1Tag(create);
        return nullptr;
    case TagKind::ID3v2: return ID3v2Of(file, create);
    case TagKind::APE:
        if constexpr (requires { file.APETag(create); }) return file.APETag(create);
        return nullptr;
    case TagKind::XiphComment: return XiphCommentOf(file, create);
    case TagKind::RIFFInfo:
        // InfoTag is called without an argument, so `create` has no effect for this kind.
        if constexpr (requires { file.InfoTag(); }) return file.InfoTag();
        return nullptr;
    }
    return nullptr;
}

template <class Format>
std::unique_ptr<typename Format::File> Open(TagLib::IOStream* stream, bool readProperties) {
    using File = typename Format::File;
    // Some file classes also take a frame factory, so the constructor is picked by what the class
    // accepts. TagLib does not take ownership of the stream, which must outlive the returned file.
    if constexpr (std::is_constructible_v<File, TagLib::IOStream*, TagLib::ID3v2::FrameFactory*, bool,
                                          TagLib::AudioProperties::ReadStyle>)
        return std::make_unique<File>(stream, TagLib::ID3v2::FrameFactory::instance(), readProperties,
                                      TagLib::AudioProperties::Average);
    else
        return std::make_unique<File>(stream, readProperties, TagLib::AudioProperties::Average);
}

// "Total Frames" of the format's properties, when it has them and they can be true.
template <class Format, class Properties>
void AddTotalFrames(CFMutableDictionaryRef values, const Properties& p) {
    if constexpr (Format::kTotalFrames != FramesType::None) {
        unsigned long long frames = 0;
        if constexpr (requires { p.xingHeader(); }) {
            // An MPEG stream without a Xing, Info or VBRI header declares no frame count.
            if (const auto* xing = p.xingHeader()) frames = xing->totalFrames();
        } else if constexpr (requires { p.sampleFrames(); }) {
            frames = p.sampleFrames();
        } else {
            frames = p.sampleCount();
        }
        if constexpr (Format::kTotalFrames == FramesType::Int) {
            // Zero is left out as unknown, and so is a count an int cannot hold: 3,000,000,000
            // exceeds 2,147,483,647 and is dropped rather than stored as a wrong number.
            if (frames > 0 && frames <= INT_MAX)
                Trellum::AddIntToDictionary(values, Metadata::kTotalFramesKey, static_cast<int>(frames));
        } else {
            // A negative signed count arrives here as a huge unsigned one, -1 as
            // 18,446,744,073,709,551,615, and the upper bound rejects it.
            if (frames > 0 && frames <= LLONG_MAX)
                Trellum::AddLongLongToDictionary(values, Metadata::kTotalFramesKey, static_cast<long long>(frames));
        }
    }
}

}  // namespace TagLibFormat

template <class Format>
bool FormatHandler<Format>::_ReadMetadata(CFErrorRef* error) {
    using File = typename Format::File;
    return TagLibHandler::ReadFile(
        GetURL(), GetFileDescriptor(), error, Format::kTexts,
        [](TagLib::IOStream* stream) { return TagLibFormat::Open<Format>(stream, true); },
        [this](File& file) {
            CFDictionarySetValue(metadata, kFormatNameKey, Format::kFormatName);
            // A file without properties still has its tags read below.
            if (auto* properties = file.audioProperties()) {
                AddAudioPropertiesToDictionary(metadata, properties);
                if constexpr (Format::kBitsPerChannel)
                    if (const int bits = properties->bitsPerSample(); bits > 0)
                        Trellum::AddIntToDictionary(metadata, kBitsPerChannelKey, bits);
                TagLibFormat::AddTotalFrames<Format>(metadata, *properties);
            }
            // The order decides conflicts: with {ID3v1, APE}, a title in both tags ends as the APE
            // one, while a key found only in ID3v1 stays.
            for (TagKind kind : Format::kReadOrder) {
                if (!TagLibFormat::Has(file, kind)) continue;
                TagLib::Tag* tag = TagLibFormat::TagOf(file, kind, false);
                // TagOf returns the base type, so each static_cast is right only while its case
                // names the same kind that TagOf was asked for.
                switch (kind) {
                case TagKind::ID3v1: AddID3v1TagToDictionary(metadata, static_cast<TagLib::ID3v1::Tag*>(tag)); break;
                case TagKind::ID3v2:
                    AddID3v2TagToDictionary(metadata, pictures, static_cast<TagLib::ID3v2::Tag*>(tag));
                    break;
                case TagKind::APE:
                    AddAPETagToDictionary(metadata, pictures, static_cast<TagLib::APE::Tag*>(tag));
                    break;
                case TagKind::XiphComment:
                    AddXiphCommentToDictionary(metadata, pictures, static_cast<TagLib::Ogg::XiphComment*>(tag));
                    break;
                case TagKind::RIFFInfo: AddTagToDictionary(metadata, tag); break;
                }
            }
            // The hook runs after the tags, so what it sets can replace their values. A descriptor
            // without ReadMore compiles to nothing here.
            if constexpr (requires(CFMutableDictionaryRef values, Pictures & list) {
                              Format::ReadMore(file, values, list);
                          })
                Format::ReadMore(file, metadata, pictures);
            // Kept last so that pictures added by ReadMore are compared as well.
            if constexpr (Format::kDropDuplicatePictures) TagLibHandler::DropDuplicatePictures(pictures);
        });
}

template <class Format>
bool FormatHandler<Format>::_WriteMetadata(CFErrorRef* error) {
    using File = typename Format::File;
    // Shared by reference between the update and save callbacks below, so it is a local of this
    // function and the update must run before the save.
    TagKinds updated = 0;
    return TagLibHandler::WriteFile(
        *this, {&CreateMetadata, Format::kFamily}, error, Format::kTexts,
        [](TagLib::IOStream* stream) { return TagLibFormat::Open<Format>(stream, false); },
        [this, &updated](File& file) {
            for (const TagUpdate& update : Format::kWriteOrder) {
                TagLib::Tag* tag = nullptr;
                // Always may create the tag; the other two modes first need the file to have it,
                // and IfNotEmpty also needs a value in it. With {APE IfNotEmpty, ID3v1 IfNotEmpty,
                // ID3v2 Always}, a file with a filled APE tag and an empty ID3v1 tag gives 4 | 2 =
                // 6.
                if (update.when == TagUpdate::Always)
                    tag = TagLibFormat::TagOf(file, update.tag, true);
                else if (TagLibFormat::Has(file, update.tag))
                    tag = TagLibFormat::TagOf(file, update.tag, false);
                if (!tag || (update.when == TagUpdate::IfNotEmpty && tag->isEmpty())) continue;
                // Recorded once the tag is chosen, whatever the new values are, so a tag that the
                // edit empties still reaches Save as updated.
                updated |= static_cast<TagKinds>(update.tag);
                switch (update.tag) {
                case TagKind::ID3v1: SetID3v1TagFromMetadata(*this, static_cast<TagLib::ID3v1::Tag*>(tag)); break;
                case TagKind::ID3v2:
                    SetID3v2TagFromMetadata(*this, static_cast<TagLib::ID3v2::Tag*>(tag), update.pictures);
                    break;
                case TagKind::APE:
                    SetAPETagFromMetadata(*this, static_cast<TagLib::APE::Tag*>(tag), update.pictures);
                    break;
                case TagKind::XiphComment:
                    SetXiphCommentFromMetadata(*this, static_cast<TagLib::Ogg::XiphComment*>(tag), update.pictures);
                    break;
                case TagKind::RIFFInfo: SetTagFromMetadata(*this, tag); break;
                }
            }
            if constexpr (requires(const Metadata& m) { Format::WriteMore(file, m); }) Format::WriteMore(file, *this);
        },
        [&updated](File& file) {
            // Only a descriptor with its own Save sees the set of updated kinds; plain save() is
            // told nothing of it.
            if constexpr (requires { Format::Save(file, updated); })
                return Format::Save(file, updated);
            else
                return file.save();
        });
}

}  // namespace Trellum::Audio
