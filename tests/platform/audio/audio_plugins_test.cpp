// Plug-ins loaded from a folder that lacks one of them: only that one's formats fail.
#include "platform/audio/decode/plugins/plugin.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

TEST(Plugins, AMissingPluginDisablesOnlyItsFormats) {
    namespace fs = std::filesystem;
    // Initialised directly rather than through initLibrary, which would load every plug-in from
    // the full folder and leave no format missing.
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    struct {
        const char* missing;
        // A fixture that must fail to open while the plug-in is absent.
        const char* itsFile;
    } cases[] = {{"libbassopus.so", "tone-44k-2ch.opus"}, {"libbass_gme.so", "game-psg.vgm"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        // A folder of its own per case: a library stays loaded under its path once opened.
        fs::path dir = scratchDir() / ("kw-audio-plugins-" + std::to_string(getpid()) + "-" + c.missing);
        fs::create_directories(dir);
        for (const auto& name : pluginNames())
            if (name != c.missing)
                fs::copy_file(pluginDir() + "/" + name, dir / name, fs::copy_options::overwrite_existing);
        std::vector<HPLUGIN> loaded;
        for (const auto& name : pluginNames()) {
            HPLUGIN h = BASS_PluginLoad((dir / name).string().c_str(), 0);
            if (name == c.missing) {
                EXPECT_EQ(h, 0u);
                EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
            } else {
                EXPECT_NE(h, 0u) << name;
                loaded.push_back(h);
            }
        }
        // Neither case leaves out libbassflac.so, so the loop above has already loaded it from
        // this path and a second load is refused.
        EXPECT_EQ(BASS_PluginLoad((dir / "libbassflac.so").string().c_str(), 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);

        // The first entry of pluginNames() is the FLAC plug-in, present in both cases, so
        // loaded[0] is its handle. A case that left it out would break the checks below.
        const BASS_PLUGININFO* info = BASS_PluginGetInfo(loaded[0]);
        ASSERT_NE(info, nullptr);
        // The upper 16 bits carry the major and minor version, one byte each: 0x0204 is 2.4. The
        // lower half is not checked.
        EXPECT_EQ(info->version >> 16, 0x0204u);
        ASSERT_EQ(info->formatc, 2u);
        EXPECT_EQ(info->formats[0].ctype, DWORD(BASS_CTYPE_STREAM_FLAC));
        EXPECT_STREQ(info->formats[0].exts, "*.flac");
        EXPECT_EQ(BASS_PluginGetInfo(0), nullptr);

        DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
        EXPECT_EQ(BASS_StreamCreateFile(FALSE, fixture(c.itsFile).c_str(), 0, 0, flags), 0u);
        // The fixture itself exists, so the error is an unrecognised format, not the FILEOPEN that
        // the absent plug-in gave.
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        for (const char* other : {"tone-44k-2ch.flac", "tone-44k-2ch.wv", "tone-44k-2ch.ogg", "tone-44k-2ch.cbr.mp3",
                                  "tone-44k-2ch.opus", "game-psg.vgm"}) {
            // The list holds the files of both cases; skipping this case's own leaves five that
            // must still open.
            if (std::strcmp(other, c.itsFile) == 0) continue;
            DWORD ch = BASS_StreamCreateFile(FALSE, fixture(other).c_str(), 0, 0, flags);
            EXPECT_NE(ch, 0u) << other;
            BASS_StreamFree(ch);
        }
        // Freeing a plug-in disables its formats too.
        ASSERT_TRUE(BASS_PluginFree(loaded[0]));
        // The same file opened in the loop above, so this failure comes from the free alone.
        EXPECT_EQ(BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, flags), 0u);
        EXPECT_FALSE(BASS_PluginFree(loaded[0]));
        // The first handle is already freed and its result is ignored here. The others must go:
        // libbass_gme.so left loaded from the first case would let the second open game-psg.vgm.
        for (HPLUGIN h : loaded) BASS_PluginFree(h);
        fs::remove_all(dir);
    }
}

// Claim rows name demuxers that FFmpeg lists by several names, and codec families by a prefix.
TEST(Plugins, ClaimPatternsMatchWholeNamesOrPrefixes) {
    using kw::audio::plugin::nameMatches;
    // The name may be a comma-separated list, and each entry is tried: "mp4" matches the second of
    // "mov,mp4,...", "pcm_u*" the second of "mov,pcm_u8". What the star stands for may be empty,
    // so "pcm_f*" takes "pcm_f".
    struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"mp4", "mov,mp4,m4a,3gp,3g2,mj2", true},
        {"mp4", "mp4a", false},
        {"m4", "mov,mp4", false},
        {"*", "anything", true},
        {"pcm_f*", "pcm_f32le", true},
        {"pcm_f*", "pcm_s16le", false},
        {"pcm_f*", "pcm_f", true},
        {"pcm_f*", "pcm", false},
        {"pcm_u*", "mov,pcm_u8", true},
        {"mp3", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(nameMatches(c.pattern, c.name), c.matches) << c.pattern << " on " << c.name;
}
