#include "Metadata/MP4Metadata/MP4Metadata.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Metadata/MP4File/MP4File.h"
#include "Metadata/MP4File/MP4Log.h"
#include "Metadata/MP4File/MP4Tags.h"
#include "Metadata/SafeWrite/SafeFileWrite.h"
#include "Metadata/TagLibHandlers/TagLibHandlerSupport.h"
#include "Utils/CFErrorUtilities.h"
#include "Utils/Logger.h"

namespace Trellum::Audio {
namespace {

constexpr const char* kFacility = "org.velmor.Vantrel.AudioMetadata.MP4";
constexpr const char* kMean = "com.apple.iTunes";

// The free-form items, in the order they are read and written, with the replay-gain text
// formats and the buffer each is formatted into (terminator included; longer texts are cut).
struct FreeForm {
    const char* name;
    CFStringRef key;
    const char* format;  // null: a text item
    std::size_t bufferSize;
};

std::span<const FreeForm> FreeForms() {
    static const FreeForm forms[] = {
        {"MusicBrainz Album Id", Metadata::kMusicBrainzReleaseIDKey, nullptr, 0},
        {"MusicBrainz Track Id", Metadata::kMusicBrainzRecordingIDKey, nullptr, 0},
        {"replaygain_reference_loudness", Metadata::kReferenceLoudnessKey, "%2.1f dB", 8},
        {"replaygain_track_gain", Metadata::kTrackGainKey, "%+2.2f dB", 10},
        {"replaygain_track_peak", Metadata::kTrackPeakKey, "%1.8f", 12},
        {"replaygain_album_gain", Metadata::kAlbumGainKey, "%+2.2f dB", 10},
        {"replaygain_album_peak", Metadata::kAlbumPeakKey, "%1.8f", 12},
    };
    return forms;
}

// The tag record's text items and the key each fills: one row a key, read and written alike.
struct TextItem {
    std::optional<std::string> kw::mp4::Tags::*field;
    CFStringRef key;
};

std::span<const TextItem> TextItems() {
    using kw::mp4::Tags;
    // Built on first use: the keys are constants of another unit.
    static const TextItem items[] = {
        {&Tags::album, Metadata::kAlbumTitleKey},
        {&Tags::artist, Metadata::kArtistKey},
        {&Tags::albumArtist, Metadata::kAlbumArtistKey},
        {&Tags::genre, Metadata::kGenreKey},
        {&Tags::releaseDate, Metadata::kReleaseDateKey},
        {&Tags::composer, Metadata::kComposerKey},
        {&Tags::comments, Metadata::kCommentKey},
        {&Tags::name, Metadata::kTitleKey},
        {&Tags::lyrics, Metadata::kLyricsKey},
        {&Tags::sortName, Metadata::kTitleSortOrderKey},
        {&Tags::sortAlbum, Metadata::kAlbumTitleSortOrderKey},
        {&Tags::sortArtist, Metadata::kArtistSortOrderKey},
        {&Tags::sortAlbumArtist, Metadata::kAlbumArtistSortOrderKey},
        {&Tags::sortComposer, Metadata::kComposerSortOrderKey},
        {&Tags::grouping, Metadata::kGroupingKey},
    };
    return items;
}

// A record of the write path. It names the handler's write as the other handlers' records
// do, not the class template that implements it, so that the log reads the same whatever
// the handler is built from.
void LogWrite(Logger::levels level, const char* message, LogCallSite where = LogCallSite::current()) {
    if (Logger::currentLogLevel < level) return;
    Logger::Log(level, kFacility, message, "virtual bool Trellum::Audio::MP4Metadata::_WriteMetadata(CFErrorRef *)",
                where.file_name(), static_cast<int>(where.line()));
}

void SetError(CFErrorRef* error, CFIndex code, CFURLRef url) {
    if (!error) return;
    CFWrapper<CFStringRef> description(CFCopyLocalizedString(CFSTR("The file “%@” is not a valid MPEG-4 file."), ""));
    CFWrapper<CFStringRef> reason(CFCopyLocalizedString(CFSTR("Not an MPEG-4 file"), ""));
    CFWrapper<CFStringRef> suggestion(
        CFCopyLocalizedString(CFSTR("The file's extension may not match the file's type."), ""));
    *error = CreateErrorForURL(Metadata::ErrorDomain, code, description, url, reason, suggestion);
}

// Stores into the saved values only when the key holds nothing yet.
void AddNumber(CFMutableDictionaryRef dictionary, CFStringRef key, CFNumberType type, const void* value) {
    if (CFDictionaryContainsKey(dictionary, key)) return;
    CFWrapper<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, type, value));
    if (number) CFDictionarySetValue(dictionary, key, number);
}

