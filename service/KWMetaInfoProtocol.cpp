/*
 * Builds the descriptions of the two wire interfaces and lists the setters that a set of option
 * bits selects. The setter interface and the selector list both walk forEachFetcherSetter, so they
 * agree on names and order.
 */
#include "service/KWMetaInfoProtocol.h"

using namespace kw::xpc;

std::shared_ptr<const NSXPCInterface> KWMetaInfoProtocolInterface() {
    // Built on the first call and shared by later ones; initialization of a local static is
    // thread-safe.
    static const auto interface = [] {
        std::vector<Method> methods = {
            {kw::metainfo::kFetchMetainfo, {kData | kNil, kNumber, kString | kNil}, true, {kError | kNil}},
            {kw::metainfo::kFetchSupportedFormats, {}, true, {kArray, kArray, kArray}},
            {kw::metainfo::kSetBookmark, {kData | kNil}},
            {kw::metainfo::kSetForsedCodec, {kString | kNil}},
        };
        for (const auto& request : kw::metainfo::kGroupRequests) methods.push_back({request.selector, {}});
        return NSXPCInterface::interfaceWithProtocol("KWMetaInfoProtocol", std::move(methods));
    }();
    return interface;
}

std::shared_ptr<const NSXPCInterface> KWMetaInfoFetcherProtocolInterface() {
    static const auto interface = [] {
        std::vector<Method> methods;
        kw::metainfo::forEachFetcherSetter([&](const char* selector, uint16_t kinds, int64_t, auto) {
            // A setter that takes data may receive 134217728 + 1024 = 134218752 bytes, the others
            // 16777216 + 1024 = 16778240.
            uint32_t limit = (kinds & kData ? kw::metainfo::kMaxCoverArtBytes : kw::metainfo::kMaxValueBytes) +
                             kw::metainfo::kMessageOverhead;
            methods.push_back({selector, {kinds}, false, {}, limit});
        });
        return NSXPCInterface::interfaceWithProtocol("KWMetaInfoFetcherProtocol", std::move(methods));
    }();
    return interface;
}

std::vector<std::string> kw::metainfo::fetcherSelectors(int64_t options) {
    std::vector<std::string> out;
    forEachFetcherSetter([&](const char* selector, uint16_t, int64_t group, auto) {
        // Options 5 (1 + 4) give the nine audio setters, then the five replay-gain ones; 0 gives
        // an empty list.
        if (options & group) out.push_back(selector);
    });
    return out;
}
