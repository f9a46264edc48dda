// The format handlers, registered explicitly on first use of the registry and always in
// this order: Ogg files are offered to the Ogg Vorbis handler before the Ogg FLAC one.
// A handler is added here by the change that builds it, at its place in the table.

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/MP4Metadata/MP4Metadata.h"
#include "Metadata/TagLibHandlers/AIFFMetadata.h"
#include "Metadata/TagLibHandlers/DSFMetadata.h"
#include "Metadata/TagLibHandlers/FLACMetadata.h"
#include "Metadata/TagLibHandlers/MODMetadata.h"
#include "Metadata/TagLibHandlers/MP3Metadata.h"
#include "Metadata/TagLibHandlers/MonkeysAudioMetadata.h"
#include "Metadata/TagLibHandlers/MusepackMetadata.h"
#include "Metadata/TagLibHandlers/OggFLACMetadata.h"
#include "Metadata/TagLibHandlers/OggOpusMetadata.h"
#include "Metadata/TagLibHandlers/OggSpeexMetadata.h"
#include "Metadata/TagLibHandlers/OggVorbisMetadata.h"
#include "Metadata/TagLibHandlers/TrueAudioMetadata.h"
#include "Metadata/TagLibHandlers/WAVEMetadata.h"
#include "Metadata/TagLibHandlers/WavPackMetadata.h"

namespace Trellum::Audio {

void RegisterBuiltInHandlers() {
    Metadata::RegisterSubclass<WavPack>(0);
    Metadata::RegisterSubclass<DSFMetadata>(0);
    Metadata::RegisterSubclass<MODMetadata>(0);
    Metadata::RegisterSubclass<OggSpeexMetadata>(0);
    Metadata::RegisterSubclass<TrueAudioMetadata>(0);
    Metadata::RegisterSubclass<AIFFMetadata>(0);
    Metadata::RegisterSubclass<Musepack>(0);
    Metadata::RegisterSubclass<OggVorbisMetadata>(0);
    Metadata::RegisterSubclass<FLACMetadata>(0);
    Metadata::RegisterSubclass<MP4Metadata>(0);
    Metadata::RegisterSubclass<OggFLACMetadata>(0);
    Metadata::RegisterSubclass<WAVEMetadata>(0);
    Metadata::RegisterSubclass<MP3Metadata>(0);
    Metadata::RegisterSubclass<MonkeysAudioMetadata>(0);
    Metadata::RegisterSubclass<OggOpusMetadata>(0);
}

Metadata::unique_ptr CreateOggVorbisMetadata(CFURLRef url) { return OggVorbisMetadata::CreateMetadata(url); }

}  // namespace Trellum::Audio
