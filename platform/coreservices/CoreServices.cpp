/*
 * Looks up file names for display and translates between type identifiers and their tags. The name
 * lookup touches the file system to confirm that the file exists before it takes the name from the
 * URL. Both tag lookups scan one constant table from the top, choose the MIME or extension list of
 * an entry by tag class, and hand back the table's own strings instead of building new ones.
 */
#include "platform/coreservices/CoreServices.h"

#include <sys/stat.h>

#include <string>

// Constant initialisation makes both keys usable from static initialisers elsewhere, whatever
// order those run in.
constinit const CFStringRef kUTTagClassMIMEType = CFSTR("public.mime-type");
constinit const CFStringRef kUTTagClassFilenameExtension = CFSTR("public.filename-extension");

namespace {

// Unfilled slots are null. The entries use at most three of the four, so a terminator remains; an
// empty list, like the extensions of org.xiph.ogg-vorbis, starts with null.
struct TypeEntry {
    CFStringRef uti;
    CFStringRef mimeTypes[4];  // the first is the preferred one; null-terminated
    CFStringRef extensions[4];
};

// Picture formats that tags carry, and the audio formats the metadata service reports.
constinit const TypeEntry kTypes[] = {
    {CFSTR("public.png"), {CFSTR("image/png")}, {CFSTR("png")}},
    {CFSTR("public.jpeg"),
     {CFSTR("image/jpeg"), CFSTR("image/jpg"), CFSTR("image/pjpeg")},
     {CFSTR("jpeg"), CFSTR("jpg"), CFSTR("jpe")}},
    {CFSTR("com.compuserve.gif"), {CFSTR("image/gif")}, {CFSTR("gif")}},
    {CFSTR("com.microsoft.bmp"), {CFSTR("image/bmp"), CFSTR("image/x-bmp"), CFSTR("image/x-ms-bmp")}, {CFSTR("bmp")}},
    {CFSTR("public.tiff"), {CFSTR("image/tiff")}, {CFSTR("tiff"), CFSTR("tif")}},
    {CFSTR("org.webmproject.webp"), {CFSTR("image/webp")}, {CFSTR("webp")}},
    {CFSTR("public.mp3"), {CFSTR("audio/mpeg"), CFSTR("audio/mp3")}, {CFSTR("mp3")}},
    {CFSTR("public.mpeg-4-audio"),
     {CFSTR("audio/mpeg-4"), CFSTR("audio/mp4"), CFSTR("audio/x-m4a")},
     {CFSTR("m4a"), CFSTR("mp4")}},
    {CFSTR("public.aiff-audio"), {CFSTR("audio/aiff"), CFSTR("audio/x-aiff")}, {CFSTR("aiff"), CFSTR("aif")}},
    {CFSTR("com.microsoft.waveform-audio"),
     {CFSTR("audio/wave"), CFSTR("audio/wav"), CFSTR("audio/x-wav")},
     {CFSTR("wav"), CFSTR("wave")}},
    {CFSTR("org.xiph.flac"), {CFSTR("audio/flac"), CFSTR("audio/x-flac")}, {CFSTR("flac")}},
    {CFSTR("org.xiph.ogg-vorbis"), {CFSTR("audio/ogg-vorbis"), CFSTR("audio/vorbis")}, {}},
    {CFSTR("org.xiph.ogg-audio"), {CFSTR("audio/ogg")}, {CFSTR("ogg"), CFSTR("oga")}},
    {CFSTR("org.xiph.opus"), {CFSTR("audio/opus")}, {CFSTR("opus")}},
    {CFSTR("org.xiph.speex"), {CFSTR("audio/speex"), CFSTR("audio/x-speex")}, {CFSTR("spx")}},
    {CFSTR("com.wavpack.wavpack"), {CFSTR("audio/wavpack"), CFSTR("audio/x-wavpack")}, {CFSTR("wv")}},
    {CFSTR("com.sony.dsf-audio"), {CFSTR("audio/dsf"), CFSTR("audio/x-dsf")}, {CFSTR("dsf")}},
    {CFSTR("public.musepack-audio"), {CFSTR("audio/musepack"), CFSTR("audio/x-musepack")}, {CFSTR("mpc")}},
    {CFSTR("public.true-audio"), {CFSTR("audio/x-tta"), CFSTR("audio/tta")}, {CFSTR("tta")}},
    {CFSTR("public.monkeys-audio"), {CFSTR("audio/monkeys-audio"), CFSTR("audio/x-ape")}, {CFSTR("ape")}},
    {CFSTR("public.impulse-tracker-module"), {CFSTR("audio/it")}, {CFSTR("it")}},
    {CFSTR("public.fasttracker-module"), {CFSTR("audio/xm")}, {CFSTR("xm")}},
    {CFSTR("public.screamtracker-module"), {CFSTR("audio/s3m")}, {CFSTR("s3m")}},
    {CFSTR("public.protracker-module"), {CFSTR("audio/mod"), CFSTR("audio/x-mod")}, {CFSTR("mod")}},
};

// Compares the class by content, so an equal string made elsewhere works too, but case counts
// here, unlike for tags. Null means an unknown class, which callers must test before indexing; an
// empty list is a non-null pointer to a null slot.
const CFStringRef* TagsOf(const TypeEntry& entry, CFStringRef tagClass) {
    if (CFEqual(tagClass, kUTTagClassMIMEType)) return entry.mimeTypes;
    if (CFEqual(tagClass, kUTTagClassFilenameExtension)) return entry.extensions;
    return nullptr;
}

}  // namespace

