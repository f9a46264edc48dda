// The two wire interfaces of the metadata service, shared by the service and its hosts:
// KWMetaInfoProtocol (exported by the service) and KWMetaInfoFetcherProtocol (exported by the
// client; the service only calls its setters). Selectors are spelled as hosts expect them.
#pragma once

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/xpc/NSXPCInterface.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kKWMetaInfoServiceName = "com.tressow.KWMetaInfo";

// Option bits of a request.
enum : int64_t {
    kKWMetaInfoOptionAudioInfo = 1,
    kKWMetaInfoOptionTagInfo = 2,
    kKWMetaInfoOptionReplayGain = 4,
    kKWMetaInfoOptionAdditional = 8,
    kKWMetaInfoOptionArtwork = 16,
    kKWMetaInfoOptionAll = 31,
};

// What the service does for its host, as the service implements it (KWMetaInfo) and hosts call
// it over a connection (the interface below).
class KWMetaInfoProtocol {
public:
    virtual ~KWMetaInfoProtocol() = default;
    // The handler (may be empty) gets the error, or null on success.
    virtual void fetchMetainfoForBookmark(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                          std::function<void(CFErrorRef)> complitionHandler) = 0;
    virtual void fetchSupportedFormatsWithComplitionHandler(
        std::function<void(CFArrayRef extensions, CFArrayRef mimeTypes, CFArrayRef identifiers)> handler) = 0;
    virtual void setBookmark(CFDataRef bookmark) = 0;
    virtual void setForsedCodec(CFStringRef codec) = 0;
    virtual void fetchAudioInfo() = 0;
    virtual void fetchMetaInfo() = 0;
    virtual void fetchReplayGainInfo() = 0;
    virtual void fetchAdditionalInfo() = 0;
    virtual void fetchArtworkInfo() = 0;
    virtual void fetchAllData() = 0;
};

