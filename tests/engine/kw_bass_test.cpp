/*
 * Checks how an engine starts up, configures the BASS library, reports changes and goes away. Most
 * tests build an engine with KWBass::initWithDelegate and read the outcome from its accessors,
 * from captured log lines, from a recording delegate or from BASS itself. BASS settings and loaded
 * plug-ins belong to the process, so they outlast the engine that made them, and a test that
 * changes one can affect the next. The plug-in folder tests therefore prepare a folder and run
 * this same binary again as a child process, where the KWBassChild tests do the checking.
 */
#include "engine/KWBass.h"
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Nine names: the child tests count on this, expecting 9 plug-ins loaded from the build's folder
// and 8 when one is left out.
const char* const kPlugins[] = {"libbassflac.so", "libbass_ape.so", "libbassopus.so", "libbasswv.so", "libbass_mpc.so",
                                "libbass_tta.so", "libbass_spx.so", "libbass_gme.so", "libbass_av.so"};

// Records the state reports with the state seen at the moment of each.
class RecordingDelegate final : public KWBassPlayDelegate {
public:
    uint32_t implementedReports() const override { return PlaybackStateChanged; }
    void bassRequiresNextURLForUserInfo(const Bass&, const UserInfo&) override {}
    void bassPlaybackStateChanged(const Bass& bass) override {
        engines.push_back(bass.get());
        // A null engine is recorded as -1, so a report without one shows up as a failed comparison
        // of states instead of a crash.
        states.push_back(bass ? bass->bassState() : -1);
    }
    // Raw pointers, for comparing identity only. Owning references here would keep an engine alive
    // and defeat the release test, which expects the engine to be gone after one reset.
    std::vector<KWBass*> engines;
    std::vector<KWBassState> states;
};

class TestSource final : public KWBassSource {
public:
    // Wraps a stream handle the test already has; the reload test passes 0, a source with no
    // stream opened yet.
    TestSource(kw::URLRef url, uint32_t handle) : KWBassSource(std::move(url)) { setSourceHandle(handle); }
};

// Returns whole lines in the order they were logged, so a caller can check their number and order
// as well as their text.
std::vector<std::string> linesContaining(const kw::LogCapture& log, const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

TEST(KWBassStartup, EndsPausedWithOneStateReportAndEveryPluginLoaded) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // The capture has to exist before the engine does, or the start-up lines checked at the end
    // would be missed.
    kw::LogCapture log;
    auto engine = KWBass::initWithDelegate(delegate);
    ASSERT_TRUE(engine);
    // An ASSERT, because the next check indexes the first entry, which exists only if a report
    // came.
    ASSERT_EQ(delegate->states, std::vector<KWBassState>{KWBassStatePaused});
    EXPECT_EQ(delegate->engines[0], engine.get());
    EXPECT_EQ(engine->bassState(), KWBassStatePaused);
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_EQ(engine->volume(), 0.0f);
    EXPECT_FALSE(engine->currentAudioDevice());
    EXPECT_FALSE(engine->currentSource());
    EXPECT_FALSE(engine->loadingTimer());
    EXPECT_FALSE(engine->reloadTimer());
    EXPECT_EQ(engine->audioBufferSize(), 0);
    ASSERT_TRUE(engine->deviceManager());
    EXPECT_EQ(engine->deviceManager()->delegate().get(), static_cast<KWDeviceManagerDelegate*>(engine.get()));
    EXPECT_EQ(engine->delegate(), delegate);

    // Plug-ins stay loaded for the life of the process: a second load of each says so.
    const std::string folder = KWBass::pluginFolder();
    EXPECT_TRUE(fs::exists(folder + "/libKWBass.so")) << folder;
    for (const char* name : kPlugins) {
        // A failed load returns 0, and the error code is that of the latest BASS call on this
        // thread, so it has to be read before any other call.
        EXPECT_EQ(BASS_PluginLoad((folder + "/" + name).c_str(), 0), 0u) << name;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY) << name;
    }
    // The two halves of the version word in decimal: 0x02041100 splits into 0x0204 = 516 and
    // 0x1100 = 4352.
    EXPECT_TRUE(log.contains("BASS version: 516.4352"));
    EXPECT_FALSE(log.contains("Incorrect BASS version loaded!"));
}

