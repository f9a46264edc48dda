/*
 * Looks settings up through three layers, where a value set by the program beats the environment,
 * which beats the defaults file. The fixture gives each test its own settings directory and points
 * the process environment at it, and its writeFile replaces the file under a later timestamp so
 * that a live UserDefaults notices the change. A second test fixes which spellings count as true.
 */
#include "platform/foundation/user_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kw;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("kw-defaults-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "kw");
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        unsetenv("KW_DEFAULTS_FILE");
    }
    // The first test puts this variable into the process environment, where it would override the
    // file for tests that run later.
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        unsetenv("KWBASSExtendedLog");
    }
    // Replaces the whole file. The counter makes stamps advance: the first write is dated one
    // second ahead, the second two.
    void writeFile(const std::string& text) {
        std::ofstream(dir_ / "kw" / "defaults") << text;
        // A later write must be seen even within the file system's time granularity.
        std::filesystem::last_write_time(
            dir_ / "kw" / "defaults", std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++writes_));
    }

    std::filesystem::path dir_;
    int writes_ = 0;
};

}  // namespace

TEST_F(UserDefaultsTest, FileThenEnvironmentThenProgram) {
    UserDefaults defaults;
    EXPECT_EQ(UserDefaults::storePath(), dir_ / "kw" / "defaults");
    EXPECT_FALSE(defaults.boolForKey("KWBASSExtendedLog"));
    EXPECT_FALSE(defaults.stringForKey("KWBASSExtendedLog"));

    // The comment and the line without an equals sign must be skipped without spoiling their
    // neighbours, and "42 dB" reads as 42 from its leading digits.
    writeFile("# settings\nKWBASSExtendedLog = YES\nKWShouldLoadMusicIntoMemory=0\nnot a setting\nLevel = 42 dB\n");
    EXPECT_TRUE(defaults.boolForKey("KWBASSExtendedLog"));
    EXPECT_FALSE(defaults.boolForKey("KWShouldLoadMusicIntoMemory"));
    EXPECT_EQ(defaults.integerForKey("Level"), 42);

    setenv("KWBASSExtendedLog", "no", 1);
    EXPECT_FALSE(defaults.boolForKey("KWBASSExtendedLog"));
    defaults.setBool("KWBASSExtendedLog", true);
    EXPECT_TRUE(defaults.boolForKey("KWBASSExtendedLog"));
    // Removal clears just the program's value. The lookup then falls back to "no" in the
    // environment, not to YES in the file, hence false.
    defaults.removeObjectForKey("KWBASSExtendedLog");
    EXPECT_FALSE(defaults.boolForKey("KWBASSExtendedLog"));

    writeFile("KWShouldLoadMusicIntoMemory = true\n");  // changes to the file are picked up
    EXPECT_TRUE(defaults.boolForKey("KWShouldLoadMusicIntoMemory"));
    // The rewritten file no longer has Level, so the earlier 42 must not linger; a missing integer
    // reads as 0.
    EXPECT_EQ(defaults.integerForKey("Level"), 0);
}

TEST_F(UserDefaultsTest, BooleanSpellings) {
    UserDefaults defaults;
    const std::pair<const char*, bool> cases[] = {
        {"YES", true}, {"yes", true}, {"true", true},   {"On", true}, {"1", true},      {"2.5", true},
        {"NO", false}, {"0", false},  {"false", false}, {"", false},  {"maybe", false},
    };
    for (auto [text, expected] : cases) {
        defaults.setString("k", text);
        EXPECT_EQ(defaults.boolForKey("k"), expected) << text;
    }
}
