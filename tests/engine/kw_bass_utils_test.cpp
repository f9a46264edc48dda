/*
 * These tests pin down the helper functions of KWBassUtils: error texts and alerts, the animation
 * multiplier, channel arithmetic, character codes, the hardware model and the default output
 * device. Several helpers read from hooks that are global to the process, namely an alert
 * presenter, a modifier flags provider and a model file path. A test that replaces a hook sets it
 * again before it ends, because the next test runs in the same process and would otherwise see it.
 * Expected values sit mostly in small tables that a loop walks, with the failing row named in the
 * message.
 */
#include "engine/KWBassUtils.h"
#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

struct ErrorRow {
    uint32_t code;
    const char* name;
    const char* text;
};

// Every code the library names, byte for byte, with the generic forms around them.
const ErrorRow kErrorTable[] = {
    {0, "BASS_OK", "No Error"},
    {1, "BASS_ERROR_MEM", "Memory"},
    {2, "BASS_ERROR_FILEOPEN", "File Open"},
    {3, "BASS_ERROR_DRIVER", "Driver"},
    {4, "BASS_ERROR_BUFLOST", "Buffer Lost"},
    {5, "BASS_ERROR_HANDLE", "Handle"},
    {6, "BASS_ERROR_FORMAT", "Format"},
    {7, "BASS_ERROR_POSITION", "Position"},
    {8, "BASS_ERROR_INIT", "Iinitialization"},
    {9, "BASS_ERROR_START", "Start"},
    {10, "Error code: 10", "10 code"},
    {14, "BASS_ERROR_ALREADY", "Already"},
    {18, "BASS_ERROR_NOCHAN", "No Channel"},
    {19, "BASS_ERROR_ILLTYPE", "Illegal Type"},
    {20, "BASS_ERROR_ILLPARAM", "Illegal Parameters"},
    {21, "BASS_ERROR_NO3D", "No 3D"},
    {22, "BASS_ERROR_NOEAX", "No EAX"},
    {23, "BASS_ERROR_DEVICE", "Device"},
    {24, "BASS_ERROR_NOPLAY", "No Play"},
    {25, "BASS_ERROR_FREQ", "Frequency"},
    {26, "Error code: 26", "26 code"},
    {27, "BASS_ERROR_NOTFILE", "Not File"},
    {29, "BASS_ERROR_NOHW", "No Hardware"},
    {31, "BASS_ERROR_EMPTY", "Empty"},
    {32, "BASS_ERROR_NONET", "No Network"},
    {33, "BASS_ERROR_CREATE", "Create"},
    {34, "BASS_ERROR_NOFX", "No Effects"},
    {37, "BASS_ERROR_NOTAVAIL", "Not Available"},
    {38, "BASS_ERROR_DECODE", "Decode"},
    {39, "BASS_ERROR_DX", "DirectX"},
    {40, "BASS_ERROR_TIMEOUT", "Timeout"},
    {41, "BASS_ERROR_FILEFORM", "File Format"},
    {42, "BASS_ERROR_SPEAKER", "Speaker"},
    {43, "BASS_ERROR_VERSION", "Version"},
    {44, "BASS_ERROR_CODEC", "Codec"},
    {45, "BASS_ERROR_ENDED", "Codec"},
    {46, "BASS_ERROR_BUSY", "46 code"},
    {47, "Error code: 47", "47 code"},
    {4294967294u, "Error code: 4294967294", "4294967294 code"},
    {4294967295u, "BASS_ERROR_UNKNOWN", "Unknown"},
};

TEST(BassErrorTexts, TableByteForByte) {
    for (const auto& row : kErrorTable) {
        // EXPECT lets the loop go on after a mismatch, so the trace is what ties each failure to
        // its code.
        SCOPED_TRACE(row.code);
        EXPECT_EQ(NSStringFromBassError(row.code), row.name);
        EXPECT_EQ(NSStringHumanReadebleFromBassError(row.code), row.text);
    }
}

// Records alerts for the length of a test; the default presenter is back afterwards.
struct AlertRecorder {
    std::vector<std::pair<std::string, std::string>> alerts;
    AlertRecorder() {
        // The presenter holds a pointer to this recorder, so it must be removed before the
        // recorder dies; the destructor does that even when an ASSERT leaves the test early.
        KWBassUtils::setAlertPresenter(
            [this](const std::string& t, const std::string& m) { alerts.emplace_back(t, m); });
    }
    ~AlertRecorder() { KWBassUtils::setAlertPresenter(nullptr); }
};