void SetText(CFMutableDictionaryRef dictionary, CFStringRef key, const std::optional<std::string>& text) {
    if (!text) return;
    CFWrapper<CFStringRef> string(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text->data()),
                                static_cast<CFIndex>(text->size()), kCFStringEncodingUTF8, false));
    if (string) CFDictionarySetValue(dictionary, key, string);
}

void SetSInt16(CFMutableDictionaryRef dictionary, CFStringRef key, SInt16 value) {
    CFWrapper<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt16Type, &value));
    if (number) CFDictionarySetValue(dictionary, key, number);
}

// A platform string as NUL-terminated UTF-8, in a buffer of the size the conversion needs.
std::optional<std::string> UTF8(CFStringRef string) {
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    if (!CFStringGetCString(string, buffer.data(), size, kCFStringEncodingUTF8)) return std::nullopt;
    return std::string(buffer.data());
}

std::optional<kw::mp4::TagPair> NumberPair(CFNumberRef number, CFNumberRef total) {
    SInt16 n = 0, t = 0;
    if (number) CFNumberGetValue(number, kCFNumberSInt16Type, &n);
    if (total) CFNumberGetValue(total, kCFNumberSInt16Type, &t);
    return kw::mp4::TagPair{static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(t)};
}

// Our MPEG-4 layer prints its own diagnostics unless told otherwise; the library logs
// through its own logger only, so that output is off for the whole process, from before
// the first file is opened (this runs among the static initialisers; registration itself
// happens in the registry's table on its first use).
void DisableMP4v2Logging() { kw::mp4::SetLogLevel(kw::mp4::LogLevel::None); }
[[maybe_unused]] const bool kLayerLoggingDisabled = (DisableMP4v2Logging(), true);

}  // namespace

struct MP4Format {
    static constexpr CFStringRef kExtensions[] = {CFSTR("m4a"), CFSTR("mp4")};
    static constexpr CFStringRef kMIMETypes[] = {CFSTR("audio/mpeg-4")};
};

