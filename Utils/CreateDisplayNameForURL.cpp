/*
 * Chooses the text by URL scheme: a file URL is looked up with Launch Services, while another
 * scheme, or none, gives the URL string itself.
 */
#include "Utils/CreateDisplayNameForURL.h"

#include "Utils/CFWrapper.h"
#include "Utils/Logger.h"
#include "platform/coreservices/CoreServices.h"

namespace Trellum {

CFStringRef CreateDisplayNameForURL(CFURLRef url) {
    if (!url) return nullptr;
    CFWrapper<CFStringRef> scheme(CFURLCopyScheme(url));
    // CFURLGetString returns a borrowed string, so it is retained to give the caller a reference
    // to release, as the Copy calls do.
    if (!scheme || CFStringCompare(scheme, CFSTR("file"), kCFCompareCaseInsensitive) != kCFCompareEqualTo)
        return static_cast<CFStringRef>(CFRetain(CFURLGetString(url)));

    CFStringRef displayName = nullptr;
    const OSStatus status = LSCopyDisplayNameForURL(url, &displayName);
    if (status != 0) {
        Logger::Write(Logger::warning, "org.velmor.Vantrel",
                      [&](std::ostream& s) { s << "LSCopyDisplayNameForURL failed: " << status; });
        CFRelease(displayName);
        return CFURLCopyLastPathComponent(url);
    }
    return displayName;
}

}  // namespace Trellum
