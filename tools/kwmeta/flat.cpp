/*
 * Turns the setter calls recorded for one file into a single JSON object keyed by property name. A
 * fixed table maps each selector to its output key; flatten first writes null under the keys of
 * the groups asked for, then overwrites them with the values the calls carry. Values go through
 * the shared JSON conversion, except the cover, whose bytes are replaced by a description: type,
 * dimensions, size and hash. The help text for the keys is kept by hand beside the table.
 */
#include "tools/kwmeta/flat.h"

#include "platform/coreservices/CoreServices.h"
#include "platform/imageio/ImageIO.h"
#include "tools/kwmeta/Sha256.h"

#include <cstring>
#include <string>

namespace kw::kwmeta {

namespace {

// Each setter's property name. The two MusicBrainz identifiers are named for what they hold:
// the service sends each under the other's setter name.
struct Key {
    const char* selector;
    const char* name;
};
// The selector must match in full, trailing colon included, or the property is dropped from the
// output without an error. The names are the keys readers of the output see, so changing one
// changes the output format and must be matched in flatKeysHelp.
constexpr Key kKeys[] = {
    {"setUrl:", "url"},
    {"setFormatName:", "format"},
    {"setTotalFrames:", "total_frames"},
    {"setChannelsPerFrame:", "channels"},
    {"setBitsPerChannel:", "bits_per_sample"},
    {"setSampleRate:", "sample_rate_hz"},
    {"setDuration:", "duration_seconds"},
    {"setBitrate:", "bitrate_kbps"},
    {"setBPM:", "tempo_bpm"},
    {"setTitle:", "title"},
    {"setAlbumTitle:", "album"},
    {"setArtist:", "artist"},
    {"setAlbumArtist:", "album_artist"},
    {"setGenre:", "genre"},
    {"setComposer:", "composer"},
    {"setReleaseDate:", "release_date"},
    {"setCompilation:", "compilation"},
    {"setTrackNumber:", "track_number"},
    {"setTrackTotal:", "track_total"},
    {"setDiscNumber:", "disc_number"},
    {"setDiscTotal:", "disc_total"},
    {"setLyrics:", "lyrics"},
    {"setComment:", "comment"},
    {"setMCN:", "mcn"},
    {"setISRC:", "isrc"},
    {"setMusicBrainzAlbumID:", "musicbrainz_recording_id"},
    {"setMusicBrainzTrackID:", "musicbrainz_release_id"},
    {"setReplayGainReferenceLoudness:", "replay_gain_reference_loudness_db"},
    {"setReplayGainTrackGain:", "replay_gain_track_gain_db"},
    {"setReplayGainTrackPeak:", "replay_gain_track_peak"},
    {"setReplayGainAlbumGain:", "replay_gain_album_gain_db"},
    {"setReplayGainAlbumPeak:", "replay_gain_album_peak"},
    {"setAdditionalMetadata:", "additional"},
    {"setFrontCoverArtData:", "cover"},
};

// Scans the table from the top, so the first entry for a selector wins. Returns null for a
// selector the table lacks, which both loops in flatten take as "leave it out". The name returned
// is a string literal and never needs freeing.
const char* nameOf(const std::string& selector) {
    for (const Key& key : kKeys)
        if (selector == key.selector) return key.name;
    return nullptr;
}

json intProperty(CFDictionaryRef properties, CFStringRef key) {
    const auto number = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, key));
    // The null test must come first, since CFGetTypeID may not be given a null reference. A
    // missing or non-numeric property becomes JSON null, which keeps it distinct from a real 0.
    if (!number || CFGetTypeID(number) != CFNumberGetTypeID()) return nullptr;
    int64_t value = 0;
    CFNumberGetValue(number, kCFNumberSInt64Type, &value);
    return value;
}

