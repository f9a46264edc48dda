// The metadata library's write path followed by a read: a file that some handler reads gets
// new tags and a picture made from the input's own bytes, is written, and must read again.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tests/fuzz/metadata_fuzz_support.h"

namespace {

CFStringRef textFrom(const uint8_t* data, size_t size) {
    size = std::min<size_t>(size, 96);
    CFStringRef s = CFStringCreateWithBytes(kCFAllocatorDefault, data, CFIndex(size), kCFStringEncodingUTF8, false);
    return s ? s : CFStringCreateWithBytes(kCFAllocatorDefault, data, CFIndex(size), kCFStringEncodingISOLatin1, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const char* extension : kw::fuzz::kHandlerExtensions) {
        std::string path = kw::fuzz::scratchPath(extension);
        if (!kw::fuzz::writeScratch(path, data, size)) continue;
        auto metadata = kw::fuzz::readWithFactory(path);
        if (!metadata) {
            unlink(path.c_str());
            continue;
        }
        // Values from the tail of the input (its head is the file's header, much the same in
        // every input of a format).
        const uint8_t* tail = data + size - std::min<size_t>(size, 96);
        if (CFStringRef text = textFrom(tail, std::min<size_t>(size, 96))) {
            metadata->SetTitle(text);
            metadata->SetComment(text);
            metadata->SetGenre(text);
            CFRelease(text);
        }
        SInt32 number = size >= 4 ? SInt32(tail[0] | tail[1] << 8 | tail[2] << 16 | uint32_t(tail[3]) << 24) : SInt32(size);
        if (CFNumberRef n = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number)) {
            metadata->SetTrackNumber(n);
            metadata->SetBPM(n);
            CFRelease(n);
        }
        if (CFDataRef picture = CFDataCreate(kCFAllocatorDefault, data, CFIndex(std::min<size_t>(size, 512)))) {
            metadata->AttachPicture(std::make_shared<Trellum::Audio::AttachedPicture>(
                picture, Trellum::Audio::AttachedPicture::FrontCover, nullptr));
            CFRelease(picture);
        }
        CFErrorRef error = nullptr;
        metadata->WriteMetadata(&error);
        if (error) CFRelease(error);
        metadata.reset();
        // A file that read before must read after the write, whether the write took or not:
        // anything else is a file the user lost.
        if (!kw::fuzz::readWithFactory(path)) std::abort();
        unlink(path.c_str());
        return 0;
    }
    return 0;
}
