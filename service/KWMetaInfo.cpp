#include "service/KWMetaInfo.h"

#include "Metadata/Core/ReadCancellation.h"
#include "platform/coreservices/CoreServices.h"
#include "platform/foundation/Bookmark.h"
#include "platform/xpc/LargeReplies.h"
#include "service/RequestWatchdog.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

using namespace kw::xpc;
using Trellum::Audio::Metadata;

constinit const CFStringRef KWAROMetainfoErrorDomain = CFSTR("KWAROMetainfoErrorDomain");

namespace {

// A service error whose user info holds only the localised description.
Object serviceError(CFIndex code, const std::string& description) {
    Object text =
        Object::adopt(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(description.data()),
                                              CFIndex(description.size()), kCFStringEncodingUTF8, false));
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {text.get()};
    return Object::adopt(
        CFErrorCreateWithUserInfoKeysAndValues(kCFAllocatorDefault, KWAROMetainfoErrorDomain, code, keys, values, 1));
}

std::string urlDescription(CFURLRef url) { return url ? kw::cf::ToUTF8(CFURLGetString(url)) : std::string(); }

}  // namespace

std::chrono::milliseconds KWMetaInfoReadDeadline() {
    static const std::chrono::milliseconds deadline = [] {
        const char* text = std::getenv("KWMETAINFO_READ_DEADLINE_MS");
        char* end = nullptr;
        long long ms = text && *text ? std::strtoll(text, &end, 10) : 0;
        if (ms <= 0 || *end || ms > 3600 * 1000) return std::chrono::milliseconds(kKWMetaInfoReadDeadline);
        return std::chrono::milliseconds(ms);
    }();
    return deadline;
}