// What the picture's own bytes say it is; type and MIME type are null for bytes that are not
// an image of a format the image reader knows.
json describeCover(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFDataGetTypeID()) return nullptr;
    const auto data = static_cast<CFDataRef>(value);
    // All six keys are set from the start, so the object has the same shape whatever the image
    // reader makes of the bytes. Size and hash need only the raw data: 10 bytes that are no image
    // still give size_bytes 10 and their hash.
    json cover = {{"type", nullptr},
                  {"mime_type", nullptr},
                  {"width_pixels", nullptr},
                  {"height_pixels", nullptr},
                  {"size_bytes", CFDataGetLength(data)},
                  {"sha256", sha256Hex(CFDataGetBytePtr(data), size_t(CFDataGetLength(data)))}};
    if (CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr)) {
        // The type is borrowed from the source, so it is not released here and must be used before
        // the source is. The MIME tag and the properties come from Copy functions and are released
        // by this code.
        if (CFStringRef type = CGImageSourceGetType(source)) {
            cover["type"] = kw::cf::ToUTF8(type);
            if (CFStringRef mime = UTTypeCopyPreferredTagWithClass(type, kUTTagClassMIMEType)) {
                cover["mime_type"] = kw::cf::ToUTF8(mime);
                CFRelease(mime);
            }
        }
        if (CFDictionaryRef properties = CGImageSourceCopyPropertiesAtIndex(source, 0, nullptr)) {
            cover["width_pixels"] = intProperty(properties, kCGImagePropertyPixelWidth);
            cover["height_pixels"] = intProperty(properties, kCGImagePropertyPixelHeight);
            CFRelease(properties);
        }
        CFRelease(source);
    }
    return cover;
}

}  // namespace

json flatten(const std::vector<KWMetaInfoCall>& calls, int64_t options) {
    json out = json::object();
    // Without this pass a property the file lacks would have no key at all. For example, when the
    // cover is asked for but no setFrontCoverArtData: call arrives, "cover" stays null.
    for (const std::string& selector : kw::metainfo::fetcherSelectors(options))
        if (const char* name = nameOf(selector)) out[name] = nullptr;
    // If a selector occurs twice, the later call replaces the earlier value.
    for (const KWMetaInfoCall& call : calls) {
        const char* name = nameOf(call.selector);
        if (!name) continue;
        // The cover is recognised by its output name, not its selector, so renaming that key in
        // the table means changing this test too; otherwise the picture would go through toJSON.
        out[name] = std::strcmp(name, "cover") == 0 ? describeCover(call.value.get()) : toJSON(call.value.get());
    }
    return out;
}

// This text is not built from the table, so a key added there has to be added here as well. It
// also describes "file" and "error", which flatten does not set.
const char* flatKeysHelp() {
    return R"(Keys of --flat (every key of the groups asked for is present; null when the file has none):
  file                        the FILE as given
  url                         the file's URL as the service read it                 (group 1)
  format                      format name ("FLAC", "MP3", ...)                      (group 1)
  total_frames                length in sample frames; for MP3, the number of MPEG
                              frames its Xing or Info header declares               (group 1)
  channels                    channels per frame                                    (group 1)
  bits_per_sample             bits per sample of a lossless or PCM format           (group 1)
  sample_rate_hz              sample rate, in Hz                                    (group 1)
  duration_seconds            length, in seconds                                    (group 1)
  bitrate_kbps                average bit rate, in kbit/s                           (group 1)
  tempo_bpm                   tempo, in beats per minute                            (group 1)
  title, album, artist, album_artist, genre, composer, release_date, lyrics,
  comment, mcn, isrc          text tags                                             (group 2)
  compilation                 true when the album is a compilation                  (group 2)
  track_number, track_total, disc_number, disc_total                                 (group 2)
  musicbrainz_recording_id, musicbrainz_release_id                                   (group 2)
  replay_gain_reference_loudness_db, replay_gain_track_gain_db,
  replay_gain_album_gain_db   replay gain, in dB                                    (group 4)
  replay_gain_track_peak, replay_gain_album_peak
                              peak sample, 1.0 being full scale                     (group 4)
  additional                  other tag fields, by the tag's own names              (group 8)
  cover                       the front cover (else the first picture):             (group 16)
                              {type, mime_type, width_pixels, height_pixels, size_bytes, sha256}
  error                       null, or {domain, code, userInfo} when the file was not read
)";
}

}  // namespace kw::kwmeta
