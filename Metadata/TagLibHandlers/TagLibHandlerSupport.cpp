/*
 * Holds the parts of reading and writing that need no descriptor: turning a URL into a path or
 * stream, checking that a file is of its format, building errors, and removing repeated pictures.
 * Several IsValid overloads add a look at the properties or the stream's bytes to TagLib's own
 * flag, and the header helpers they share rewind the file when done. The error setters all end in
 * SetError, which does nothing when the caller passes no error pointer.
 */
#include "Metadata/TagLibHandlers/TagLibHandlerSupport.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/Core/AudioMetadata.h"
#include "Metadata/SafeWrite/DescriptorStream.h"
#include "Utils/CFErrorUtilities.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

namespace Trellum::Audio::TagLibHandler {

namespace {

// Every text is looked up in the main bundle, the English text being key and default.
void SetError(CFErrorRef* error, CFURLRef url, CFStringRef description, CFStringRef reason, CFStringRef suggestion) {
    if (!error) return;
    CFStringRef d = CFCopyLocalizedString(description, "");
    CFStringRef r = CFCopyLocalizedString(reason, "");
    CFStringRef s = CFCopyLocalizedString(suggestion, "");
    *error = Trellum::CreateErrorForURL(Metadata::ErrorDomain, 2, d, url, r, s);
    for (CFStringRef text : {d, r, s})
        if (text) CFRelease(text);
}

// The texts are also lookup keys, so rewording one loses any translation filed under the old
// wording.
CFStringRef OpenDescription(bool forWriting) {
    return forWriting ? CFSTR("The file “%@” could not be opened for writing.")
                      : CFSTR("The file “%@” could not be opened for reading.");
}

constexpr auto kPermissionsSuggestion =
    CFSTR("The file may have been renamed, moved, deleted, or you may not have appropriate permissions.");
constexpr auto kExtensionSuggestion = CFSTR("The file's extension may not match the file's type.");

}  // namespace

bool PathForURL(CFURLRef url, std::string& path, CFErrorRef* error, bool forWriting) {
    std::vector<UInt8> buffer(PATH_MAX);
    if (CFURLGetFileSystemRepresentation(url, false, buffer.data(), static_cast<CFIndex>(buffer.size()))) {
        path.assign(reinterpret_cast<const char*>(buffer.data()));
        return true;
    }
    // Tell a path that is merely too long (which no system call could open) from a URL without
    // one, so that the caller learns why nothing happened.
    CFStringRef full = url ? CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle) : nullptr;
    // A null URL, or one without a path, returns false and leaves the error untouched.
    if (!full) return false;
    // The added 1 is for the terminating null: with a buffer of 1024, a path of 1023 bytes fits
    // and one of 1024 does not.
    const bool tooLong = kw::cf::ToUTF8(full).size() + 1 > buffer.size();
    CFRelease(full);
    if (tooLong) SetError(error, url, OpenDescription(forWriting), CFSTR("File name too long"), kPermissionsSuggestion);
    return false;
}

// The overload is chosen by the static type, so a call through a plain TagLib::File reference gets
// this basic check.
bool IsValid(TagLib::File& file) { return file.isValid(); }

// When the properties were read they tell at no cost; otherwise the stream is searched.
bool IsValid(TagLib::MPEG::File& file) {
    if (!file.isValid()) return false;
    if (const auto* properties = file.audioProperties()) return properties->sampleRate() > 0;
    return file.firstFrameOffset() >= 0;
}

bool IsValid(TagLib::APE::File& file) {
    if (!file.isValid()) return false;
    if (const auto* properties = file.audioProperties()) return properties->sampleRate() > 0;
    // The descriptor starts the stream, after an ID3v2 tag that some files carry.
    const long start = file.find("MAC ");
    // find gives -1 when there is no match, and a match at or beyond 1,048,576 bytes is refused as
    // too deep to be the start of the stream.
    return start >= 0 && start < 1024 * 1024;
}