// The output is cleared before the URL is examined, so later failures leave null there.
OSStatus LSCopyDisplayNameForURL(CFURLRef inURL, CFStringRef* outDisplayName) {
    if (!outDisplayName) return kLSParamErr;
    *outDisplayName = nullptr;
    char path[4096];
    // Passing true resolves a relative URL against its base. A path that does not fit the buffer
    // with its terminator fails here as a parameter error, not as a missing file.
    if (!inURL || !CFURLGetFileSystemRepresentation(inURL, true, reinterpret_cast<UInt8*>(path), sizeof path))
        return kLSParamErr;
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as not found, as does any other stat
    // failure, such as a directory that may not be searched. Directories themselves pass.
    if (stat(path, &st) != 0) return kLSFileNotFoundErr;
    *outDisplayName = CFURLCopyLastPathComponent(inURL);
    return *outDisplayName ? kLSNoErr : kLSParamErr;
}

CFStringRef UTTypeCopyPreferredTagWithClass(CFStringRef inUTI, CFStringRef inTagClass) {
    if (!inUTI || !inTagClass) return nullptr;
    for (const TypeEntry& entry : kTypes) {
        if (CFStringCompare(entry.uti, inUTI, kCFCompareCaseInsensitive) != kCFCompareEqualTo) continue;
        const CFStringRef* tags = TagsOf(entry, inTagClass);
        // The first matching identifier settles the answer: "PUBLIC.JPEG" with the extension class
        // gives "jpeg", and an entry with no tags of that class gives null without looking
        // further.
        return tags && tags[0] ? tags[0] : nullptr;
    }
    return nullptr;
}

// The third argument is ignored, so it does not narrow the result. If two entries shared a tag,
// the earlier one would win.
CFStringRef UTTypeCreatePreferredIdentifierForTag(CFStringRef inTagClass, CFStringRef inTag, CFStringRef) {
    if (!inTagClass || !inTag) return nullptr;
    for (const TypeEntry& entry : kTypes) {
        const CFStringRef* tags = TagsOf(entry, inTagClass);
        // The null test on tags skips unknown classes, and k < 4 bounds a list that fills every
        // slot. "JPG" matches the second extension of public.jpeg; ".jpg" matches nothing, since
        // the table holds extensions without the dot.
        for (int k = 0; tags && k < 4 && tags[k]; ++k)
            if (CFStringCompare(tags[k], inTag, kCFCompareCaseInsensitive) == kCFCompareEqualTo) return entry.uti;
    }
    return nullptr;
}
