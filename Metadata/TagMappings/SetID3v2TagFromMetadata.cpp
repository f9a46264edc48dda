/*
 * Rebuilds the mapped frames of an ID3v2 tag from a metadata object. A table of rows drives the
 * work: SetFrame chooses how to write by the row's kind and clears the old frames first, so a
 * value missing from the metadata leaves no stale frame. A second pass over the table writes the
 * gains again as RVA2 frames, and pictures come last, when asked for. The changes stay in memory
 * until the caller saves the file.
 */
#include "Metadata/TagMappings/SetID3v2TagFromMetadata.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/PictureImageInfo.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/ID3v2FrameTable.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/popularimeterframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <string>

namespace Trellum::Audio {

namespace {

using TagLib::ID3v2::TextIdentificationFrame;
using TagLib::ID3v2::UserTextIdentificationFrame;

// Only appends, so callers clear the identifier first or the tag would hold two frames of it. The
// tag owns the frame after addFrame, which is why nothing is deleted here. Latin1 is just the
// starting encoding: TagLib moves to a Unicode one on rendering when the text does not fit.
void AddTextFrame(TagLib::ID3v2::Tag* tag, const char* id, const TagLib::String& text) {
    auto* frame = new TextIdentificationFrame(id, TagLib::String::Latin1);
    frame->setText(text);
    tag->addFrame(frame);
}

// Frames of the identifier removed; one new frame when there is a value.
void SetTextFrame(TagLib::ID3v2::Tag* tag, const char* id, CFStringRef value) {
    tag->removeFrames(id);
    if (value) AddTextFrame(tag, id, Trellum::Audio::StringFromCFString(value));
}

// "7/12", "7" or "/12" from a number and a total, each of which may be missing.
void SetNumberAndTotalFrame(TagLib::ID3v2::Tag* tag, const char* id, CFNumberRef number, CFNumberRef total) {
    // Cleared before any branch, so an edit that drops both numbers leaves no frame, and one that
    // drops only the total turns "7/12" into "7".
    tag->removeFrames(id);
    if (number && total)
        AddTextFrame(tag, id, TagMapping::NumberText(number) + "/" + TagMapping::NumberText(total));
    else if (number)
        AddTextFrame(tag, id, TagMapping::NumberText(number));
    else if (total)
        AddTextFrame(tag, id, "/" + TagMapping::NumberText(total));
}

// Every user-text frame with the description goes, not just the first: a stale duplicate would
// otherwise be what the next read finds.
void RemoveUserTextFrames(TagLib::ID3v2::Tag* tag, const TagLib::String& description) {
    // The list is copied because removeFrame takes entries out of the tag's own list, which would
    // upset a loop running over it. The match on the description is exact, including case.
    const TagLib::ID3v2::FrameList frames = tag->frameList("TXXX");
    for (auto* f : frames)
        if (auto* txxx = dynamic_cast<UserTextIdentificationFrame*>(f); txxx && txxx->description() == description)
            tag->removeFrame(txxx, true);
}

void AddUserTextFrame(TagLib::ID3v2::Tag* tag, const TagLib::String& description, const TagLib::String& text) {
    auto* frame = new UserTextIdentificationFrame(TagLib::String::Latin1);
    frame->setDescription(description);
    frame->setText(text);
    tag->addFrame(frame);
}

// One row of the table from the metadata into the tag.
void SetFrame(TagLib::ID3v2::Tag* tag, const Metadata& metadata, const TagMapping::ID3v2Frame& row) {
    using TagMapping::FrameKind;
    switch (row.kind) {
    case FrameKind::TagText:
        (tag->*row.set)(Trellum::Audio::StringFromCFString(metadata.GetStringValue(row.key)));
        break;
    case FrameKind::Date: {
        CFStringRef date = metadata.GetStringValue(row.key);
        // CFStringGetIntValue reads the leading digits only, so "2004-05-17" is written as 2004
        // and the month and day are not kept. Text without a leading number gives 0, which removes
        // the year.
        const int year = date ? CFStringGetIntValue(date) : 0;
        tag->setYear(year > 0 ? static_cast<unsigned>(year) : 0);
        break;
    }
    case FrameKind::Text: SetTextFrame(tag, row.id, metadata.GetStringValue(row.key)); break;
    case FrameKind::Integer:
        tag->removeFrames(row.id);
        if (CFNumberRef number = metadata.GetNumberValue(row.key))
            AddTextFrame(tag, row.id, TagMapping::NumberText(number));
        break;
    case FrameKind::NumberAndTotal:
        SetNumberAndTotalFrame(tag, row.id, metadata.GetNumberValue(row.key), metadata.GetNumberValue(row.totalKey));
        break;
    case FrameKind::Compilation:
        // Three states are kept apart: true writes "1", false writes "0", and an unset value
        // leaves no frame at all.
        tag->removeFrames(row.id);
        if (CFBooleanRef compilation = metadata.GetCompilation())
            AddTextFrame(tag, row.id, CFBooleanGetValue(compilation) ? "1" : "0");
        break;
    case FrameKind::Rating:
        tag->removeFrames(row.id);
        if (CFNumberRef rating = metadata.GetNumberValue(row.key)) {
            int value = 0;
            // CFNumberGetValue returns false when the number does not convert exactly, so a rating
            // of 3.5 adds no frame, and the old one is already gone by then.
            if (CFNumberGetValue(rating, kCFNumberIntType, &value)) {
                auto* frame = new TagLib::ID3v2::PopularimeterFrame();
                frame->setRating(value);
                tag->addFrame(frame);
            }
        }
        break;
    case FrameKind::Lyrics:
        tag->removeFrames(row.id);
        if (CFStringRef lyrics = metadata.GetStringValue(row.key)) {
            auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
            frame->setText(Trellum::Audio::StringFromCFString(lyrics));
            tag->addFrame(frame);
        }
        break;
    case FrameKind::UserText:
        RemoveUserTextFrames(tag, row.id);
        if (CFStringRef value = metadata.GetStringValue(row.key))
            AddUserTextFrame(tag, row.id, Trellum::Audio::StringFromCFString(value));
        break;
    case FrameKind::ReplayGain: {
        // Both spellings go; the value is written in the lower-case one.
        const std::string lower = TagMapping::LowerCaseID(row);
        // Matching is case-sensitive, so each spelling needs its own pass. Without the first, a
        // frame in the table's spelling would survive next to the new one and could be read in its
        // place.
        RemoveUserTextFrames(tag, row.id);
        RemoveUserTextFrames(tag, lower);
        if (CFNumberRef value = metadata.GetNumberValue(row.key))
            AddUserTextFrame(tag, lower, TagMapping::FormatDouble(value, row.format));
        break;
    }
    }
}

}  // namespace

bool SetID3v2TagFromMetadata(const Metadata& metadata, TagLib::ID3v2::Tag* tag, bool setAlbumArt) {
    if (!tag) return false;

    // This must come before the loop, since the tag's generic setters take their encoding from the
    // factory. The factory is a process-wide singleton, so the setting outlasts this call and
    // affects other users of it.
    TagLib::ID3v2::FrameFactory::instance()->setDefaultTextEncoding(TagLib::String::UTF8);

    for (const auto& row : TagMapping::ID3v2Frames()) SetFrame(tag, metadata, row);

    // The gains are also written as relative volumes, which older readers take instead.
    tag->removeFrames("RVA2");
    // Only rows with a relativeVolume identification produce a frame. All RVA2 frames were removed
    // just before, so a gain missing from the metadata disappears here too.
    for (const auto& row : TagMapping::ID3v2Frames()) {
        CFNumberRef gain = row.relativeVolume ? metadata.GetNumberValue(row.key) : nullptr;
        if (!gain) continue;
        float value = 0;
        // The result is not checked because a double such as -7.53 has no exact float; the nearest
        // value is still passed back. TagLib then stores steps of 1/512 dB, so -7.5 becomes -3840.
        CFNumberGetValue(gain, kCFNumberFloatType, &value);
        auto* frame = new TagLib::ID3v2::RelativeVolumeFrame();
        frame->setIdentification(row.relativeVolume);
        frame->setVolumeAdjustment(value, TagLib::ID3v2::RelativeVolumeFrame::MasterVolume);
        tag->addFrame(frame);
    }

    if (setAlbumArt) {
        // Without setAlbumArt the pictures already in the tag stay as they are.
        tag->removeFrames("APIC");
        for (const auto& picture : metadata.GetAttachedPictures()) {
            CFDataRef data = picture->GetData();
            const auto image = TagMapping::ProbePicture(data);
            if (!image) continue;  // not an image: dropped, as nothing could tell its type
            auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
            if (!image->mimeType.isEmpty()) frame->setMimeType(image->mimeType);
            frame->setPicture(TagLib::ByteVector(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                                 static_cast<unsigned>(CFDataGetLength(data))));
            frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture->GetType()));
            if (CFStringRef description = picture->GetDescription())
                frame->setDescription(Trellum::Audio::StringFromCFString(description));
            tag->addFrame(frame);
        }
    }
    return true;
}

}  // namespace Trellum::Audio
