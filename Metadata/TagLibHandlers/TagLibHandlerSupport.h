#pragma once
// The parts every TagLib format handler shares: the path of the object's URL, the stream and
// file opened for one operation and closed before it returns, and the error records.

#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/SafeWrite/SafeFileWrite.h"
#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tfile.h>
#include <taglib/tfilestream.h>

#include <memory>
#include <string>
#include <vector>

namespace TagLib {
namespace MPEG {
class File;
}
namespace APE {
class File;
}
namespace RIFF::WAV {
class File;
}
namespace RIFF::AIFF {
class File;
}
namespace WavPack {
class File;
}
namespace TrueAudio {
class File;
}
namespace MPC {
class File;
}
}  // namespace TagLib

namespace Trellum::Audio {

class AttachedPicture;

namespace TagLibHandler {

/// The not-valid texts of one format.
struct FormatTexts {
    CFStringRef description;  // "The file “%@” is not a valid … file."
    CFStringRef reason;       // "Not a … file"
};

/// The file-system path of `url`. A path that does not fit in PATH_MAX bytes gives an error
/// record (the open error of the operation, reason "File name too long"); a URL with no path
/// gives false and no record.
bool PathForURL(CFURLRef url, std::string& path, CFErrorRef* error, bool forWriting);

void SetOpenError(CFErrorRef* error, CFURLRef url, bool forWriting);
void SetNotValidError(CFErrorRef* error, CFURLRef url, const FormatTexts& texts);
void SetSaveError(CFErrorRef* error, CFURLRef url, const FormatTexts& texts);
/// A write that failed on the disk (no room, an I/O error, the file changed meanwhile): the
/// system's text for `errnum` as the reason.
void SetWriteError(CFErrorRef* error, CFURLRef url, int errnum);

/// A read-only stream on the file (DescriptorStream): through `descriptor` when that is not -1,
/// from its first byte whatever its offset, else the URL's path. Null, with the
/// open-for-reading record (or none for a URL without a path), when it cannot be opened.
std::unique_ptr<TagLib::IOStream> OpenReadStream(CFURLRef url, int descriptor, CFErrorRef* error);

/// Drops pictures equal in type, description and bytes to an earlier one. Files that keep the
/// same picture in two tag families (MP3 with APE and ID3v2 covers, FLAC with ID3v2 pictures
/// and picture blocks) then read back as many pictures as were written, not twice as many.
void DropDuplicatePictures(std::vector<std::shared_ptr<AttachedPicture>>& pictures);

/// Whether the file is one of its format. TagLib 1.13 calls every MPEG, Monkey's Audio, WAVE,
/// AIFF, WavPack, True Audio and Musepack file valid, whatever it holds; those are asked for an
/// MPEG frame or their format's header too, so that a file of another kind is reported instead
/// of read as an empty one (or written to).
bool IsValid(TagLib::File& file);
bool IsValid(TagLib::MPEG::File& file);
bool IsValid(TagLib::APE::File& file);
bool IsValid(TagLib::RIFF::WAV::File& file);
bool IsValid(TagLib::RIFF::AIFF::File& file);
bool IsValid(TagLib::WavPack::File& file);
bool IsValid(TagLib::TrueAudio::File& file);
bool IsValid(TagLib::MPC::File& file);

/// Opens the stream read-only (through `descriptor` when it is not -1), constructs the file
/// with `open(stream)` and, when it is valid, runs `read(file)`. The file is destroyed before
/// the stream.
/// `accept(file)` may refuse a file that TagLib calls valid.
template <class Open, class Read, class Accept>
bool ReadFile(CFURLRef url, int descriptor, CFErrorRef* error, const FormatTexts& texts, Open open, Read read,
              Accept accept) {
    auto stream = OpenReadStream(url, descriptor, error);
    if (!stream) return false;
    auto file = open(stream.get());
    if (!IsValid(*file) || !accept(*file)) {
        SetNotValidError(error, url, texts);
        return false;
    }
    read(*file);
    return true;
}

template <class Open, class Read>
bool ReadFile(CFURLRef url, int descriptor, CFErrorRef* error, const FormatTexts& texts, Open open, Read read) {
    return ReadFile(url, descriptor, error, texts, open, read, [](auto&) { return true; });
}

/// The handler a write belongs to: its create function and the tag family it keeps values in.
struct Writer {
    Metadata::unique_ptr (*create)(CFURLRef url);
    TagFamily family;
};

/// Writes safely (SafeFileWrite): on the image, constructs the file with `open(stream)`, runs
/// `write(file)` and saves with `save(file)`.
template <class Open, class Write, class Save>
bool WriteFile(const Metadata& metadata, Writer writer, CFErrorRef* error, const FormatTexts& texts, Open open,
               Write write, Save save) {
    const CFURLRef url = metadata.GetURL();
    const SafeFileWrite::Handler handler{writer.create, writer.family,
                                         [url, &texts](CFErrorRef* e) { SetSaveError(e, url, texts); }, nullptr};
    return SafeFileWrite::Write(
        metadata, handler,
        [&](TagLib::IOStream& image, CFErrorRef* e) {
            auto file = open(&image);
            if (!IsValid(*file)) {
                SetNotValidError(e, url, texts);
                return false;
            }
            write(*file);
            if (!save(*file)) {
                SetSaveError(e, url, texts);
                return false;
            }
            return true;
        },
        error);
}

template <class Open, class Write>
bool WriteFile(const Metadata& metadata, Writer writer, CFErrorRef* error, const FormatTexts& texts, Open open,
               Write write) {
    return WriteFile(metadata, writer, error, texts, open, write, [](auto& file) { return file.save(); });
}

}  // namespace TagLibHandler
}  // namespace Trellum::Audio