TEST(KWBassStartup, ExtendedLogNamesTheFiveOptionsInOrder) {
    // The switch from the environment, and from the user's defaults file.
    const fs::path file = fs::temp_directory_path() / ("kw-defaults-" + std::to_string(getpid()));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an engine reads it.
    std::ofstream(file) << "# test\nKWBASSExtendedLog = YES\n";
    struct Case {
        const char* variable;
        std::string value;
    } cases[] = {{"KWBASSExtendedLog", "YES"}, {"KW_DEFAULTS_FILE", file.string()}};
    std::shared_ptr<KWBass> engine;
    for (const auto& c : cases) {
        setenv(c.variable, c.value.c_str(), 1);
        kw::LogCapture log;
        // The new engine is built before the assignment lets go of the previous one, so in the
        // second round two engines exist for a moment.
        engine = KWBass::initWithDelegate(nullptr);
        // Unset before the checks, so that the next case depends on its own variable alone, even
        // if an assertion ends the test here.
        unsetenv(c.variable);
        ASSERT_TRUE(engine);
        EXPECT_THAT(linesContaining(log, "Setting BASS Configuration"),
                    ::testing::ElementsAre("Setting BASS Configuration: 1 : 100", "Setting BASS Configuration: 24 : 2",
                                           "Setting BASS Configuration: 45 : 262144",
                                           "Setting BASS Configuration: 9 : 1", "Setting BASS Configuration: 7 : 0"))
            << c.variable;
    }
    fs::remove(file);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_UPDATEPERIOD), 100u);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_ASYNCFILE_BUFFER), 0x40000u);

    // This engine was started with the switch on, but by now the variable is unset and the file
    // removed; an option set now is expected to leave no line.
    kw::LogCapture quiet;
    engine->setConfigForOption(BASS_CONFIG_SRC, 1);
    EXPECT_TRUE(linesContaining(quiet, "Setting BASS Configuration").empty());
}

TEST(KWBassConfiguration, RejectedBufferSizeIsLoggedAndKept) {
    auto engine = KWBass::initWithDelegate(nullptr);
    int heard = 0;
    auto observation = engine->addObserver("audioBufferSize", [&](const kw::KeyValueChange&) { ++heard; });
    {
        kw::LogCapture log;
        // BASS refuses a buffer this short, yet the engine's property keeps the 1: after a refusal
        // the property and the library's setting differ.
        engine->setAudioBufferSize(1);
        EXPECT_TRUE(log.contains("Error configuring playback buffer!"));
        EXPECT_EQ(engine->audioBufferSize(), 1);
    }
    {
        kw::LogCapture log;
        engine->setAudioBufferSize(700);
        EXPECT_FALSE(log.contains("Error configuring playback buffer!"));
        EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_BUFFER), 700u);
    }
    // One notification for each of the two assignments, the refused one included.
    EXPECT_EQ(heard, 2);
    // The buffer length is a library-wide setting; without this, later tests in the process would
    // run with 700.
    BASS_SetConfig(BASS_CONFIG_BUFFER, 500);
}

TEST(KWBassConfiguration, PluginTexts) {
    auto engine = KWBass::initWithDelegate(nullptr);
    EXPECT_EQ(engine->infoAboutPlugin(0), std::nullopt);
    EXPECT_EQ(engine->infoAboutPlugin(0xFFFFFF), std::nullopt);

    const char* fixtures = getenv("KW_FIXTURES");
    ASSERT_TRUE(fixtures);
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));  // the no-output device: decoding only
    struct Case {
        const char* file;
        // The expected text for a file BASS decodes itself; null marks a file a plug-in decodes,
        // whose text is taken from the plug-in's own information.
        const char* plugin;
    } cases[] = {{"tone-44k-2ch.s16.wav", "libbass"}, {"tone-44k-2ch.flac", nullptr}};
    for (const auto& c : cases) {
        std::string path = std::string(fixtures) + "/" + c.file;
        HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_NE(stream, 0u) << path << " " << KWBassUtils::bassError();
        auto source = std::make_shared<TestSource>(kw::URL::fileURLWithPath(path), stream);
        BASS_CHANNELINFO info{};
        ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
        if (c.plugin) {
            EXPECT_EQ(engine->channelPluginString(source), c.plugin);
        } else {
            // Decoded by a plug-in: its first format's name, and its description.
            ASSERT_NE(info.plugin, 0u);
            const BASS_PLUGININFO* plugin = BASS_PluginGetInfo(info.plugin);
            EXPECT_EQ(engine->channelPluginString(source), plugin->formats[0].name);
            auto text = engine->infoAboutPlugin(info.plugin);
            ASSERT_TRUE(text);
            // Room enough: the fixed text is 30 characters and two 32-bit numbers in hex add at
            // most 16, so 46 and the terminator.
            char head[64];
            snprintf(head, sizeof head, "plugin version 0x%x ctype=%x name=", plugin->version,
                     plugin->formats[0].ctype);
            // Searching backwards from position 0 can match only at the very start, which makes
            // this a prefix test.
            EXPECT_EQ(text->rfind(head, 0), 0u) << *text;
            EXPECT_EQ(text->back(), ' ');
        }
        BASS_StreamFree(stream);
    }
    // Without a source the answer is the same as for a stream that needs no plug-in.
    EXPECT_EQ(engine->channelPluginString(nullptr), "libbass");
}

