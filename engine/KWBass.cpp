// KWBass: start-up and configuration, plug-ins, properties, descriptions and release.
#include "engine/KWBass.h"

#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace {

// Looked up beside the engine library, in this order.
constexpr const char* kPluginNames[] = {
    "/libbassflac.so", "/libbass_ape.so", "/libbassopus.so", "/libbasswv.so",  "/libbass_mpc.so",
    "/libbass_tta.so", "/libbass_spx.so", "/libbass_gme.so", "/libbass_av.so",
};

// One row per setting. A value the library refuses has its failure text logged, and start-up goes
// on with the next row.
struct StartupOption {
    uint32_t option;
    uint32_t value;
    const char* failure;
};
constexpr StartupOption kStartupOptions[] = {
    {BASS_CONFIG_UPDATEPERIOD, 100, "Error during update period configuration"},
    {BASS_CONFIG_UPDATETHREADS, 2, "Error during update threads count configuration"},
    {BASS_CONFIG_ASYNCFILE_BUFFER, 0x40000, "Error during setting async file buffer configuration"},
    {BASS_CONFIG_FLOATDSP, 1, "Error during float dsp configuration"},
    {BASS_CONFIG_CURVE_VOL, 0, "Error configuring volume curve setting"},
};

// A symbol of this library, for finding the file it was loaded from.
void engineLibraryAnchor() {}

// The path with symbolic links and relative parts resolved. realpath needs the file to exist and a
// buffer of PATH_MAX bytes; when it fails, the path comes back unchanged.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace

std::shared_ptr<KWBass> KWBass::initWithDelegate(const std::shared_ptr<KWBassPlayDelegate>& delegate) {
    // Construction and start are separate steps because start() hands out references made by
    // self(), which need a shared_ptr that already owns the engine. Calling start() from the
    // constructor would break that.
    std::shared_ptr<KWBass> engine(new KWBass());
    if (!engine->start(delegate)) return nullptr;
    return engine;
}

bool KWBass::start(const std::shared_ptr<KWBassPlayDelegate>& delegate) {
    delegate_ = delegate;
    shouldAutopauseOnAdvance_ = false;
    loadAllPlugins();
    basicConfiguration();
    deviceManager_ = KWDeviceManager::init();
    deviceManager_->setDelegate(self<KWBass>());
    observeReloadRequests();

    // The upper 16 bits identify the library's interface and must equal the header's: 0x02041100
    // gives 0x0204. The lower bits may differ. A mismatch is logged but does not stop the start.
    DWORD version = BASS_GetVersion();
    if ((version >> 16) != BASSVERSION) kw::logLine("Incorrect BASS version loaded!");
    // Start-up information, for the system log rather than the person at the terminal.
    kw::logFormatAt(kw::LogLevel::Info, "BASS version: %d.%d", int(version >> 16), int(version & 0xFFFF));

    pause();
    return true;
}

void KWBass::observeReloadRequests() {
    // The observer stays registered until the destructor removes it, so a strong reference in its
    // block would keep the engine alive and that destructor would not run.
    std::weak_ptr<KWBass> weakEngine = self<KWBass>();
    // The notification comes from the stalled stream's own callback thread. The request is
    // handed to the main queue, where every other request runs, and finds the engine gone there
    // when it was released meanwhile.
    reloadObserver_ = kw::NotificationCenter::defaultCenter().addObserver(
        kKWURLStreamTryToReloadNotification, nullptr, nullptr, [weakEngine](const kw::Notification& notification) {
            auto source = std::dynamic_pointer_cast<KWBassSource>(notification.object);
            if (!source || weakEngine.expired()) return;
            // Both values are read here on the posting thread, so the queued block itself holds no
            // reference to the source.
            kw::URLRef url = source->url();
            kw::ObjectRef userInfo = source->userInfo();
            kw::bass::onMainQueue<KWBass>(
                weakEngine, [url, userInfo](const std::shared_ptr<KWBass>& engine) { engine->playURL(url, userInfo); });
        });
}

