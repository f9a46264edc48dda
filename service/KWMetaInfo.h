// The object the service exports on each connection: opens one file given as bookmark data
// with the metadata library, pushes the requested values one setter at a time to the
// client's object, then answers the request. Used only from its connection's serial queue.
#pragma once

#include "Metadata/Core/AudioMetadata.h"
#include "platform/xpc/LargeReplies.h"
#include "platform/xpc/NSXPCConnection.h"
#include "service/KWMetaInfoProtocol.h"

#include <chrono>
#include <functional>
#include <memory>

// The service's error domain and codes.
extern const CFStringRef KWAROMetainfoErrorDomain;  // "KWAROMetainfoErrorDomain"
enum : CFIndex {
    KWAROMetainfoErrorBookmark = 1,     // "Error while resolving bookmark"
    KWAROMetainfoErrorRead = 2,         // "Error while reading metadata for file: %@"
    KWAROMetainfoErrorNotReadable = 3,  // "File is not readable: %@"
    KWAROMetainfoErrorTooLarge = 4,     // "A value is too large to send for file: %@"
    KWAROMetainfoErrorTimedOut = 5,     // "Reading metadata took too long for file: %@"
};

// How long a request may spend reading its file before it answers with KWAROMetainfoErrorTimedOut:
// 5 s, or the milliseconds in the service's KWMETAINFO_READ_DEADLINE_MS (for tests, which set
// the deadline they test instead of racing the machine's speed against it).
inline constexpr std::chrono::seconds kKWMetaInfoReadDeadline{5};
std::chrono::milliseconds KWMetaInfoReadDeadline();

class KWMetaInfo final : public KWMetaInfoProtocol, public kw::xpc::XPCExportedObject {
public:
    static std::shared_ptr<KWMetaInfo> make() { return std::make_shared<KWMetaInfo>(); }
    ~KWMetaInfo() override;

    void fetchMetainfoForBookmark(CFDataRef bookmark, int64_t options, CFStringRef forcedCodec,
                                  std::function<void(CFErrorRef)> complitionHandler) override;
    void fetchSupportedFormatsWithComplitionHandler(
        std::function<void(CFArrayRef, CFArrayRef, CFArrayRef)> handler) override;
    void setBookmark(CFDataRef bookmark) override;
    void setForsedCodec(CFStringRef codec) override;
    void fetchAudioInfo() override;
    void fetchMetaInfo() override;
    void fetchReplayGainInfo() override;
    void fetchAdditionalInfo() override;
    void fetchArtworkInfo() override;
    void fetchAllData() override;

    std::shared_ptr<kw::xpc::NSXPCConnection> xpcConnection() const { return _xpcConnection.lock(); }
    void setXpcConnection(const std::shared_ptr<kw::xpc::NSXPCConnection>& connection) { _xpcConnection = connection; }

    // Calls from the connection, already checked against KWMetaInfoProtocol.
    void invoke(const kw::xpc::Method& method, kw::xpc::Arguments& args, kw::xpc::XPCReply reply) override;

private:
    // Sends the setters of the groups (option bits) with the held object's values, in push
    // order, through the connection's proxy; nothing without an object or a connection.
    // False when a value could not be sent: a cover art over the limit is found before
    // anything goes out.
    bool pushGroups(int64_t groups);
    // setBookmark's work: resolves the bookmark, opens the file and reads it into _metadata,
    // or records the failure in _lastError. A read past its deadline is given up: `answer`
    // (may be empty) then gets the timeout error from the watchdog, and `givenUp` means this
    // thread must leave the object alone. With `place`, the file is read only once one of the
    // places for large replies is taken (into *place).
    enum class Opened { done, givenUp };
    Opened open(CFDataRef bookmark, std::function<void(CFErrorRef)> answer,
                std::unique_ptr<kw::xpc::LargeReplyPlace>* place);

    Trellum::Audio::Metadata::unique_ptr _metadata;
    kw::xpc::Object _forsedCodec;
    kw::xpc::Object _lastError;
    std::weak_ptr<kw::xpc::NSXPCConnection> _xpcConnection;
};

// A descriptor (close-on-exec) of the regular file at `path`, opened for reading without
// blocking (a FIFO cannot hang it) and without following a link in its final name, or -1. It
// really opens the file: a sandbox may refuse what the permission bits allow.
int KWOpenReadableFile(const char* path);