TEST(KWBassConfiguration, DescriptionsAndQueues) {
    auto engine = KWBass::initWithDelegate(nullptr);
    // The whole description has to match, not a part of it. The versions are printed without
    // padding, so 0x02041100 appears as 0x2041100.
    EXPECT_TRUE(std::regex_match(engine->description(),
                                 std::regex("<KWBass: 0x[0-9a-f]+> lib version: 0x2041100 bassFXversion: 0x2040c00")))
        << engine->description();
    EXPECT_TRUE(std::regex_match(engine->advancedDescription(),
                                 std::regex("<KWBass: 0x[0-9a-f]+>\nlib version: 0x2041100\nfx version: 0x2040c00")))
        << engine->advancedDescription();

    auto serial = engine->dispatchWorkerQueueSerial();
    EXPECT_EQ(serial, engine->dispatchWorkerQueueSerial());
    EXPECT_STREQ(dispatch_queue_get_label(serial), "com.tressow.kwbass.serial");
    EXPECT_EQ(engine->dispatchWorkerQueueConcurrent(), dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0));
}

TEST(KWBassObserving, ComputedKeysFollowWhatTheyDependOn) {
    auto engine = KWBass::initWithDelegate(nullptr);
    std::map<std::string, int> heard;
    std::vector<kw::KeyValueObservationRef> observations;
    // The key is captured by value because the loop variable changes; the pointer stays good since
    // it refers to a string literal.
    for (const char* key : {"timeLeft", "totalLength", "bassState"})
        observations.push_back(engine->addObserver(key, [&heard, key](const kw::KeyValueChange&) { ++heard[key]; }));
    struct Case {
        const char* changed;
        // Compared as a whole map, so a notification for a key not listed fails too: a change of
        // volume must reach none of the three observers.
        std::map<std::string, int> expected;
    } cases[] = {{"currentPosition", {{"timeLeft", 1}}}, {"currentSource", {{"totalLength", 1}}}, {"volume", {}}};
    for (const auto& c : cases) {
        heard.clear();
        // The pair announces a change without making one, which tests the dependencies between
        // keys apart from any setter. Each pair counts as one notification.
        engine->willChangeValueForKey(c.changed);
        engine->didChangeValueForKey(c.changed);
        EXPECT_EQ(heard, c.expected) << c.changed;
    }
    heard.clear();
    engine->pause();  // already paused: no change
    EXPECT_TRUE(heard.empty());
}

TEST(KWBassReload, RequestIsHandedToTheMainQueueAndIgnoredAfterRelease) {
    auto engine = KWBass::initWithDelegate(nullptr);
    auto userInfo = std::make_shared<kw::Object>();
    auto source = std::make_shared<TestSource>(kw::URL::URLWithString("http://radio.invalid/stream"), 0);
    source->setUserInfo(userInfo);

    // Posted from another thread, as a stalled stream does: nothing happens there.
    std::thread poster(
        [&] { kw::NotificationCenter::defaultCenter().postNotification("kwURLStreamTryToReload", source); });
    // Once joined, the post is over, so the empty user info below shows that the request was not
    // carried out on the posting thread. It waits until the main queue is drained.
    poster.join();
    EXPECT_FALSE(engine->lastRequestedTrackUserInfo());
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return engine->lastRequestedTrackUserInfo() != nullptr; }));
    EXPECT_EQ(engine->lastRequestedTrackUserInfo(), userInfo);

    // A notification whose hand-over is still queued when the engine goes, and one after that.
    std::weak_ptr<KWBass> weak = engine;
    kw::NotificationCenter::defaultCenter().postNotification("kwURLStreamTryToReload", source);
    // The main queue has not run since the post above, so the hand-over is still pending when this
    // reference goes.
    engine.reset();
    // Work the engine handed to another thread (the first request's source being opened) may
    // hold it until that work ends; nothing else keeps it.
    EXPECT_TRUE(kw_dispatch_main_drain(10s, [&] { return weak.expired(); }));
    kw::NotificationCenter::defaultCenter().postNotification("kwURLStreamTryToReload", source);
    kw_dispatch_main_drain(50ms);
    EXPECT_TRUE(weak.expired());
}