namespace {

// The first bytes of the audio stream: at the start of the file, or after an ID3v2 tag there.
TagLib::ByteVector StreamStart(TagLib::File& file, unsigned int length) {
    file.seek(0);
    const TagLib::ByteVector header = file.readBlock(10);
    long offset = 0;
    if (header.size() == 10 && header.startsWith("ID3")) {
        const auto byte = [&](unsigned int i) {
            return static_cast<long>(static_cast<unsigned char>(header[i]) & 0x7F);
        };
        // The ID3v2 size holds seven bits in each of four bytes and excludes the 10-byte header.
        // Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the audio starts at 267, or at 277 with a
        // footer.
        offset = 10 + (byte(6) << 21 | byte(7) << 14 | byte(8) << 7 | byte(9));
        if (header[5] & 0x10)  // footer present
            offset += 10;
    }
    file.seek(offset);
    TagLib::ByteVector start = file.readBlock(length);
    file.seek(0);
    return start;
}

// A RIFF-style container: its chunk id, then a size, then its form type.
bool HasFormHeader(TagLib::File& file, const char* chunk, std::initializer_list<const char*> forms) {
    file.seek(0);
    const TagLib::ByteVector header = file.readBlock(12);
    file.seek(0);
    // The length test comes first, so a file shorter than 12 bytes fails here. The form type sits
    // at offset 8, after four bytes of id and four of size.
    if (header.size() < 12 || !header.startsWith(chunk)) return false;
    for (const char* form : forms)
        if (header.containsAt(form, 8)) return true;
    return false;
}

}  // namespace

bool IsValid(TagLib::RIFF::WAV::File& file) { return file.isValid() && HasFormHeader(file, "RIFF", {"WAVE"}); }

bool IsValid(TagLib::RIFF::AIFF::File& file) { return file.isValid() && HasFormHeader(file, "FORM", {"AIFF", "AIFC"}); }

bool IsValid(TagLib::WavPack::File& file) { return file.isValid() && StreamStart(file, 4) == "wvpk"; }

// Three bytes are read because the comparison is for equality; a fourth would make it fail.
bool IsValid(TagLib::TrueAudio::File& file) { return file.isValid() && StreamStart(file, 3) == "TTA"; }

bool IsValid(TagLib::MPC::File& file) {
    if (!file.isValid()) return false;
    const TagLib::ByteVector start = StreamStart(file, 4);
    // The first mark must match all four bytes, while the second leaves the fourth one free.
    return start == "MPCK" || start.startsWith("MP+");
}

void SetOpenError(CFErrorRef* error, CFURLRef url, bool forWriting) {
    SetError(error, url, OpenDescription(forWriting), CFSTR("Input/output error"), kPermissionsSuggestion);
}

void SetNotValidError(CFErrorRef* error, CFURLRef url, const FormatTexts& texts) {
    SetError(error, url, texts.description, texts.reason, kExtensionSuggestion);
}

void SetSaveError(CFErrorRef* error, CFURLRef url, const FormatTexts& texts) {
    SetError(error, url, texts.description, CFSTR("Unable to write metadata"), kExtensionSuggestion);
}

void SetWriteError(CFErrorRef* error, CFURLRef url, int errnum) {
    if (!error) return;
    CFWrapper<CFStringRef> system(
        CFStringCreateWithCString(kCFAllocatorDefault, std::strerror(errnum), kCFStringEncodingUTF8));
    // EBUSY gets its own text in place of the system's. The other texts are borrowed from
    // `system`, which must live until SetError returns.
    CFStringRef reason = errnum == EBUSY ? CFSTR("The file was changed while it was being written") : system.get();
    SetError(error, url, CFSTR("The file “%@” could not be written."), reason,
             errnum == ENOSPC || errnum == EDQUOT ? CFSTR("The disk may be full.") : kPermissionsSuggestion);
}

std::unique_ptr<TagLib::IOStream> OpenReadStream(CFURLRef url, int descriptor, CFErrorRef* error) {
    std::string path;
    // The path is worked out only when there is no descriptor; with one, it stays empty.
    if (descriptor < 0 && !PathForURL(url, path, error, false)) return nullptr;
    auto stream = std::make_unique<DescriptorStream>(descriptor, path);
    if (!stream->isOpen()) {
        SetOpenError(error, url, false);
        return nullptr;
    }
    return stream;
}

void DropDuplicatePictures(std::vector<std::shared_ptr<AttachedPicture>>& pictures) {
    // Two nulls count as equal, and CFEqual is reached only when both are non-null, as it
    // requires.
    auto same = [](CFTypeRef a, CFTypeRef b) { return a == b || (a && b && CFEqual(a, b)); };
    std::vector<std::shared_ptr<AttachedPicture>> kept;
    for (auto& picture : pictures) {
        bool duplicate = false;
        for (auto& k : kept)
            if (k->GetType() == picture->GetType() && same(k->GetDescription(), picture->GetDescription()) &&
                same(k->GetData(), picture->GetData()))
                duplicate = true;
        // The first of several equal pictures stays and the order is kept: A, B, A becomes A, B.
        // Pictures that differ only in type or description are both kept.
        if (!duplicate) kept.push_back(picture);
    }
    pictures.swap(kept);
}

}  // namespace Trellum::Audio::TagLibHandler