TEST(KWBassUtils, ErrorCheckAlertsOnlyWhenAskedAndOnlyOnError) {
    AlertRecorder recorder;
    BASS_GetVersion();  // a successful call clears the thread's last error
    EXPECT_TRUE(KWBassUtils::checkBASSErrorWithAlert(true));
    // An explicit code is judged without asking the library: 5 is an error, so the result is
    // false, but the first argument keeps the alert away.
    EXPECT_FALSE(KWBassUtils::checkBASSErrorWithAlert(false, 5));
    EXPECT_TRUE(recorder.alerts.empty());
    // The alert text is the readable form plus " Error", so code 1 with "Memory" gives "Memory
    // Error".
    EXPECT_FALSE(KWBassUtils::checkBASSErrorWithAlert(true, 1));
    ASSERT_EQ(recorder.alerts.size(), 1u);
    EXPECT_EQ(recorder.alerts[0].first, "Error");
    EXPECT_EQ(recorder.alerts[0].second, "Memory Error");

    // Code 0 takes the library's own last error of this thread.
    EXPECT_EQ(BASS_ChannelIsActive(0xFFFFFF), 0u);
    // Reading the name leaves the last error in place, since the check on the next line still
    // finds the same handle error.
    EXPECT_EQ(KWBassUtils::bassError(), "BASS_ERROR_HANDLE");
    EXPECT_FALSE(KWBassUtils::checkBASSErrorWithAlert(true));
    ASSERT_EQ(recorder.alerts.size(), 2u);
    EXPECT_EQ(recorder.alerts[1].second, "Handle Error");
}

// No recorder is installed here, so the message takes the default route; the test relies on
// earlier tests having put that presenter back.
TEST(KWBassUtils, DefaultAlertGoesToTheLog) {
    kw::LogCapture log;
    EXPECT_FALSE(KWBassUtils::checkBASSErrorWithAlert(true, 8));
    EXPECT_TRUE(log.contains("Iinitialization Error"));
}

// The flag 0x20000 gives 5.0 alone or with the low bits 0xFF set, so those bits don't count.
// Adding 0x80000 to it brings the multiplier back to 1.0.
TEST(KWBassUtils, SlowMotionOnlyWithShiftAlone) {
    struct Case {
        uint64_t flags;
        double multiplier;
    } cases[] = {{0, 1.0}, {0x20000, 5.0}, {0x20000 | 0xFF, 5.0}, {0x20000 | 0x80000, 1.0}, {0x40000, 1.0}};
    EXPECT_EQ(TUIViewAnimationSlowMotionMultiplier(), 1.0);  // the default hook: no modifiers
    for (const auto& c : cases) {
        // The lambda refers to local test data, so the provider must be removed before the test
        // returns.
        KWBassUtils::setModifierFlagsProvider([&] { return c.flags; });
        EXPECT_EQ(TUIViewAnimationSlowMotionMultiplier(), c.multiplier) << std::hex << c.flags;
    }
    KWBassUtils::setModifierFlagsProvider(nullptr);
}

// The maximum is the larger channel rounded up to an even number: 3 and 2 give 4, 5 and 6 give 6,
// 0 and 0 stay 0. The order of the arguments matters for the other rule: left 1 with right 2 needs
// multichannel, left 2 with right 1 does not.
TEST(KWBassUtils, ChannelRules) {
    struct Case {
        uint64_t left, right;
        bool needs;
        uint64_t max;
    } cases[] = {{2, 1, false, 2}, {3, 3, false, 4}, {3, 2, true, 4},
                 {1, 2, true, 2},  {5, 6, true, 6},  {0, 0, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.right));
        EXPECT_EQ(KWBassUtils::needsMultiChannelWithLeft(c.left, c.right), c.needs);
        EXPECT_EQ(KWBassUtils::getMaxChannelWithLeft(c.left, c.right), c.max);
    }
}

// 0x61626364 is read as 64, 63, 62, 61, hence "dcba". A zero byte ends the text, so 0x61620064
// yields "d" and drops the two bytes above. Bytes that are not valid UTF-8, such as 0xFF, give no
// value at all, while 0 gives an empty string.
TEST(KWBassUtils, FourCharCodeReadsLeastSignificantByteFirst) {
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0x61626364), "dcba");
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0x00006364), "dc");
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0x61620064), "d");
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0), "");
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0x616263FF), std::nullopt);
    EXPECT_EQ(KWBassUtils::osTypeToFourCharCode(0x0000A9C2), "\xC2\xA9");
}

TEST(KWBassUtils, HardwareModel) {
    // The process id in the directory name keeps test runs in parallel processes from overwriting
    // each other's file.
    auto dir = std::filesystem::temp_directory_path() / ("kw-model-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* content;
        bool exists;
        bool macbook;
    } cases[] = {{"MacBookPro18,3\n", true, true},
                 {"Standard PC (Q35 + ICH9, 2009)\n", true, false},
                 {"", true, false},
                 {"", false, false}};
    for (const auto& c : cases) {
        auto file = dir / "product_name";
        // The file of the previous row must go first, or the row with no file would read old
        // content.
        std::filesystem::remove(file);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the model is read.
        if (c.exists) std::ofstream(file) << c.content;
        KWBassUtils::setHardwareModelPath(file.string());
        EXPECT_EQ(KWBassUtils::isMacbook(), c.macbook) << c.content;
        // An empty file and a missing one lead to the same fallback text.
        if (!*c.content) {
            EXPECT_EQ(KWBassUtils::hardwareModel(), "Just an Apple Computer");
        }
    }
    KWBassUtils::setHardwareModelPath("");
    std::filesystem::remove_all(dir);
}

TEST(KWBassUtils, DefaultDeviceComesFromTheDeviceModel) {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioDeviceID expected = 0;
    // The size goes in as the room available and comes back as the bytes written, so it has to be
    // set before the call.
    UInt32 size = sizeof(expected);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &expected), noErr);
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(KWBassUtils::getDefaultDeviceID(), expected);
}

}  // namespace
