#pragma once
// The formats read and written through TagLib, as rows. Each format is described once, by a
// descriptor (its names, extensions, MIME types and error texts, its TagLib file class, the
// tags it reads and writes in their order, and the number types of its properties); the one
// handler template, FormatHandler (Core/FormatHandler.h), makes a format handler of it, its
// read and write in TagLibFormatHandlerImpl.h. Adding a format is one row.
//
// A descriptor is a struct with:
//   using File = the TagLib file class (constructed with a frame factory where it takes one);
//   static constexpr CFStringRef kFormatName;
//   static constexpr CFStringRef kExtensions[], kMIMETypes[];           in their order
//   static constexpr TagLibHandler::FormatTexts kTexts;                 the not-valid texts
//   static constexpr bool kBitsPerChannel;                             stores "Bits per Channel"
//   static constexpr FramesType kTotalFrames;                          how "Total Frames" is stored
//   static constexpr TagKind kReadOrder[];                             later tags win key by key
//   static constexpr TagUpdate kWriteOrder[];
//   static constexpr TagFamily kFamily;                                where the values live
//   static constexpr bool kDropDuplicatePictures;                      the same picture in two tags
// (the last four from a TagLayout base where the format shares its tags with others)
// and, where the format departs from the template:
//   static void ReadMore(File &, CFMutableDictionaryRef values, Pictures &)   after the tags
//   static void WriteMore(File &, const Metadata &)                           after the tags
//   static bool Save(File &, TagKinds updated)                                instead of save()

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/FormatHandler.h"
#include "Metadata/Core/WriteCheck.h"
#include "Metadata/TagLibHandlers/TagLibHandlerSupport.h"

#include <memory>
#include <vector>

namespace Trellum::Audio {

/// A tag as a TagLib file holds it.
enum class TagKind : unsigned { ID3v1 = 1, ID3v2 = 2, APE = 4, XiphComment = 8, RIFFInfo = 16 };
/// A set of tag kinds (their bits or'ed).
using TagKinds = unsigned;

/// One tag a write updates: only when the file has it, only when it has it and it holds a
/// value, or always (created when the file has none); `pictures` asks the writer for them too.
struct TagUpdate {
    enum When { IfPresent, IfNotEmpty, Always };
    TagKind tag;
    When when;
    bool pictures;
};

/// Tag layouts that several formats share: the tags read (later ones win key by key), the
/// tags a write updates, where the values live, and whether a picture found in two tags is
/// kept once. A descriptor derives from one of these, or states its own.
namespace TagLayout {

/// ID3v1 then APE, APE winning; the APE tag takes the edits (Monkey's Audio, Musepack, WavPack).
struct APEOverID3v1 {
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v1, TagKind::APE};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v1, TagUpdate::IfPresent, false},
                                                {TagKind::APE, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::APE;
    static constexpr bool kDropDuplicatePictures = true;
};

/// The Vorbis comment alone, pictures in it (the Ogg formats).
struct XiphCommentOnly {
    static constexpr TagKind kReadOrder[] = {TagKind::XiphComment};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::XiphComment, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::VorbisComment;
    static constexpr bool kDropDuplicatePictures = false;
};

/// The ID3v2 tag alone, pictures in it (AIFF, DSF).
struct ID3v2Only {
    static constexpr TagKind kReadOrder[] = {TagKind::ID3v2};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::ID3v2, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::ID3v2;
    static constexpr bool kDropDuplicatePictures = false;
};

}  // namespace TagLayout

/// How a format stores "Total Frames": not at all, as an int, or as a 64-bit number.
enum class FramesType { None, Int, LongLong };

using Pictures = std::vector<std::shared_ptr<AttachedPicture>>;

/// The names by which one Ogg codec is told from another.
struct OggCodecNames {
    CFStringRef formatName;
    CFStringRef extension;
    CFStringRef mimeType;
    TagLibHandler::FormatTexts texts;
};

/// The whole descriptor of an Ogg codec whose one tag is the Vorbis comment and whose
/// properties tell neither the bits per sample nor a frame count (Opus, Speex): such formats
/// differ in TagLib's file class and their names alone.
template <class TagLibFile, OggCodecNames Names>
struct OggCodecFormat : TagLayout::XiphCommentOnly {
    using File = TagLibFile;
    static constexpr CFStringRef kFormatName = Names.formatName;
    static constexpr CFStringRef kExtensions[] = {Names.extension};
    static constexpr CFStringRef kMIMETypes[] = {Names.mimeType};
    static constexpr TagLibHandler::FormatTexts kTexts = Names.texts;
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::None;
};

}  // namespace Trellum::Audio