template <>
bool MP4Metadata::_ReadMetadata(CFErrorRef* error) {
    // The same path limit and records as every other handler; a file that opens but is not
    // one of ours is error 0.
    CFErrorRef openError = nullptr;
    auto stream = TagLibHandler::OpenReadStream(GetURL(), GetFileDescriptor(), error ? &openError : nullptr);
    if (!stream) {
        if (openError && error)
            *error = openError;
        else if (openError)
            CFRelease(openError);
        return false;
    }
    std::unique_ptr<kw::mp4::File> file = kw::mp4::File::Open(stream.get(), false);
    if (!file) {
        SetError(error, 0, GetURL());
        return false;
    }
    if (file->NumberOfTracks() == 0) {
        SetError(error, 1, GetURL());
        return false;
    }
    // Only the first track counts: a file whose first track is not sound is refused even
    // when a later one is.
    kw::mp4::TrackId track = file->FindTrackId(0);
    if (track == kw::mp4::kInvalidTrackId || file->TrackType(track).compare(0, 4, "soun") != 0) {
        SetError(error, 1, GetURL());
        return false;
    }

    CFMutableDictionaryRef values = metadata;
    const SInt64 frames = static_cast<SInt64>(file->TrackDuration(track));
    const std::uint32_t timeScale = file->TrackTimeScale(track);
    const int sampleRate = static_cast<int>(timeScale);
    const int channels = file->TrackAudioChannels(track);
    // A value that cannot be true (a count past the number type, a track that is not sound, a
    // zero time scale that would make the duration infinite) is not stored.
    if (frames >= 0) AddNumber(values, kTotalFramesKey, kCFNumberLongLongType, &frames);
    if (sampleRate > 0) AddNumber(values, kSampleRateKey, kCFNumberIntType, &sampleRate);
    if (sampleRate > 0 && frames >= 0) {
        const double duration = static_cast<double>(frames) / static_cast<double>(timeScale);
        AddNumber(values, kDurationKey, kCFNumberDoubleType, &duration);
    }
    if (channels > 0) AddNumber(values, kChannelsPerFrameKey, kCFNumberIntType, &channels);

    static constexpr const char* kStsd = "mdia.minf.stbl.stsd.";
    if (file->HaveTrackAtom(track, std::string(kStsd) + "alac")) {
        CFDictionarySetValue(values, kFormatNameKey, CFSTR("Apple Lossless"));
        const std::uint32_t perSecond = static_cast<std::uint32_t>(channels) * timeScale;
        auto config = file->TrackBytesProperty(track, std::string(kStsd) + "alac.alac.decoderConfig");
        if (config && config->size() > 27 && static_cast<SInt8>((*config)[9]) > 0) {
            const SInt8 bits = static_cast<SInt8>((*config)[9]);
            const double bitrate = static_cast<std::uint32_t>(perSecond * static_cast<std::uint8_t>(bits)) / 1000.0;
            AddNumber(values, kBitsPerChannelKey, kCFNumberSInt8Type, &bits);
            AddNumber(values, kBitrateKey, kCFNumberDoubleType, &bitrate);
        } else if (auto sampleSize = file->TrackIntegerProperty(track, std::string(kStsd) + "alac.sampleSize");
                   sampleSize && *sampleSize > 0) {
            const SInt64 bits = static_cast<SInt64>(*sampleSize);
            const double bitrate = static_cast<double>(std::uint64_t{perSecond} * *sampleSize) / 1000.0;
            AddNumber(values, kBitsPerChannelKey, kCFNumberSInt64Type, &bits);
            AddNumber(values, kBitrateKey, kCFNumberDoubleType, &bitrate);
        }
    }
    if (file->HaveTrackAtom(track, std::string(kStsd) + "mp4a")) {
        CFDictionarySetValue(values, kFormatNameKey, CFSTR("AAC"));
        const int bitrate = static_cast<int>(file->TrackBitRate(track) / 1000);
        AddNumber(values, kBitrateKey, kCFNumberIntType, &bitrate);
    }

    kw::mp4::Tags tags;
    tags.Fetch(*file);
    for (const TextItem& item : TextItems()) SetText(values, item.key, tags.*item.field);
    if (tags.track) {
        if (tags.track->index) SetSInt16(values, kTrackNumberKey, static_cast<SInt16>(tags.track->index));
        if (tags.track->total) SetSInt16(values, kTrackTotalKey, static_cast<SInt16>(tags.track->total));
    }
    if (tags.disk) {
        if (tags.disk->index) SetSInt16(values, kDiscNumberKey, static_cast<SInt16>(tags.disk->index));
        if (tags.disk->total) SetSInt16(values, kDiscTotalKey, static_cast<SInt16>(tags.disk->total));
    }
    if (tags.compilation)
        CFDictionarySetValue(values, kCompilationKey, *tags.compilation ? kCFBooleanTrue : kCFBooleanFalse);
    if (tags.tempo) SetSInt16(values, kBPMKey, static_cast<SInt16>(*tags.tempo));

    for (const kw::mp4::Artwork& art : tags.artwork) {
        pictures.push_back(AttachedPicture::FromBytes(art.data.data(), art.data.size(), AttachedPicture::Other));
    }

    for (const FreeForm& form : FreeForms()) {
        std::vector<kw::mp4::ItmfItem> items = file->ItemsByMeaning(kMean, form.name);
        if (items.empty() || items.front().dataList.empty() || CFDictionaryContainsKey(values, form.key)) continue;
        // The first value of the first item, read as UTF-8 whatever its stated type.
        const std::vector<std::uint8_t>& bytes = items.front().dataList.front().value;
        CFWrapper<CFStringRef> text(CFStringCreateWithBytes(
            kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()), kCFStringEncodingUTF8, false));
        if (!text) continue;
        if (!form.format) {
            CFDictionarySetValue(values, form.key, text);
            continue;
        }
        // Like "%f": leading white space skipped, a unit after the number ignored.
        std::string utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        float value;
        if (std::sscanf(utf8.c_str(), "%f", &value) == 1 && std::isfinite(value))
            AddNumber(values, form.key, kCFNumberFloat32Type, &value);
    }
    return true;
}

