// The format handlers, registered explicitly on first use of the registry and always in
// this order: Ogg files are offered to the Ogg Vorbis handler before the Ogg FLAC one.
// A handler is added here by the change that builds it, at its place in the table.

#include "Metadata/AIFFMetadata.h"
#include "Metadata/AudioMetadata.h"
#include "Metadata/DSFMetadata.h"
#include "Metadata/FLACMetadata.h"
#include "Metadata/MODMetadata.h"
#include "Metadata/MP3Metadata.h"
#include "Metadata/MP4Metadata.h"
#include "Metadata/MonkeysAudioMetadata.h"
#include "Metadata/MusepackMetadata.h"
#include "Metadata/OggFLACMetadata.h"
#include "Metadata/OggOpusMetadata.h"
#include "Metadata/OggSpeexMetadata.h"
#include "Metadata/OggVorbisMetadata.h"
#include "Metadata/TrueAudioMetadata.h"
#include "Metadata/WAVEMetadata.h"
#include "Metadata/WavPackMetadata.h"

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
