#pragma once
// The parts every TagLib format handler shares: the path of the object's URL, the stream and
// file opened for one operation and closed before it returns, the error records, and the
// class-level extension and MIME-type lists.

#include "platform/corefoundation/CoreFoundation.h"

#include <taglib/tfile.h>
#include <taglib/tfilestream.h>

#include <initializer_list>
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
} // namespace TagLib

namespace Trellum::Audio {

class AttachedPicture;

namespace TagLibHandler {

/// The not-valid texts of one format.
struct FormatTexts {
    CFStringRef description; // "The file “%@” is not a valid … file."
    CFStringRef reason;      // "Not a … file"
};

/// The file-system path of `url`. A path that does not fit in PATH_MAX bytes gives an error
/// record (the open error of the operation, reason "File name too long"); a URL with no path
/// gives false and no record.
bool PathForURL(CFURLRef url, std::string &path, CFErrorRef *error, bool forWriting);

void SetOpenError(CFErrorRef *error, CFURLRef url, bool forWriting);
void SetNotValidError(CFErrorRef *error, CFURLRef url, const FormatTexts &texts);
void SetSaveError(CFErrorRef *error, CFURLRef url, const FormatTexts &texts);

/// A new immutable array of the strings (caller releases).
CFArrayRef CreateArray(std::initializer_list<CFStringRef> strings);

/// Whether `value` equals one of `strings` without regard to case; false for null.
bool ContainsIgnoringCase(std::initializer_list<CFStringRef> strings, CFStringRef value);

/// Drops pictures equal in type, description and bytes to an earlier one. Files that keep the
/// same picture in two tag families (MP3 with APE and ID3v2 covers, FLAC with ID3v2 pictures
/// and picture blocks) then read back as many pictures as were written, not twice as many.
void DropDuplicatePictures(std::vector<std::shared_ptr<AttachedPicture>> &pictures);

/// Whether the file is one of its format. TagLib 1.13 calls every MPEG, Monkey's Audio, WAVE,
/// AIFF, WavPack, True Audio and Musepack file valid, whatever it holds; those are asked for an
/// MPEG frame or their format's header too, so that a file of another kind is reported instead
/// of read as an empty one (or written to).
bool IsValid(TagLib::File &file);
bool IsValid(TagLib::MPEG::File &file);
bool IsValid(TagLib::APE::File &file);
bool IsValid(TagLib::RIFF::WAV::File &file);
bool IsValid(TagLib::RIFF::AIFF::File &file);
bool IsValid(TagLib::WavPack::File &file);
bool IsValid(TagLib::TrueAudio::File &file);
bool IsValid(TagLib::MPC::File &file);

/// Opens the stream read-only, constructs the file with `open(stream)` and, when it is valid,
/// runs `read(file)`. The file is destroyed before the stream.
template <class Open, class Read>
bool ReadFile(CFURLRef url, CFErrorRef *error, const FormatTexts &texts, Open open, Read read) {
    std::string path;
    if (!PathForURL(url, path, error, false))
        return false;
    TagLib::FileStream stream(path.c_str(), true);
    if (!stream.isOpen()) {
        SetOpenError(error, url, false);
        return false;
    }
    auto file = open(&stream);
    if (!IsValid(*file)) {
        SetNotValidError(error, url, texts);
        return false;
    }
    read(*file);
    return true;
}

/// Opens the stream read-write (a file that opens only read-only is the open-for-writing error),
/// constructs the file with `open(stream)`, runs `write(file)` and saves with `save(file)`.
template <class Open, class Write, class Save>
bool WriteFile(CFURLRef url, CFErrorRef *error, const FormatTexts &texts, Open open, Write write, Save save) {
    std::string path;
    if (!PathForURL(url, path, error, true))
        return false;
    TagLib::FileStream stream(path.c_str(), false);
    if (!stream.isOpen() || stream.readOnly()) {
        SetOpenError(error, url, true);
        return false;
    }
    auto file = open(&stream);
    if (!IsValid(*file)) {
        SetNotValidError(error, url, texts);
        return false;
    }
    write(*file);
    if (!save(*file)) {
        SetSaveError(error, url, texts);
        return false;
    }
    return true;
}

template <class Open, class Write>
bool WriteFile(CFURLRef url, CFErrorRef *error, const FormatTexts &texts, Open open, Write write) {
    return WriteFile(url, error, texts, open, write, [](auto &file) { return file.save(); });
}

} // namespace TagLibHandler
} // namespace Trellum::Audio
