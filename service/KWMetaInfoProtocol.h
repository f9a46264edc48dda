// The two wire interfaces of the metadata service, shared by the service and its hosts:
// KWMetaInfoProtocol (exported by the service) and KWMetaInfoFetcherProtocol (exported by the
// client; the service only calls its setters). Selectors are spelled as hosts expect them.
#pragma once

#include "platform/xpc/Interface.h"

#include <array>
#include <cstdint>
#include <memory>

inline constexpr const char* kKWMetaInfoServiceName = "com.tressow.KWMetaInfo";

// Option bits of a request.
enum : int64_t {
    kKWMetaInfoOptionAudioInfo = 1,
    kKWMetaInfoOptionTagInfo = 2,
    kKWMetaInfoOptionReplayGain = 4,
    kKWMetaInfoOptionAdditional = 8,
    kKWMetaInfoOptionArtwork = 16,
};

namespace kwmeta {

inline constexpr const char* kFetchMetainfo = "fetchMetainfoForBookmark:withOptions:forcedCodec:complitionHandler:";
inline constexpr const char* kFetchSupportedFormats = "fetchSupportedFormatsWithComplitionHandler:";

// The 34 setters of KWMetaInfoFetcherProtocol, in push order within each group.
inline constexpr std::array<const char*, 9> kAudioSetters = {
    "setUrl:", "setFormatName:", "setTotalFrames:", "setChannelsPerFrame:", "setBitsPerChannel:",
    "setSampleRate:", "setDuration:", "setBitrate:", "setBPM:"};
inline constexpr std::array<const char*, 18> kTagSetters = {
    "setTitle:", "setAlbumTitle:", "setArtist:", "setAlbumArtist:", "setGenre:", "setComposer:",
    "setReleaseDate:", "setCompilation:", "setTrackNumber:", "setTrackTotal:", "setDiscNumber:", "setDiscTotal:",
    "setLyrics:", "setComment:", "setMCN:", "setISRC:", "setMusicBrainzAlbumID:", "setMusicBrainzTrackID:"};
inline constexpr std::array<const char*, 5> kReplayGainSetters = {
    "setReplayGainReferenceLoudness:", "setReplayGainTrackGain:", "setReplayGainTrackPeak:",
    "setReplayGainAlbumGain:", "setReplayGainAlbumPeak:"};
inline constexpr const char* kAdditionalSetter = "setAdditionalMetadata:";
inline constexpr const char* kArtworkSetter = "setFrontCoverArtData:";

}  // namespace kwmeta

std::shared_ptr<const kwxpc::NSXPCInterface> KWMetaInfoProtocolInterface();
std::shared_ptr<const kwxpc::NSXPCInterface> KWMetaInfoFetcherProtocolInterface();
