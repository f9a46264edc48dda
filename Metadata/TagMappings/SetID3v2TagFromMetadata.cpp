#include "Metadata/TagMappings/SetID3v2TagFromMetadata.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/Core/PictureImageInfo.h"
#include "Metadata/Core/TagLibStringUtilities.h"
#include "Metadata/TagMappings/TagMappingSupport.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/popularimeterframe.h>
#include <taglib/relativevolumeframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

namespace Trellum::Audio {

namespace {

using TagLib::ID3v2::TextIdentificationFrame;
using TagLib::ID3v2::UserTextIdentificationFrame;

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

}  // namespace

bool SetID3v2TagFromMetadata(const Metadata& metadata, TagLib::ID3v2::Tag* tag, bool setAlbumArt) {
    if (!tag) return false;

    TagLib::ID3v2::FrameFactory::instance()->setDefaultTextEncoding(TagLib::String::UTF8);

    tag->setAlbum(Trellum::Audio::StringFromCFString(metadata.GetAlbumTitle()));
    tag->setArtist(Trellum::Audio::StringFromCFString(metadata.GetArtist()));
    SetTextFrame(tag, "TCOM", metadata.GetComposer());
    tag->setGenre(Trellum::Audio::StringFromCFString(metadata.GetGenre()));
    const int year = metadata.GetReleaseDate() ? CFStringGetIntValue(metadata.GetReleaseDate()) : 0;
    tag->setYear(year > 0 ? static_cast<unsigned>(year) : 0);
    tag->setComment(Trellum::Audio::StringFromCFString(metadata.GetComment()));
    SetTextFrame(tag, "TPE2", metadata.GetAlbumArtist());
    tag->setTitle(Trellum::Audio::StringFromCFString(metadata.GetTitle()));

    tag->removeFrames("TBPM");
    if (CFNumberRef bpm = metadata.GetBPM()) AddTextFrame(tag, "TBPM", TagMapping::NumberText(bpm));

    tag->removeFrames("POPM");
    if (CFNumberRef rating = metadata.GetRating()) {
        int value = 0;
        if (CFNumberGetValue(rating, kCFNumberIntType, &value)) {
            auto* frame = new TagLib::ID3v2::PopularimeterFrame();
            frame->setRating(value);
            tag->addFrame(frame);
        }
    }

    SetNumberAndTotalFrame(tag, "TRCK", metadata.GetTrackNumber(), metadata.GetTrackTotal());

    tag->removeFrames("TCMP");
    if (CFBooleanRef compilation = metadata.GetCompilation())
        AddTextFrame(tag, "TCMP", CFBooleanGetValue(compilation) ? "1" : "0");

    SetNumberAndTotalFrame(tag, "TPOS", metadata.GetDiscNumber(), metadata.GetDiscTotal());

    tag->removeFrames("USLT");
    if (CFStringRef lyrics = metadata.GetLyrics()) {
        auto* frame = new TagLib::ID3v2::UnsynchronizedLyricsFrame(TagLib::String::UTF8);
        frame->setText(Trellum::Audio::StringFromCFString(lyrics));
        tag->addFrame(frame);
    }

    SetTextFrame(tag, "TSRC", metadata.GetISRC());

    const struct {
        const char* description;
        CFStringRef value;
    } musicBrainz[] = {
        {"MusicBrainz Album Id", metadata.GetMusicBrainzReleaseID()},
        {"MusicBrainz Track Id", metadata.GetMusicBrainzRecordingID()},
    };
    for (const auto& m : musicBrainz) {
        RemoveUserTextFrames(tag, m.description);
        if (m.value) AddUserTextFrame(tag, m.description, Trellum::Audio::StringFromCFString(m.value));
    }

    SetTextFrame(tag, "TSOT", metadata.GetTitleSortOrder());
    SetTextFrame(tag, "TSOA", metadata.GetAlbumTitleSortOrder());
    SetTextFrame(tag, "TSOP", metadata.GetArtistSortOrder());
    SetTextFrame(tag, "TSO2", metadata.GetAlbumArtistSortOrder());
    SetTextFrame(tag, "TSOC", metadata.GetComposerSortOrder());
    SetTextFrame(tag, "TIT1", metadata.GetGrouping());

    const struct {
        const char *upper, *lower;
        CFNumberRef value;
        const char* format;
    } replayGain[] = {
        {"REPLAYGAIN_TRACK_GAIN", "replaygain_track_gain", metadata.GetReplayGainTrackGain(), "%+2.2f dB"},
        {"REPLAYGAIN_TRACK_PEAK", "replaygain_track_peak", metadata.GetReplayGainTrackPeak(), "%1.8f dB"},
        {"REPLAYGAIN_ALBUM_GAIN", "replaygain_album_gain", metadata.GetReplayGainAlbumGain(), "%+2.2f dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "replaygain_album_peak", metadata.GetReplayGainAlbumPeak(), "%1.8f dB"},
    };
    for (const auto& r : replayGain) {
        RemoveUserTextFrames(tag, r.upper);
        RemoveUserTextFrames(tag, r.lower);
    }
    for (const auto& r : replayGain)
        if (r.value) AddUserTextFrame(tag, r.lower, TagMapping::FormatDouble(r.value, r.format));

    tag->removeFrames("RVA2");
    const struct {
        const char* identification;
        CFNumberRef gain;
    } volumes[] = {{"track", metadata.GetReplayGainTrackGain()}, {"album", metadata.GetReplayGainAlbumGain()}};
    for (const auto& v : volumes) {
        if (!v.gain) continue;
        float gain = 0;
        CFNumberGetValue(v.gain, kCFNumberFloatType, &gain);
        auto* frame = new TagLib::ID3v2::RelativeVolumeFrame();
        frame->setIdentification(v.identification);
        frame->setVolumeAdjustment(gain, TagLib::ID3v2::RelativeVolumeFrame::MasterVolume);
        tag->addFrame(frame);
    }

    if (setAlbumArt) {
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
