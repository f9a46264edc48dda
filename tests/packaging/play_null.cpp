// A host outside the tree, built against the installed engine through pkg-config: plays one file on
// "Null Output" and exits 0 once the engine reports its end.
#include <engine/KWBass.h>
#include <engine/KWDeviceManager.h>
#include <platform/foundation/url.h>

struct Host : KWBassPlayDelegate {
    bool done = false;
    uint32_t implementedReports() const override { return SourcePlayingFinished; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassSourcePlayingFinished(const Bass&, const Source&, const UserInfo&) override { done = true; }
};

int main(int argc, char** argv) {
    auto host = std::make_shared<Host>();
    auto bass = KWBass::initWithDelegate(host);
    bass->deviceManager()->setAudioDeviceOutputName("Null Output");
    kw_dispatch_main_drain(std::chrono::seconds(10), [&] { return bass->currentAudioDevice() != nullptr; });
    bass->play();
    bass->playURL(kw::URL::fileURLWithPath(argc > 1 ? argv[1] : ""), nullptr);
    return kw_dispatch_main_drain(std::chrono::seconds(60), [&] { return host->done; }) ? 0 : 1;
}
