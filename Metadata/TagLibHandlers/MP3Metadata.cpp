#include "Metadata/TagLibHandlers/MP3Metadata.h"

#include "Metadata/TagLibHandlers/TagLibFormatHandlerImpl.h"

#include <taglib/mpegfile.h>
#include <taglib/xingheader.h>

namespace Trellum::Audio {

struct MP3Format {
    using File = TagLib::MPEG::File;
    static constexpr CFStringRef kFormatName = CFSTR("MP3");
    static constexpr CFStringRef kExtensions[] = {CFSTR("mp3")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/mpeg")};
    static constexpr TagLibHandler::FormatTexts kTexts = {
        CFSTR("The file “%@” is not a valid MPEG file."),
        CFSTR("Not an MPEG file"),
    };
    static constexpr bool kBitsPerChannel = false;
    static constexpr FramesType kTotalFrames = FramesType::Int;
    static constexpr TagKind kReadOrder[] = {TagKind::APE, TagKind::ID3v1, TagKind::ID3v2};
    static constexpr TagUpdate kWriteOrder[] = {{TagKind::APE, TagUpdate::IfNotEmpty, true},
                                                {TagKind::ID3v1, TagUpdate::IfNotEmpty, false},
                                                {TagKind::ID3v2, TagUpdate::Always, true}};
    static constexpr TagFamily kFamily = TagFamily::ID3v2;
    static constexpr bool kDropDuplicatePictures = true;

    // Only the tags that were updated are saved: TagLib would otherwise drop an empty APE or
    // ID3v1 tag that this handler leaves alone, and never duplicated: its plain save() would
    // copy the ID3v2 values into a new ID3v1 tag.
    static bool Save(File& file, TagKinds updated) {
        int tags = TagLib::MPEG::File::ID3v2;
        if (updated & static_cast<TagKinds>(TagKind::APE)) tags |= TagLib::MPEG::File::APE;
        if (updated & static_cast<TagKinds>(TagKind::ID3v1)) tags |= TagLib::MPEG::File::ID3v1;
        return file.save(tags, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
    }
};

template class FormatHandler<MP3Format>;

}  // namespace Trellum::Audio
