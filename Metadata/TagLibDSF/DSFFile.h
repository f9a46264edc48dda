#pragma once
// A DSD Stream File on TagLib's public base classes: the "DSD " and "fmt " chunks give the
// properties, and the ID3v2 tag sits at the end of the file where the "DSD " chunk points.

#include "Metadata/TagLibDSF/DSFProperties.h"

#include <taglib/id3v2tag.h>
#include <taglib/tfile.h>

#include <cstdint>
#include <memory>

namespace Trellum::Audio::DSF {

class File final : public TagLib::File {
public:
    /// Reads the file behind `stream`, which the caller owns and keeps open while this lives.
    explicit File(TagLib::IOStream* stream, bool readProperties = true,
                  TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average);
    explicit File(TagLib::FileName file, bool readProperties = true,
                  TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average);
    ~File() override;

    /// The file's ID3v2 tag; an empty one (written only when given a value) when it has none.
    TagLib::ID3v2::Tag* tag() const override;
    /// Null when properties were not asked for or the file is not valid.
    Properties* audioProperties() const override;

    /// Writes the tag at the metadata pointer (appending it when there was none, dropping it
    /// when it is empty) and updates the file size and the pointer in the "DSD " chunk. False,
    /// changing nothing, for a file whose layout is not plausible (see isWritable()).
    bool save() override;

    /// Whether the chunks have the layout a write relies on: a "fmt " chunk of its fixed size,
    /// a "data" chunk inside the file after it, and a metadata pointer that is 0, past the end
    /// of the file (a stale one, which a write mends), or at an ID3v2 tag after the audio.
    bool isWritable() const { return writable_; }

    bool hasID3v2Tag() const;

private:
    void read(bool readProperties, TagLib::AudioProperties::ReadStyle style);
    bool writeHeaderFields();

    std::unique_ptr<TagLib::ID3v2::Tag> tag_;
    std::unique_ptr<Properties> properties_;
    std::uint64_t metadataOffset_ = 0;  // where the tag starts on disk, 0 when there is none
    std::uint64_t tagSize_ = 0;         // bytes the tag takes on disk
    bool writable_ = false;
};

}  // namespace Trellum::Audio::DSF