TEST(KWBassRelease, InvalidatesTimersAndLeavesNothingBehind) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto engine = KWBass::initWithDelegate(delegate);
    // Shared with the timer blocks, which run on another queue and may still hold the counter when
    // the test's own variables are gone.
    auto fired = std::make_shared<std::atomic<int>>(0);
    auto reload = GCDTimer::timerOnQueue(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    auto loading = GCDTimer::timerOnQueue(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    reload->scheduleBlock([fired] { ++*fired; }, 0.01, true);
    loading->scheduleBlock([fired] { ++*fired; }, 0.01, true);
    // The engine gets the timers while the test keeps its own references, so their validity can
    // still be asked after the engine is gone.
    engine->setReloadTimer(reload);
    engine->setLoadingTimer(loading);
    std::weak_ptr<KWBass> weak = engine;
    engine.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(reload->isValid());
    EXPECT_FALSE(loading->isValid());
    int count = *fired;
    // Six periods of the 0.01 s timers: one still running would have raised the count by now.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(*fired, count);
    EXPECT_EQ(delegate->states.size(), 1u);  // release reports no state change
}

// Start-up of an engine library that lives in a folder of its own: run in a child process whose
// loader finds libKWBass.so in `folder` before the build's copy.
void runChild(const fs::path& folder, const char* test) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
        setenv("KW_ENGINE_CHILD_FOLDER", folder.c_str(), 1);
        std::string filter = std::string("--gtest_filter=KWBassChild.") + test;
        // The loader reads its search path when a program starts, so setting the variable is not
        // enough; the binary has to be executed afresh.
        execl("/proc/self/exe", "kw_bass_test", filter.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec failed. It leaves without running the parent's exit handlers in
        // the copy, and the non-zero status fails the check below.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has not exited normally and counts as failed, like one with a
    // non-zero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test << " failed in its own process";
}

// The process id keeps simultaneous runs apart, and anything left under the same name is removed
// first. The caller removes the folder afterwards.
fs::path scratchFolder(const char* name) {
    auto dir = fs::temp_directory_path() / (std::string("kw-engine-") + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(KWBassPlugins, MissingPluginIsLoggedOnceAndTheOthersLoad) {
    const fs::path build = KWBass::pluginFolder();
    auto dir = scratchFolder("missing");
    // A real copy, since a link would lead back to the build's folder, as the next test shows. The
    // plug-ins can be links because they are looked up by their path in this folder.
    fs::copy_file(build / "libKWBass.so", dir / "libKWBass.so");
    for (const char* name : kPlugins)
        if (std::string(name) != "libbassopus.so") fs::create_symlink(build / name, dir / name);
    runChild(dir, "MissingPlugin");
    fs::remove_all(dir);
}

TEST(KWBassPlugins, LinkedLibraryLoadsFromItsRealFolder) {
    auto dir = scratchFolder("linked");
    // The folder holds this link and no plug-ins, so the nine the child expects can come only from
    // where the link points.
    fs::create_symlink(fs::path(KWBass::pluginFolder()) / "libKWBass.so", dir / "libKWBass.so");
    runChild(dir, "LinkedLibrary");
    fs::remove_all(dir);
}

class KWBassChild : public ::testing::Test {
protected:
    void SetUp() override {
        // In an ordinary run of the whole binary the variable is absent and these tests are
        // skipped; runChild sets it.
        if (!getenv("KW_ENGINE_CHILD_FOLDER")) GTEST_SKIP() << "runs in a child process";
    }
};

TEST_F(KWBassChild, MissingPlugin) {
    ASSERT_EQ(KWBass::pluginFolder(), fs::canonical(getenv("KW_ENGINE_CHILD_FOLDER")).string());
    auto delegate = std::make_shared<RecordingDelegate>();
    kw::LogCapture log;
    auto engine = KWBass::initWithDelegate(delegate);
    EXPECT_THAT(linesContaining(log, "Couldn't load plugin"),
                ::testing::ElementsAre("Couldn't load plugin: libbassopus.so error code: BASS_ERROR_FILEOPEN"));
    // Nine less the missing one: a failed load does not stop the ones after it, nor keep the
    // engine from ending up paused.
    EXPECT_EQ(engine->loadedPlugins().size(), 8u);
    EXPECT_EQ(engine->bassState(), KWBassStatePaused);
    EXPECT_EQ(delegate->states, std::vector<KWBassState>{KWBassStatePaused});
}

TEST_F(KWBassChild, LinkedLibrary) {
    EXPECT_NE(KWBass::pluginFolder(), fs::canonical(getenv("KW_ENGINE_CHILD_FOLDER")).string());
    kw::LogCapture log;
    auto engine = KWBass::initWithDelegate(nullptr);
    EXPECT_TRUE(linesContaining(log, "Couldn't load plugin").empty());
    EXPECT_EQ(engine->loadedPlugins().size(), 9u);
}

}  // namespace
