// The format handlers, registered explicitly on first use of the registry and always in
// this order: Ogg files are offered to the Ogg Vorbis handler before the Ogg FLAC one.
// A handler is added here by the change that builds it, at its place in the table.

#include "Metadata/AudioMetadata.h"
#include "Metadata/MP4Metadata.h"

namespace Trellum::Audio {

void RegisterBuiltInHandlers() {
    // 1  WavPack               Metadata::RegisterSubclass<WavPack>(0);
    // 2  DSFMetadata           Metadata::RegisterSubclass<DSFMetadata>(0);
    // 3  MODMetadata           Metadata::RegisterSubclass<MODMetadata>(0);
    // 4  OggSpeexMetadata      Metadata::RegisterSubclass<OggSpeexMetadata>(0);
    // 5  TrueAudioMetadata     Metadata::RegisterSubclass<TrueAudioMetadata>(0);
    // 6  AIFFMetadata          Metadata::RegisterSubclass<AIFFMetadata>(0);
    // 7  Musepack              Metadata::RegisterSubclass<Musepack>(0);
    // 8  OggVorbisMetadata     Metadata::RegisterSubclass<OggVorbisMetadata>(0);
    // 9  FLACMetadata          Metadata::RegisterSubclass<FLACMetadata>(0);
    /* 10 */ Metadata::RegisterSubclass<MP4Metadata>(0);
    // 11 OggFLACMetadata       Metadata::RegisterSubclass<OggFLACMetadata>(0);
    // 12 WAVEMetadata          Metadata::RegisterSubclass<WAVEMetadata>(0);
    // 13 MP3Metadata           Metadata::RegisterSubclass<MP3Metadata>(0);
    // 14 MonkeysAudioMetadata  Metadata::RegisterSubclass<MonkeysAudioMetadata>(0);
    // 15 OggOpusMetadata       Metadata::RegisterSubclass<OggOpusMetadata>(0);
}

Metadata::unique_ptr CreateOggVorbisMetadata(CFURLRef url) {
    // return OggVorbisMetadata::CreateMetadata(url);  (once the Ogg Vorbis handler exists)
    (void)url;
    return nullptr;
}

}  // namespace Trellum::Audio
