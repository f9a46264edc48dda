#include "service/KWMetaInfoProtocol.h"

using namespace kwxpc;

std::shared_ptr<const NSXPCInterface> KWMetaInfoProtocolInterface() {
    static const auto interface = NSXPCInterface::interfaceWithProtocol(
        "KWMetaInfoProtocol",
        {
            {kwmeta::kFetchMetainfo, {kData | kNil, kNumber, kString | kNil}, true, {kError | kNil}},
            {kwmeta::kFetchSupportedFormats, {}, true, {kArray, kArray, kArray}},
            {"setBookmark:", {kData | kNil}},
            {"setForsedCodec:", {kString | kNil}},
            {"fetchAudioInfo", {}},
            {"fetchMetaInfo", {}},
            {"fetchReplayGainInfo", {}},
            {"fetchAdditionalInfo", {}},
            {"fetchArtworkInfo", {}},
            {"fetchAllData", {}},
        });
    return interface;
}

std::shared_ptr<const NSXPCInterface> KWMetaInfoFetcherProtocolInterface() {
    static const auto interface = [] {
        std::vector<Method> methods;
        methods.push_back({"setUrl:", {kURL | kNil}});
        methods.push_back({"setFormatName:", {kString | kNil}});
        for (size_t i = 2; i < kwmeta::kAudioSetters.size(); ++i) methods.push_back({kwmeta::kAudioSetters[i], {kNumber | kNil}});
        for (const char* s : kwmeta::kTagSetters) {
            std::string selector = s;
            uint16_t kinds = kString | kNil;
            if (selector == "setCompilation:") kinds = kBoolean | kNumber | kNil;
            else if (selector == "setTrackNumber:" || selector == "setTrackTotal:" || selector == "setDiscNumber:" ||
                     selector == "setDiscTotal:")
                kinds = kNumber | kNil;
            methods.push_back({selector, {kinds}});
        }
        for (const char* s : kwmeta::kReplayGainSetters) methods.push_back({s, {kNumber | kNil}});
        methods.push_back({kwmeta::kAdditionalSetter, {kDictionary | kNil}});
        methods.push_back({kwmeta::kArtworkSetter, {kData | kNil}});
        return NSXPCInterface::interfaceWithProtocol("KWMetaInfoFetcherProtocol", std::move(methods));
    }();
    return interface;
}