KWBass::~KWBass() {
    kw::NotificationCenter::defaultCenter().removeObserver(reloadObserver_);
    kw::NotificationCenter::defaultCenter().removeObserver(layoutObserver_);
    for (auto* timer :
         {&loadingTimer_, &reloadTimer_, &playNextTimer_, &positionTimer_, &stallTimer_, &unstallTimer_}) {
        // Dropping the pointer would not be enough: an armed GCDTimer is kept alive by its own
        // handler and would still fire. Invalidating one that is not armed does nothing.
        if (*timer) (*timer)->invalidate();
    }
    // Exclusive use is process-wide state of the device model: given back here, or the device
    // stays taken from every other program until this process ends. Then the library is freed
    // on the engine's device.
    shutOffDevice();
}

// ---- properties ----------------------------------------------------------------------------

std::shared_ptr<GCDTimer> KWBass::loadingTimer() const {
    // Copying a shared_ptr while another thread assigns it is a data race, so reader and setter
    // take the same mutex.
    std::lock_guard lock(timersMutex_);
    return loadingTimer_;
}

// The change notices go out outside the lock, so an observer that calls loadingTimer() does not
// meet a mutex its own thread holds. The replaced timer is not invalidated: if still armed, it
// goes on to fire.
void KWBass::setLoadingTimer(std::shared_ptr<GCDTimer> timer) {
    willChangeValueForKey("loadingTimer");
    {
        std::lock_guard lock(timersMutex_);
        loadingTimer_ = std::move(timer);
    }
    didChangeValueForKey("loadingTimer");
}

std::shared_ptr<GCDTimer> KWBass::reloadTimer() const {
    std::lock_guard lock(timersMutex_);
    return reloadTimer_;
}

void KWBass::setReloadTimer(std::shared_ptr<GCDTimer> timer) {
    willChangeValueForKey("reloadTimer");
    {
        std::lock_guard lock(timersMutex_);
        reloadTimer_ = std::move(timer);
    }
    didChangeValueForKey("reloadTimer");
}

void KWBass::setAudioBufferSize(int32_t milliseconds) {
    // The property takes the new value before the library is asked. A refusal is only logged, so
    // the property tells what was requested.
    setValue("audioBufferSize", audioBufferSize_, milliseconds);
    if (!setConfigForOption(BASS_CONFIG_BUFFER, static_cast<uint32_t>(milliseconds)))
        kw::logLine("Error configuring playback buffer!");
}

// ---- configuration and plug-ins ------------------------------------------------------------

bool KWBass::setConfigForOption(uint32_t option, uint32_t value) {
    // The switch is read on each call and the line is written before the attempt, so refused
    // settings appear in the log too.
    if (kw::UserDefaults::standardUserDefaults().boolForKey("KWBASSExtendedLog"))
        kw::logFormat("Setting BASS Configuration: %d : %d", int(option), int(value));
    return BASS_SetConfig(option, value);
}

void KWBass::basicConfiguration() {
    for (const auto& o : kStartupOptions) {
        if (!setConfigForOption(o.option, o.value)) kw::logLine(o.failure);
    }
}

// Finds the folder from the address of a function in this library, so the working directory does
// not matter. Links are followed first: if /usr/lib/a.so points to /opt/kw/a.so, the answer is
// /opt/kw, without a trailing slash, which the plug-in names supply. Empty when the lookup fails.
std::string KWBass::pluginFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&engineLibraryAnchor), &info) || !info.dli_fname) return {};
    std::string library = resolved(info.dli_fname);
    return resolved(std::filesystem::path(library).parent_path().string());
}

void KWBass::loadAllPlugins() {
    const std::string folder = pluginFolder();
    for (const char* name : kPluginNames) loadPlugin(folder + name);
}

// A plug-in that does not load is logged and skipped. It leaves no gap in loadedPlugins_, so
// positions there need not match kPluginNames.
bool KWBass::loadPlugin(const std::string& path) {
    HPLUGIN plugin = BASS_PluginLoad(path.c_str(), 0);
    if (!plugin) {
        kw::logFormat("Couldn't load plugin: %s error code: %s",
                      std::filesystem::path(path).filename().string().c_str(), KWBassUtils::bassError().c_str());
        return false;
    }
    loadedPlugins_.push_back(plugin);
    return true;
}