template <>
bool MP4Metadata::_WriteMetadata(CFErrorRef* error) {
    const CFURLRef url = GetURL();
    const auto setError = [url](CFErrorRef* e) { SetError(e, 2, url); };
    // The write itself, on the image of the file that the safe write hands over.
    const auto writeTags = [this](TagLib::IOStream& image, CFErrorRef* error) {
        std::unique_ptr<kw::mp4::File> file = kw::mp4::File::Open(&image, true);
        if (!file) {
            SetError(error, 2, GetURL());
            return false;
        }
        kw::mp4::Tags tags;
        tags.Fetch(*file);  // fields this handler does not touch keep their values

        // A text that cannot be converted ends the write before anything is stored.
        auto text = [](CFStringRef value, std::optional<std::string>& field) {
            if (!value) {
                field.reset();  // an absent value removes the field
                return true;
            }
            field = UTF8(value);
            return field.has_value();
        };
        for (const TextItem& item : TextItems()) {
            if (!text(GetStringValue(item.key), tags.*item.field)) {
                LogWrite(Logger::warning, "CFStringGetCString() failed");
                return false;
            }
        }
        tags.track = NumberPair(GetTrackNumber(), GetTrackTotal());
        tags.disk = NumberPair(GetDiscNumber(), GetDiscTotal());
        if (CFBooleanRef compilation = GetCompilation())
            tags.compilation = CFBooleanGetValue(compilation) ? 1 : 0;
        else
            tags.compilation.reset();
        if (CFNumberRef bpm = GetBPM()) {
            SInt16 tempo = 0;
            CFNumberGetValue(bpm, kCFNumberSInt16Type, &tempo);
            tags.tempo = static_cast<std::uint16_t>(tempo);
        } else {
            tags.tempo.reset();
        }
        tags.artwork.clear();
        for (const auto& picture : GetAttachedPictures()) {
            CFDataRef data = picture->GetData();
            if (!data) continue;
            const UInt8* bytes = CFDataGetBytePtr(data);
            tags.artwork.push_back(
                {kw::mp4::Bytes(bytes, bytes + CFDataGetLength(data)), kw::mp4::ArtworkType::Undefined});
        }
        tags.Store(*file);

        // A failure among the free-form items fails the whole write: nothing reaches the disk.
        for (const FreeForm& form : FreeForms()) {
            // The replacement is made before the old items go, so that a value that cannot be
            // made never costs the one in the file.
            std::optional<std::string> value;
            if (!form.format) {
                if (CFStringRef string = GetStringValue(form.key)) {
                    value = UTF8(string);
                    if (!value) {
                        LogWrite(Logger::warning, "CFStringGetCString() failed");
                        return false;
                    }
                }
            } else if (CFNumberRef number = GetNumberValue(form.key)) {
                float f = 0;
                if (!CFNumberGetValue(number, kCFNumberFloat32Type, &f))
                    LogWrite(Logger::info, "CFNumberGetValue returned an approximation");
                std::vector<char> buffer(form.bufferSize);
                std::snprintf(buffer.data(), buffer.size(), form.format, static_cast<double>(f));
                value = std::string(buffer.data());
            }
            for (const kw::mp4::ItmfItem& old : file->ItemsByMeaning(kMean, form.name)) file->RemoveItem(old);
            if (!value) continue;
            kw::mp4::ItmfItem item;
            item.mean = kMean;
            item.name = form.name;
            item.dataList.push_back({1, kw::mp4::Bytes(value->begin(), value->end())});
            if (!file->AddItem(item)) {
                LogWrite(Logger::warning, "MP4ItmfAddItem() failed");
                return false;
            }
        }
        if (!file->Close()) {
            SetError(error, 2, GetURL());
            return false;
        }
        return true;
    };
    return SafeFileWrite::Write(*this, {&MP4Metadata::CreateMetadata, TagFamily::MP4, setError, setError}, writeTags,
                                error);
}

template class FormatHandler<MP4Format>;

}  // namespace Trellum::Audio