int KWOpenReadableFile(const char* path) {
    // The final name is opened without following a link, so a link swapped in is refused
    // rather than followed; a link the user made is resolved first, and its target opened so.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path, kFlags);
    if (fd < 0 && errno == ELOOP) {
        char canonical[PATH_MAX];
        if (::realpath(path, canonical)) fd = ::open(canonical, kFlags);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

KWMetaInfo::~KWMetaInfo() = default;

void KWMetaInfo::invoke(const Method& method, Arguments& args, XPCReply reply) {
    const std::string& s = method.selector;
    auto ref = [&](size_t i) { return args[i].get(); };
    if (s == kw::metainfo::kFetchMetainfo) {
        int64_t options = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(ref(1)), kCFNumberSInt64Type, &options);
        std::function<void(CFErrorRef)> handler;
        if (reply) handler = [reply](CFErrorRef error) { reply({Object::retain(error)}); };
        fetchMetainfoForBookmark(static_cast<CFDataRef>(ref(0)), options, static_cast<CFStringRef>(ref(2)), handler);
    } else if (s == kw::metainfo::kFetchSupportedFormats) {
        std::function<void(CFArrayRef, CFArrayRef, CFArrayRef)> handler;
        if (reply)
            handler = [reply](CFArrayRef a, CFArrayRef b, CFArrayRef c) {
                reply({Object::retain(a), Object::retain(b), Object::retain(c)});
            };
        fetchSupportedFormatsWithComplitionHandler(handler);
    } else if (s == kw::metainfo::kSetBookmark) {
        setBookmark(static_cast<CFDataRef>(ref(0)));
    } else if (s == kw::metainfo::kSetForsedCodec) {
        setForsedCodec(static_cast<CFStringRef>(ref(0)));
    } else {
        for (const auto& request : kw::metainfo::kGroupRequests)
            if (s == request.selector) (this->*request.call)();
    }
}

void KWMetaInfo::fetchMetainfoForBookmark(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                          std::function<void(CFErrorRef)> complitionHandler) {
    _lastError = Object();
    setForsedCodec(forcedCodec);
    // A request for artwork (the values of megabytes) holds one of the few places for large
    // replies from before its read until its values have left: pictures are built only as fast
    // as readers take them, whatever the file (a few bytes of a compressed tag frame can make
    // a picture of megabytes).
    std::unique_ptr<kw::xpc::LargeReplyPlace> place;
    const Opened opened = open(bookmark, complitionHandler, (options & kKWMetaInfoOptionArtwork) ? &place : nullptr);
    // A read given up was answered by the watchdog, and this object may already serve the
    // next request on another thread: nothing more here.
    if (opened == Opened::givenUp) return;
    if (_lastError) {
        if (complitionHandler) complitionHandler(static_cast<CFErrorRef>(_lastError.get()));
        return;
    }
    // The groups go in option-bit order, as fetchAudioInfo, fetchMetaInfo and so on one after
    // the other would send them.
    if (!pushGroups(options & kKWMetaInfoOptionAll)) {
        // Not a success without the values the host asked for.
        Object error = serviceError(KWAROMetainfoErrorTooLarge,
                                    "A value is too large to send for file: " + urlDescription(_metadata->GetURL()));
        _metadata.reset();
        if (complitionHandler) complitionHandler(static_cast<CFErrorRef>(error.get()));
        return;
    }
    if (complitionHandler) complitionHandler(nullptr);
}

void KWMetaInfo::setForsedCodec(CFStringRef codec) { _forsedCodec = Object::retain(codec); }

void KWMetaInfo::setBookmark(CFDataRef bookmark) { open(bookmark, nullptr, nullptr); }

KWMetaInfo::Opened KWMetaInfo::open(CFDataRef bookmark, std::function<void(CFErrorRef)> answer,
                                    std::unique_ptr<kw::xpc::LargeReplyPlace>* place) {
    // Whatever happens, the previous file's object goes: a failed request never pushes
    // values of another file.
    _metadata.reset();
    Boolean stale = false;
    CFErrorRef resolveError = nullptr;
    Object url = Object::adopt(CFURLCreateByResolvingBookmarkData(
        kCFAllocatorDefault, bookmark,
        kCFURLBookmarkResolutionWithoutUIMask | kCFURLBookmarkResolutionWithoutMountingMask, nullptr, nullptr, &stale,
        &resolveError));
    if (!url) {
        _lastError = resolveError ? Object::adopt(resolveError)
                                  : serviceError(KWAROMetainfoErrorBookmark, "Error while resolving bookmark");
        return Opened::done;
    }
    if (resolveError) CFRelease(resolveError);
    auto cfURL = static_cast<CFURLRef>(url.get());
    auto description = [cfURL] { return urlDescription(cfURL); };  // for errors only
    UInt8 path[PATH_MAX];
    // The file is opened here, once; the library reads through this descriptor, so a file
    // swapped in after the check (a FIFO, say) is never opened.
    int fd = CFURLGetFileSystemRepresentation(cfURL, true, path, sizeof path)
                 ? KWOpenReadableFile(reinterpret_cast<const char*>(path))
                 : -1;
    if (fd < 0) {
        _lastError = serviceError(KWAROMetainfoErrorNotReadable, "File is not readable: " + description());
        return Opened::done;
    }
    // The codec is taken now: once the watch below starts, a read given up leaves this object to
    // the next request, which sets its own.
    const std::optional<std::string> codec =
        _forsedCodec ? std::optional(kw::cf::ToUTF8(static_cast<CFStringRef>(_forsedCodec.get()))) : std::nullopt;
    // The read runs here, on the connection's thread, watched: one still running at the
    // deadline is given up, the request answered with an error from the watchdog, and the
    // connection goes on without this thread (which, when the read returns, drops what it
    // made and touches nothing of this object, which may serve the next request by then).
    std::weak_ptr<kw::xpc::NSXPCConnection> connection = _xpcConnection;
    auto watched = RequestWatchdog::watch(
        std::chrono::steady_clock::now() + KWMetaInfoReadDeadline(), [connection, url, answer = std::move(answer)] {
            Object error =
                serviceError(KWAROMetainfoErrorTimedOut, "Reading metadata took too long for file: " +
                                                             urlDescription(static_cast<CFURLRef>(url.get())));
            auto reply = [answer, error] {
                if (answer) answer(static_cast<CFErrorRef>(error.get()));
            };
            auto live = connection.lock();
            if (!live || !live->continueWithoutRunningHandler(reply)) reply();
        });
    CFErrorRef error = nullptr;
    Metadata::unique_ptr metadata;
    // A place among the few where reads run, waited for within the deadline; once the read is
    // given up, the library reads nothing more for it, so it ends soon after.
    bool ready = true;
    if (place) {
        // Waited for until the watchdog gives the read up.
        *place = kw::xpc::LargeReplyPlace::take(std::chrono::steady_clock::time_point::max(),
                                                &RequestWatchdog::cancellation(*watched));
        ready = *place != nullptr;
    }
    if (ready && RequestWatchdog::enter(*watched)) {
        Trellum::Audio::ReadCancellationScope cancellable(RequestWatchdog::cancellation(*watched));
        // A picture too large to send is refused once its size is known, not built first.
        Trellum::Audio::PictureSizeLimitScope sendable(kw::metainfo::kMaxCoverArtBytes);
        // Through the descriptor: the URL only chooses the handler and names the file in errors.
        if (codec) {
            metadata = Metadata::CreateMetadataForFileDescriptorWithCodecName(fd, cfURL, codec->c_str(), &error);
        } else {
            metadata = Metadata::CreateMetadataForFileDescriptor(fd, cfURL, &error);
        }
        RequestWatchdog::leave();
    }
    ::close(fd);
    if (!RequestWatchdog::finish(*watched)) {
        if (error) CFRelease(error);
        return Opened::givenUp;
    }
    _metadata = std::move(metadata);
    if (!_metadata) {
        _lastError =
            error ? Object::adopt(error)
                  : serviceError(KWAROMetainfoErrorRead, "Error while reading metadata for file: " + description());
    } else if (error) {
        CFRelease(error);
    }
    return Opened::done;
}

bool KWMetaInfo::pushGroups(int64_t groups) {
    if (!_metadata) return true;
    auto connection = _xpcConnection.lock();
    if (!connection) return true;
    const Metadata& m = *_metadata;
    if (groups & kKWMetaInfoOptionArtwork) {
        auto picture = kw::metainfo::chosenFrontCover(m);
        if (picture &&
            (picture->GetLeftOutBytes() > 0 ||
             (picture->GetData() && CFDataGetLength(picture->GetData()) > CFIndex(kw::metainfo::kMaxCoverArtBytes))))
            return false;
    }
    auto proxy = connection->remoteObjectProxy();
    bool sent = true;
    kw::metainfo::forEachFetcherSetter([&](const char* selector, uint16_t, int64_t group, auto value) {
        if (!(groups & group)) return;
        auto v = value(m);
        if constexpr (std::is_same_v<decltype(v), std::optional<CFTypeRef>>) {
            if (v) sent &= proxy.send(selector, {Object::retain(*v)});
        } else {
            sent &= proxy.send(selector, {Object::retain(v)});
        }
    });
    return sent;
}

void KWMetaInfo::fetchAudioInfo() { pushGroups(kKWMetaInfoOptionAudioInfo); }
void KWMetaInfo::fetchMetaInfo() { pushGroups(kKWMetaInfoOptionTagInfo); }
void KWMetaInfo::fetchReplayGainInfo() { pushGroups(kKWMetaInfoOptionReplayGain); }
void KWMetaInfo::fetchAdditionalInfo() { pushGroups(kKWMetaInfoOptionAdditional); }
void KWMetaInfo::fetchArtworkInfo() { pushGroups(kKWMetaInfoOptionArtwork); }
void KWMetaInfo::fetchAllData() { pushGroups(kKWMetaInfoOptionAll); }

void KWMetaInfo::fetchSupportedFormatsWithComplitionHandler(
    std::function<void(CFArrayRef, CFArrayRef, CFArrayRef)> handler) {
    Object extensions = Object::adopt(Metadata::CreateSupportedFileExtensions());
    Object mimeTypes = Object::adopt(Metadata::CreateSupportedMIMETypes());
    CFMutableArrayRef identifiers = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    auto mimes = static_cast<CFArrayRef>(mimeTypes.get());
    for (CFIndex i = 0; mimes && i < CFArrayGetCount(mimes); ++i) {
        Object identifier = Object::adopt(UTTypeCreatePreferredIdentifierForTag(
            kUTTagClassMIMEType, static_cast<CFStringRef>(CFArrayGetValueAtIndex(mimes, i)), nullptr));
        if (identifier) CFArrayAppendValue(identifiers, identifier.get());
    }
    Object copy = Object::adopt(CFArrayCreateCopy(kCFAllocatorDefault, identifiers));
    CFRelease(identifiers);
    if (handler)
        handler(static_cast<CFArrayRef>(extensions.get()), static_cast<CFArrayRef>(mimeTypes.get()),
                static_cast<CFArrayRef>(copy.get()));
}