namespace kw::metainfo {

// The largest values the service sends and its hosts accept: a front cover of up to 128 MiB,
// and up to 16 MiB for any other value (long lyrics, a tag's own fields with a picture of
// an older kind as text). Requests themselves are small.
inline constexpr uint32_t kMaxCoverArtBytes = 128u << 20;
inline constexpr uint32_t kMaxValueBytes = 16u << 20;
// What a message adds around its value: the selector and the value's own header.
inline constexpr uint32_t kMessageOverhead = 1024;

inline constexpr const char* kFetchMetainfo = "fetchMetainfoForBookmark:withOptions:forcedCodec:complitionHandler:";
inline constexpr const char* kFetchSupportedFormats = "fetchSupportedFormatsWithComplitionHandler:";
inline constexpr const char* kSetBookmark = "setBookmark:";
inline constexpr const char* kSetForsedCodec = "setForsedCodec:";

// The one-way requests that send one group of the held object's values (fetchAllData: all of
// them), with the method each calls: the interface declares them and the service's object
// dispatches them from this one list.
struct GroupRequest {
    const char* selector;
    void (KWMetaInfoProtocol::*call)();
};
inline constexpr GroupRequest kGroupRequests[] = {
    {"fetchAudioInfo", &KWMetaInfoProtocol::fetchAudioInfo},
    {"fetchMetaInfo", &KWMetaInfoProtocol::fetchMetaInfo},
    {"fetchReplayGainInfo", &KWMetaInfoProtocol::fetchReplayGainInfo},
    {"fetchAdditionalInfo", &KWMetaInfoProtocol::fetchAdditionalInfo},
    {"fetchArtworkInfo", &KWMetaInfoProtocol::fetchArtworkInfo},
    {"fetchAllData", &KWMetaInfoProtocol::fetchAllData},
};

// Replay-gain values as a host can apply them, else null (sent as nil): a gain within
// ±kMaxReplayGainDecibels (the widest range a tag stores as a number, ID3v2's RVA2), a finite
// reference loudness, a peak that is finite and not negative. What a tag's text claims beyond
// that (an overflowing "1e999 dB", a peak of -0.5) is no value, like a text that is no number.
inline constexpr double kMaxReplayGainDecibels = 64.0;
enum class ReplayGainValue { loudness, gain, peak };
inline CFTypeRef usableReplayGain(CFNumberRef number, ReplayGainValue kind) {
    double v = 0;
    if (!number || !CFNumberGetValue(number, kCFNumberDoubleType, &v) || !std::isfinite(v)) return nullptr;
    if (kind == ReplayGainValue::gain && std::fabs(v) > kMaxReplayGainDecibels) return nullptr;
    if (kind == ReplayGainValue::peak && v < 0) return nullptr;
    return number;
}

// The picture whose data a request sends as the front cover art: the first front cover, else
// the first picture of any type; null when the file has none.
template <class Metadata>
auto chosenFrontCover(const Metadata& m) {
    using Picture = typename decltype(m.GetAttachedPictures())::value_type::element_type;
    auto fronts = m.GetAttachedPicturesOfType(Picture::FrontCover);
    if (!fronts.empty()) return fronts.front();
    auto all = m.GetAttachedPictures();
    return all.empty() ? nullptr : all.front();
}

// The 34 setters of KWMetaInfoFetcherProtocol, one row each, in push order (the groups follow
// each other in option-bit order): `row(selector, kinds, group, value)`, where `kinds` are the
// value kinds the setter takes on the wire, `group` the option bit of the request group that
// sends it, and `value(m)` the value the service sends for the metadata object `m`: a borrowed
// value (null goes as nil) or, for the artwork, an optional one (nothing is sent without a
// picture). Hosts read only the first three; the getters are generic, so that only the
// service, which calls them, needs the metadata library.
template <class Row>
constexpr void forEachFetcherSetter(Row&& row) {
    using namespace kw::xpc;
    constexpr int64_t audio = kKWMetaInfoOptionAudioInfo, tags = kKWMetaInfoOptionTagInfo,
                      gain = kKWMetaInfoOptionReplayGain, additional = kKWMetaInfoOptionAdditional,
                      artwork = kKWMetaInfoOptionArtwork;
    constexpr uint16_t text = kString | kNil, number = kNumber | kNil;
    row("setUrl:", kURL | kNil, audio, [](const auto& m) { return CFTypeRef(m.GetURL()); });
    row("setFormatName:", text, audio, [](const auto& m) { return CFTypeRef(m.GetFormatName()); });
    row("setTotalFrames:", number, audio, [](const auto& m) { return CFTypeRef(m.GetTotalFrames()); });
    row("setChannelsPerFrame:", number, audio, [](const auto& m) { return CFTypeRef(m.GetChannelsPerFrame()); });
    row("setBitsPerChannel:", number, audio, [](const auto& m) { return CFTypeRef(m.GetBitsPerChannel()); });
    row("setSampleRate:", number, audio, [](const auto& m) { return CFTypeRef(m.GetSampleRate()); });
    row("setDuration:", number, audio, [](const auto& m) { return CFTypeRef(m.GetDuration()); });
    row("setBitrate:", number, audio, [](const auto& m) { return CFTypeRef(m.GetBitrate()); });
    row("setBPM:", number, audio, [](const auto& m) { return CFTypeRef(m.GetBPM()); });
    row("setTitle:", text, tags, [](const auto& m) { return CFTypeRef(m.GetTitle()); });
    row("setAlbumTitle:", text, tags, [](const auto& m) { return CFTypeRef(m.GetAlbumTitle()); });
    row("setArtist:", text, tags, [](const auto& m) { return CFTypeRef(m.GetArtist()); });
    row("setAlbumArtist:", text, tags, [](const auto& m) { return CFTypeRef(m.GetAlbumArtist()); });
    row("setGenre:", text, tags, [](const auto& m) { return CFTypeRef(m.GetGenre()); });
    row("setComposer:", text, tags, [](const auto& m) { return CFTypeRef(m.GetComposer()); });
    row("setReleaseDate:", text, tags, [](const auto& m) { return CFTypeRef(m.GetReleaseDate()); });
    // A boolean; hosts also take a number here, as their property is declared one.
    row("setCompilation:", kBoolean | number, tags, [](const auto& m) { return CFTypeRef(m.GetCompilation()); });
    row("setTrackNumber:", number, tags, [](const auto& m) { return CFTypeRef(m.GetTrackNumber()); });
    row("setTrackTotal:", number, tags, [](const auto& m) { return CFTypeRef(m.GetTrackTotal()); });
    row("setDiscNumber:", number, tags, [](const auto& m) { return CFTypeRef(m.GetDiscNumber()); });
    row("setDiscTotal:", number, tags, [](const auto& m) { return CFTypeRef(m.GetDiscTotal()); });
    row("setLyrics:", text, tags, [](const auto& m) { return CFTypeRef(m.GetLyrics()); });
    row("setComment:", text, tags, [](const auto& m) { return CFTypeRef(m.GetComment()); });
    row("setMCN:", text, tags, [](const auto& m) { return CFTypeRef(m.GetMCN()); });
    row("setISRC:", text, tags, [](const auto& m) { return CFTypeRef(m.GetISRC()); });
    // The MusicBrainz identifiers go under each other's names: hosts read them so.
    row("setMusicBrainzAlbumID:", text, tags, [](const auto& m) { return CFTypeRef(m.GetMusicBrainzRecordingID()); });
    row("setMusicBrainzTrackID:", text, tags, [](const auto& m) { return CFTypeRef(m.GetMusicBrainzReleaseID()); });
    using RG = ReplayGainValue;
    row("setReplayGainReferenceLoudness:", number, gain,
        [](const auto& m) { return usableReplayGain(m.GetReplayGainReferenceLoudness(), RG::loudness); });
    row("setReplayGainTrackGain:", number, gain,
        [](const auto& m) { return usableReplayGain(m.GetReplayGainTrackGain(), RG::gain); });
    row("setReplayGainTrackPeak:", number, gain,
        [](const auto& m) { return usableReplayGain(m.GetReplayGainTrackPeak(), RG::peak); });
    row("setReplayGainAlbumGain:", number, gain,
        [](const auto& m) { return usableReplayGain(m.GetReplayGainAlbumGain(), RG::gain); });
    row("setReplayGainAlbumPeak:", number, gain,
        [](const auto& m) { return usableReplayGain(m.GetReplayGainAlbumPeak(), RG::peak); });
    row("setAdditionalMetadata:", kDictionary | kNil, additional,
        [](const auto& m) { return CFTypeRef(m.GetAdditionalMetadata()); });
    row("setFrontCoverArtData:", kData | kNil, artwork, [](const auto& m) {
        auto picture = chosenFrontCover(m);
        return picture ? std::optional<CFTypeRef>(picture->GetData()) : std::nullopt;
    });
}

// The selectors of the groups in `options`, in push order.
std::vector<std::string> fetcherSelectors(int64_t options);

}  // namespace kw::metainfo

std::shared_ptr<const kw::xpc::NSXPCInterface> KWMetaInfoProtocolInterface();
std::shared_ptr<const kw::xpc::NSXPCInterface> KWMetaInfoFetcherProtocolInterface();
