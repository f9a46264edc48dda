// A host outside the tree, built against the installed metadata library through pkg-config:
// prints a file's title.
#include <Metadata/Core/AudioMetadata.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(argv[1]),
                                                           CFIndex(std::strlen(argv[1])), false);
    auto metadata = Trellum::Audio::Metadata::CreateMetadataForURL(url);
    char title[256] = "";
    if (metadata && metadata->GetTitle())
        CFStringGetCString(metadata->GetTitle(), title, sizeof title, kCFStringEncodingUTF8);
    std::printf("%s\n", title);
    CFRelease(url);
    return metadata ? 0 : 1;
}
