// kwplay: a command-line host of the engine. Without options it starts the engine with a
// delegate that prints every report it receives ("report NAME args..."), prints what the engine
// says about itself and its plug-ins, and exits. The options are in one table below.
#include "engine/KWBass.h"
#include "tools/kwplay/overview.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string text(const kw::ObjectRef& object) { return object ? object->description() : "nil"; }
std::string text(const kw::URLRef& url) { return url ? url->absoluteString() : "nil"; }
const char* yesNo(bool value) { return value ? "YES" : "NO"; }

class PrintingDelegate final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return ~0u; }

    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo& userInfo) override
    {
        report("bass:requiresNextURLForUserInfo:", text(userInfo));
    }
    void bassSourcePlayingStarted(const Bass&, const Source& source, const UserInfo& userInfo) override
    {
        report("bass:sourcePlayingStarted:userInfo:", text(source ? source->url() : nullptr) + " " + text(userInfo));
    }
    void bassSourcePlayingFinished(const Bass&, const Source& source, const UserInfo& userInfo) override
    {
        report("bass:sourcePlayingFinished:userInfo:", text(source ? source->url() : nullptr) + " " + text(userInfo));
    }
    void bassPlaybackStateChanged(const Bass& bass) override
    {
        report("bassPlaybackStateChanged:", "bassState=" + std::to_string(bass ? bass->bassState() : -1));
    }
    void bassSourceStallStateChange(const Bass&, bool stalled) override
    {
        report("bass:sourceStallStateChange:", yesNo(stalled));
    }
    void bassUrl(const Bass&, const URL& url, bool valid, uint32_t error, const UserInfo& userInfo) override
    {
        report("bass:url:wasValidated:bassError:userInfo:",
               text(url) + " " + yesNo(valid) + " " + std::to_string(error) + " " + text(userInfo));
    }
    void bassUrl(const Bass&, const URL& url, uint64_t bitrate, const UserInfo& userInfo) override
    {
        report("bass:url:isReportingBitrate:userInfo:", text(url) + " " + std::to_string(bitrate) + " " + text(userInfo));
    }
    void bassUrl(const Bass&, const URL& url, double length, const UserInfo& userInfo) override
    {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.3f", length);
        report("bass:url:isReportingLength:userInfo:", text(url) + " " + seconds + " " + text(userInfo));
    }
    void bassIsEndlessStreamURL(const Bass&, const URL& url, const UserInfo& userInfo) override
    {
        report("bass:isEndlessStreamURL:userInfo:", text(url) + " " + text(userInfo));
    }
    void bassIsNetworkFileURL(const Bass&, const URL& url, const UserInfo& userInfo) override
    {
        report("bass:isNetworkFileURL:userInfo:", text(url) + " " + text(userInfo));
    }
    void bassStationNameFound(const Bass&, const std::string& name, const UserInfo& userInfo) override
    {
        report("bass:stationNameFound:userInfo:", name + " " + text(userInfo));
    }
    bool bassFailedTryToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override
    {
        report("bass:failedTryToReloadURL:bassError:userInfo:",
               text(url) + " " + std::to_string(error) + " " + text(userInfo));
        return false;
    }
    void bassGaveUpTryingToReloadURL(const Bass&, const URL& url, uint32_t error, const UserInfo& userInfo) override
    {
        report("bass:gaveUpTryingToReloadURL:bassError:userInfo:",
               text(url) + " " + std::to_string(error) + " " + text(userInfo));
    }
    void bassReportsHeadphoneJackDisconnection(const Bass&) override { report("bassReportsHeadphoneJackDisconnection:", ""); }
    void bassReportsDeviceLayoutChange(const Bass&) override { report("bassReportsDeviceLayoutChange:", ""); }

private:
    static void report(const char* name, const std::string& args)
    {
        std::printf("report %s%s%s\n", name, args.empty() ? "" : " ", args.c_str());
        std::fflush(stdout);
    }
};

// The options: each a name, its arguments as shown in the usage, and what it runs (with exactly
// that many arguments), answering the exit code.
struct Option {
    const char* name;
    const char* arguments;
    int count;
    const char* help;
    std::function<int(char** args)> run;
};
const Option kOptions[] = {
    {"--overview", "FILE", 1, "print the file's waveform overview as a row of level bars",
     [](char** args) { return kwplay::printOverview(args[0]); }},
    {"--overview-png", "FILE OUT.png", 2, "draw the file's waveform overview into a PNG picture",
     [](char** args) { return kwplay::writeOverviewPng(args[0], args[1]); }},
};

int usage() {
    std::fprintf(stderr, "usage: kwplay [OPTION ARGUMENTS...]\n");
    for (const Option& option : kOptions)
        std::fprintf(stderr, "  %s %s\n      %s\n", option.name, option.arguments, option.help);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (const Option& option : kOptions)
            if (std::strcmp(argv[1], option.name) == 0)
                return argc == 2 + option.count ? option.run(argv + 2) : usage();
        return usage();
    }

    auto delegate = std::make_shared<PrintingDelegate>();
    auto engine = KWBass::initWithDelegate(delegate);
    if (!engine) {
        std::fprintf(stderr, "kwplay: the engine did not start\n");
        return 1;
    }
    std::printf("description: %s\n", engine->description().c_str());
    std::printf("advancedDescription: %s\n", engine->advancedDescription().c_str());
    std::printf("plug-ins from %s:\n", KWBass::pluginFolder().c_str());
    for (uint32_t plugin : engine->loadedPlugins())
        std::printf("  %s\n", engine->infoAboutPlugin(plugin).value_or("(no information)").c_str());
    return 0;
}