std::optional<std::string> KWBass::infoAboutPlugin(uint32_t plugin) const {
    if (plugin == 0) return std::nullopt;
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(plugin);
    if (!info) return std::nullopt;
    // Only numbers pass through this small buffer; names and extensions, whose length is not
    // bounded, are appended to the string directly. One format might read "plugin version
    // 0x2041100 ctype=10900 name=FLAC exts=*.flac ".
    char buffer[64];
    snprintf(buffer, sizeof buffer, "plugin version 0x%x ", info->version);
    std::string text = buffer;
    for (DWORD i = 0; i < info->formatc; ++i) {
        const BASS_PLUGINFORM& f = info->formats[i];
        snprintf(buffer, sizeof buffer, "ctype=%x ", f.ctype);
        text += buffer;
        // Building a std::string from a null pointer is undefined, hence the placeholders.
        text += std::string("name=") + (f.name ? f.name : "(null)") + " exts=" + (f.exts ? f.exts : "(null)") + " ";
    }
    return text;
}

std::string KWBass::channelPluginString(const std::shared_ptr<KWBassSource>& source) const {
    // Zeroed, so that with no source, or a failed query, the plugin field stays 0 and the answer
    // is "libbass".
    BASS_CHANNELINFO channel{};
    if (source) BASS_ChannelGetInfo(source->sourceHandle(), &channel);
    const BASS_PLUGININFO* info = channel.plugin ? BASS_PluginGetInfo(channel.plugin) : nullptr;
    if (!info || info->formatc == 0 || !info->formats[0].name) return "libbass";
    // This is the plug-in's first format, not necessarily the channel's: a plug-in listing two
    // formats gives the same name for both.
    return info->formats[0].name;
}

// ---- descriptions and queues ---------------------------------------------------------------

std::string KWBass::description() const {
    char buffer[96];
    // Two versions of at most eight hex digits make 50 characters, well within the buffer.
    snprintf(buffer, sizeof buffer, " lib version: 0x%x bassFXversion: 0x%x", BASS_GetVersion(), BASS_FX_GetVersion());
    return kw::Object::description() + buffer;
}

std::string KWBass::advancedDescription() const {
    char buffer[96];
    snprintf(buffer, sizeof buffer, "\nlib version: 0x%x\nfx version: 0x%x", BASS_GetVersion(), BASS_FX_GetVersion());
    return kw::Object::description() + buffer;
}

dispatch_queue_t KWBass::dispatchWorkerQueueSerial() {
    // Without the lock, two first callers could each create a queue, and their blocks would no
    // longer run one after another.
    std::lock_guard lock(timersMutex_);
    if (!worker_queue_serial_)
        worker_queue_serial_ = dispatch_queue_create("com.tressow.kwbass.serial", DISPATCH_QUEUE_SERIAL);
    return worker_queue_serial_;
}

dispatch_queue_t KWBass::dispatchWorkerQueueConcurrent() {
    std::lock_guard lock(timersMutex_);
    // This queue is shared by the whole process, so blocks on it may overlap and a barrier does
    // not hold others back.
    if (!worker_queue_concurrent_)
        worker_queue_concurrent_ = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0);
    return worker_queue_concurrent_;
}

// ---- key-value observing -------------------------------------------------------------------

std::set<std::string> KWBass::keyPathsForValuesAffectingValueForKey(const std::string& key) const {
    auto paths = kw::Observable::keyPathsForValuesAffectingValueForKey(key);
    if (key == "timeLeft") paths.insert("currentPosition");
    // Two paths are needed: the first covers a change of source, the second a new length on the
    // same source.
    if (key == "totalLength") paths.insert({"currentSource", "currentSource.totalLength"});
    return paths;
}

std::shared_ptr<kw::Observable> KWBass::observableValueForKey(const std::string& key) const {
    if (key == "currentSource") return currentSource_;
    return kw::Observable::observableValueForKey(key);
}
