// Decoding channels measured against an independent decode of the same files.
#include <algorithm>

#include "platform/audio/decode/decoder.h"
#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;

namespace {

struct Case {
    const char* file;
    DWORD ctype;
    bool lossless;
    // The command-line decode keeps the encoder's end padding that the MPEG-4 edit list cuts
    // off; the samples must agree up to our (exact) end.
    bool refKeepsPadding = false;
};

const Case kCases[] = {
    {"ramp-44k-2ch.f32.wav", BASS_CTYPE_STREAM_WAV_FLOAT, true},
    {"ramp-44k-2ch.s16.wav", BASS_CTYPE_STREAM_WAV_PCM, true},
    {"tone-48k-6ch.s24.wav", BASS_CTYPE_STREAM_WAV_PCM, true},
    {"ramp-44k-2ch.flac", BASS_CTYPE_STREAM_FLAC, true},
    {"tone-48k-6ch.flac", BASS_CTYPE_STREAM_FLAC, true},
    {"ramp-44k-2ch.aiff", BASS_CTYPE_STREAM_AIFF, true},
    {"ramp-44k-2ch.oga", BASS_CTYPE_STREAM_FLAC_OGG, true},
    {"ramp-44k-2ch.alac.m4a", BASS_CTYPE_STREAM_ALAC, true},
    {"ramp-44k-2ch.wv", BASS_CTYPE_STREAM_WV, true},
    {"tone-48k-6ch.wv", BASS_CTYPE_STREAM_WV, true},
    {"ramp-44k-2ch.tta", BASS_CTYPE_STREAM_TTA, true},
    {"tone-44k-2ch.ape", BASS_CTYPE_STREAM_APE, true},
    {"ramp-44k-2ch.ogg", BASS_CTYPE_STREAM_OGG, false},
    {"tone-48k-6ch.ogg", BASS_CTYPE_STREAM_OGG, false},
    {"ramp-44k-2ch.opus", BASS_CTYPE_STREAM_OPUS, false},
    {"tone-48k-6ch.opus", BASS_CTYPE_STREAM_OPUS, false},
    {"ramp-44k-2ch.cbr.mp3", BASS_CTYPE_STREAM_MP3, false},
    {"ramp-44k-2ch.vbr.mp3", BASS_CTYPE_STREAM_MP3, false},
    {"ramp-44k-2ch.aac.m4a", BASS_CTYPE_STREAM_MP4, false, true},
    {"ramp-44k-2ch.spx", BASS_CTYPE_STREAM_SPX, false},
    {"ramp-44k-2ch.mpc", BASS_CTYPE_STREAM_MPC, false},
    {"ramp-44k-2ch.mp2", BASS_CTYPE_STREAM_MP2, false},
    {"ramp-44k-2ch.alac.caf", BASS_CTYPE_STREAM_CA, true},
    {"ramp-44k-2ch.s16.caf", BASS_CTYPE_STREAM_CA, true},
    {"ramp-44k-2ch.au", BASS_CTYPE_STREAM_AV, true},
    {"ramp-44k-2ch.aac", BASS_CTYPE_STREAM_AV, false},
    {"ramp-44k-2ch.wma", BASS_CTYPE_STREAM_AV, false},
    {"ramp-44k-2ch.ac3", BASS_CTYPE_STREAM_AC3, false},
    {"tone-48k-1ch.flac", BASS_CTYPE_STREAM_FLAC, true},
    {"tone-44k-1ch.s24.wav", BASS_CTYPE_STREAM_WAV_PCM, true},
    // Game music comes out of the emulator as 16-bit PCM: bit-exact too.
    {"game-psg.vgm", BASS_CTYPE_STREAM_GME, true},
};

class DecodeTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { initLibrary(); }
};

// Largest difference between two sample runs of equal length.
float maxDiff(const float* a, const float* b, size_t n) {
    float m = 0;
    for (size_t i = 0; i < n; i++) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

TEST_P(DecodeTest, MatchesIndependentDecodeAndReportsExactLength) {
    const Case& c = GetParam();
    std::string path = fixture(c.file);
    DWORD ch =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_STREAM_PRESCAN);
    ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
    EXPECT_EQ(info.ctype, c.ctype);
    if (!c.lossless) {
        EXPECT_EQ(info.origres, 0u);
    }
    QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);

    std::vector<float> ours = readAll(ch);
    std::vector<float> ref = ffmpegDecode(path);
    ASSERT_FALSE(ref.empty());
    EXPECT_EQ(length, ours.size() * sizeof(float)) << "length reported before reading";
    if (c.refKeepsPadding) {
        ASSERT_EQ(ours.size(), size_t(4 * 44100 * 2)) << "exactly the encoded 4 s";
        ASSERT_GT(ref.size(), ours.size());
        ASSERT_LT(ref.size() - ours.size(), size_t(2048 * 2));
        ref.resize(ours.size());
    }
    ASSERT_EQ(ours.size(), ref.size()) << "samples against the independent decode";
    if (c.lossless) {
        EXPECT_EQ(0, std::memcmp(ours.data(), ref.data(), ours.size() * sizeof(float))) << "bit-exact";
    } else {
        EXPECT_LT(maxDiff(ours.data(), ref.data(), ours.size()), 1e-4f);
    }
    EXPECT_EQ(BASS_ChannelIsActive(ch), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_TRUE(BASS_StreamFree(ch));
}

// A seek lands exactly: the samples after it are those a plain read gives at that position.
TEST_P(DecodeTest, SeekGivesTheSamplesOfAPlainRead) {
    const Case& c = GetParam();
    std::string path = fixture(c.file);
    DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_STREAM_PRESCAN;
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, flags);
    ASSERT_NE(ch, 0u);
    BASS_CHANNELINFO info;
    BASS_ChannelGetInfo(ch, &info);
    std::vector<float> whole = readAll(ch);
    size_t frames = whole.size() / info.chans;
    const size_t n = 3000;
    // Backwards and forwards, near and far, at the very start and at the end.
    size_t targets[] = {frames / 2 + 17, info.freq / 3 + 5, 0, frames - 1000, frames * 3 / 4 + 1, 1};
    for (size_t t : targets) {
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, QWORD(t) * info.chans * 4, BASS_POS_BYTE)) << t;
        EXPECT_EQ(BASS_ChannelGetPosition(ch, BASS_POS_BYTE), QWORD(t) * info.chans * 4);
        std::vector<float> got = readFrames(ch, n * info.chans);
        size_t expect = std::min(n, frames - t) * info.chans;
        ASSERT_EQ(got.size(), expect) << "at " << t;
        float tolerance = c.lossless ? 0.0f : 0.02f;
        EXPECT_LE(maxDiff(got.data(), whole.data() + t * info.chans, expect), tolerance) << "at frame " << t;
    }
    EXPECT_TRUE(BASS_ChannelSetPosition(ch, QWORD(frames) * info.chans * 4, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetData(ch, whole.data(), 400), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_FALSE(BASS_ChannelSetPosition(ch, QWORD(frames + 1) * info.chans * 4, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    BASS_StreamFree(ch);
}

// In a minute-long file a seek jumps near its target (by page or packet) and still lands on the
// exact sample: five seeks demux a fraction of the packets of one whole read, where decoding
// from the start each time would demux about two and a half times as many.
TEST(LongFileSeek, JumpsNearTheTargetAndLandsExactly) {
    initLibrary();
    // The share of a whole read that five seeks may demux: Musepack's packets each hold over a
    // second of sound, so its seeks cannot come as close.
    struct {
        const char* file;
        float tolerance;
        double share;
    } cases[] = {{"long-44k-2ch.ogg", 0.02f, 1.0 / 3},
                 {"long-44k-2ch.opus", 0.02f, 1.0 / 3},
                 {"long-44k-2ch.oga", 0.0f, 1.0 / 3},
                 {"long-44k-2ch.mpc", 0.02f, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DWORD ch = BASS_StreamCreateFile(FALSE, fixture(c.file).c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(ch, &info);
        uint64_t before = kw::audio::packetsDemuxed();
        std::vector<float> whole = readAll(ch);
        const uint64_t wholeRead = kw::audio::packetsDemuxed() - before;
        size_t frames = whole.size() / info.chans;
        ASSERT_GT(frames, size_t(59 * info.freq));
        before = kw::audio::packetsDemuxed();
        for (double at : {0.9, 0.35, 0.6, 0.05, 0.75}) {
            size_t t = size_t(at * double(frames)) + 7;
            ASSERT_TRUE(BASS_ChannelSetPosition(ch, QWORD(t) * info.chans * 4, BASS_POS_BYTE));
            std::vector<float> got = readFrames(ch, 2000 * info.chans);
            ASSERT_EQ(got.size(), size_t(2000 * info.chans));
            EXPECT_LE(maxDiff(got.data(), whole.data() + t * info.chans, got.size()), c.tolerance) << "at frame " << t;
        }
        // The channel decodes half a second ahead of its reader; let that settle before counting.
        BASS_StreamFree(ch);
        const uint64_t seeks = kw::audio::packetsDemuxed() - before;
        EXPECT_LT(double(seeks), double(wholeRead) * c.share)
            << "packets demuxed for five seeks against one whole read";
    }
}

// A reader that looks at a little of each of many places (the levels of an overview) costs a
// few packets per place: after a seek the channel decodes ahead only as far as it is read, and
// a codec whose packets decode alone needs no preroll before the target. Whatever it decodes
// ahead is given time to, between places.
TEST(LongFileSeek, AGlanceAtEachOfManyPlacesDecodesLittleBeyondIt) {
    initLibrary();
    DWORD ch = BASS_StreamCreateFile(FALSE, fixture("long-44k-2ch.flac").c_str(), 0, 0,
                                     BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    std::vector<float> whole = readAll(ch);
    ASSERT_EQ(whole.size() * 4, length);
    constexpr int kPlaces = 30;
    const uint64_t before = kw::audio::packetsDemuxed();
    for (int i = 0; i < kPlaces; i++) {
        const QWORD at = length / kPlaces * QWORD(i) / 8 * 8 + 8 * 7;
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, at, BASS_POS_BYTE));
        std::vector<float> got = readFrames(ch, 882 * 2);  // 20 ms
        ASSERT_EQ(got.size(), 882u * 2);
        EXPECT_EQ(maxDiff(got.data(), whole.data() + at / 4, got.size()), 0.0f) << "at byte " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double perPlace = double(kw::audio::packetsDemuxed() - before) / kPlaces;
    // A packet holds 4096 frames (93 ms): the place's packet and two chunks of 4096 frames
    // after it are at most five; decoding half a second ahead and a preroll cost about eight.
    EXPECT_LE(perPlace, 5.0);
    BASS_StreamFree(ch);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.file;
    std::replace_if(
        n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return n;
});

// Two halves of one ramp, each encoded on its own, read back to back give the ramp: encoder delay
// and padding are gone, so there is neither a gap nor an overlap at the join.
class GaplessTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { initLibrary(); }
};

TEST_P(GaplessTest, HalvesJoinIntoTheContinuousRamp) {
    std::vector<float> joined;
    size_t rate = 0;
    for (int half = 1; half <= 2; half++) {
        std::string path = fixture("ramp-44k-2ch.half" + std::to_string(half) + "." + GetParam());
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                         BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_STREAM_PRESCAN);
        ASSERT_NE(ch, 0u) << path;
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(ch, &info);
        std::vector<float> part = readAll(ch);
        BASS_StreamFree(ch);
        rate = info.freq;
        EXPECT_EQ(part.size() / 2, 2 * rate) << "half " << half << " is exactly 2 s";
        joined.insert(joined.end(), part.begin(), part.end());
    }
    // Opus decodes at 48 kHz: the same ramp made at that rate is its master.
    std::string master = fixture(rate == 48000 ? "ramp-48k-2ch.f32.wav" : "ramp-44k-2ch.f32.wav");
    DWORD m = BASS_StreamCreateFile(FALSE, master.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    std::vector<float> ramp = readAll(m);
    BASS_StreamFree(m);
    ASSERT_EQ(joined.size(), ramp.size());
    const size_t join = 2 * rate;
    // Error around the join against the error of the same codec far from it, and the best
    // alignment of the second half must be no shift at all.
    auto error = [&](size_t from, size_t to, long shift) {
        double sum = 0;
        for (size_t i = from; i < to; i++) {
            double d = joined[2 * i] - ramp[2 * size_t(long(i) + shift)];
            sum += d * d;
        }
        return std::sqrt(sum / double(to - from));
    };
    double atJoin = error(join - 1000, join + 1000, 0);
    EXPECT_LT(atJoin, 0.05) << "the join is continuous";
    for (long shift : {-64L, -8L, -1L, 1L, 8L, 64L})
        EXPECT_GT(error(join + 200, join + 4200, shift), error(join + 200, join + 4200, 0)) << "shift " << shift;
}

INSTANTIATE_TEST_SUITE_P(Codecs, GaplessTest, ::testing::Values("cbr.mp3", "aac.m4a", "opus", "ogg"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(DecodeErrors, MissingAndUnknownFilesFailWithTheirCodes) {
    initLibrary();
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, "/nonexistent/file.flac", 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    std::string junk = (scratchDir() / "kw-audio-junk.mp3").string();
    std::ofstream(junk) << std::string(5000, 'x');
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, junk.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    std::filesystem::remove(junk);
}

// An opening may take what an earlier one counted only of the very same file: once anything
// wrote to it, even to the same size, it is counted afresh.
TEST(DecodeLength, AFileRewrittenBetweenOpeningsIsCountedAfresh) {
    initLibrary();
    const std::string path = (scratchDir() / "kw-audio-rewritten.wav").string();
    auto seconds = [&] {
        const DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        EXPECT_NE(ch, 0u);
        const double s = BASS_ChannelBytes2Seconds(ch, BASS_ChannelGetLength(ch, BASS_POS_BYTE));
        BASS_StreamFree(ch);
        return s;
    };
    // The same size twice: a second of stereo, then two seconds of mono.
    writeWav(path, 44100, 2, std::vector<float>(2 * 44100, 0.25f));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a file just written is not kept
    EXPECT_DOUBLE_EQ(seconds(), 1.0);
    EXPECT_DOUBLE_EQ(seconds(), 1.0);
    writeWav(path, 44100, 1, std::vector<float>(2 * 44100, 0.25f));
    EXPECT_DOUBLE_EQ(seconds(), 2.0);
    std::filesystem::remove(path);
}

TEST(DecodeInfo, ResolutionCodecTagAndFilePositions) {
    initLibrary();
    struct {
        const char* file;
        DWORD origres;
    } cases[] = {{"tone-44k-2ch.s16.wav", 16}, {"tone-44k-2ch.s24.wav", 24}};
    for (auto& c : cases) {
        DWORD ch = BASS_StreamCreateFile(FALSE, fixture(c.file).c_str(), 0, 0, BASS_STREAM_DECODE);
        BASS_CHANNELINFO info;
        ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
        EXPECT_EQ(info.origres, c.origres);
        EXPECT_EQ(info.plugin, 0u) << "decoded without a plug-in";
        EXPECT_EQ(BASS_ChannelGetTags(ch, BASS_TAG_CA_CODEC), nullptr);
        QWORD size = BASS_StreamGetFilePosition(ch, BASS_FILEPOS_END);
        EXPECT_EQ(size, std::filesystem::file_size(fixture(c.file)));
        EXPECT_GT(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_START), 0u);
        // 16-bit data without the float flag.
        int16_t pcm[2000];
        EXPECT_EQ(BASS_ChannelGetData(ch, pcm, sizeof pcm), DWORD(sizeof pcm));
        BASS_StreamFree(ch);
    }
    // The codec record of the Apple containers: file type, audio type, and the codec's name.
    auto code = [](const char* s) { return DWORD(s[0]) << 24 | DWORD(s[1]) << 16 | DWORD(s[2]) << 8 | DWORD(s[3]); };
    struct {
        const char* file;
        const char* ftype;
        const char* atype;
        const char* nameHas;
        DWORD origres;
    } records[] = {
        {"tone-44k-2ch.alac.m4a", "m4af", "alac", "ALAC", 16},
        {"ramp-44k-2ch.alac.caf", "caff", "alac", "ALAC", 16},
        {"ramp-44k-2ch.s16.caf", "caff", "lpcm", "PCM", 16},
        {"tone-44k-2ch.aac.m4a", "m4af", "aac ", "AAC", 0},
    };
    BASS_CHANNELINFO info;
    for (const auto& r : records) {
        SCOPED_TRACE(r.file);
        DWORD ch = BASS_StreamCreateFile(FALSE, fixture(r.file).c_str(), 0, 0, BASS_STREAM_DECODE);
        auto* tag = reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(ch, BASS_TAG_CA_CODEC));
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->ftype, code(r.ftype));
        EXPECT_EQ(tag->atype, code(r.atype));
        EXPECT_NE(std::string(tag->name).find(r.nameHas), std::string::npos) << tag->name;
        BASS_ChannelGetInfo(ch, &info);
        EXPECT_EQ(info.origres, r.origres);
        BASS_StreamFree(ch);
    }
    DWORD flac = BASS_StreamCreateFile(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_STREAM_DECODE);
    BASS_ChannelGetInfo(flac, &info);
    EXPECT_NE(info.plugin, 0u);
    const BASS_PLUGININFO* p = BASS_PluginGetInfo(info.plugin);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->formats[0].name, "FLAC");
    // Levels of a 0.5-amplitude tone read as about half of full scale on both sides.
    DWORD level = BASS_ChannelGetLevel(flac);
    EXPECT_NEAR(double(level & 0xFFFF), 16384, 200);
    EXPECT_NEAR(double(level >> 16), 16384, 200);
    EXPECT_EQ(BASS_ChannelGetPosition(flac, BASS_POS_BYTE), QWORD(882 * 4));  // 20 ms of 16-bit stereo
    BASS_StreamFree(flac);
}

// Tracker modules: the type from the module, its title as the music name, played once.
TEST(Music, ModulesRenderOnceWithTheirTitleAndType) {
    initLibrary();
    struct {
        const char* file;
        DWORD ctype;
    } cases[] = {{"module.mod", BASS_CTYPE_MUSIC_MOD},
                 {"module.s3m", BASS_CTYPE_MUSIC_S3M},
                 {"module.xm", BASS_CTYPE_MUSIC_XM},
                 {"module.it", BASS_CTYPE_MUSIC_IT}};
    for (auto& c : cases) {
        DWORD flags =
            BASS_MUSIC_DECODE | BASS_MUSIC_PRESCAN | BASS_MUSIC_POSRESET | BASS_MUSIC_STOPBACK | BASS_SAMPLE_FLOAT;
        HMUSIC m = BASS_MusicLoad(FALSE, fixture(c.file).c_str(), 0, 0, flags, 0);
        ASSERT_NE(m, 0u) << c.file;
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(m, &info);
        EXPECT_EQ(info.ctype, c.ctype) << c.file;
        EXPECT_EQ(info.chans, 2u);
        EXPECT_STREQ(BASS_ChannelGetTags(m, BASS_TAG_MUSIC_NAME), "Test Tone");
        QWORD length = BASS_ChannelGetLength(m, BASS_POS_BYTE);
        std::vector<float> all = readAll(m);
        EXPECT_EQ(length, all.size() * 4) << c.file;
        EXPECT_GT(rms(all), 0.01) << c.file << " makes sound";
        EXPECT_FALSE(BASS_StreamFree(m)) << "module music is freed as music";
        EXPECT_TRUE(BASS_MusicFree(m));
    }
    EXPECT_EQ(BASS_MusicLoad(FALSE, fixture("tone-44k-2ch.flac").c_str(), 0, 0, BASS_MUSIC_DECODE, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
}

// Tags after the audio (ID3v1, APE) are not sound: a tagged copy decodes to the samples of the
// untagged file, no more.
TEST(DecodeTags, TagsAfterTheAudioAreNotDecoded) {
    initLibrary();
    struct {
        const char* tagged;
        const char* plain;
    } pairs[] = {{"tags/id3v1-ape.wv", "tone-44k-2ch.wv"}, {"tags/id3v1.tta", "tone-44k-2ch.tta"}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.tagged);
        DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_STREAM_PRESCAN;
        DWORD tagged = BASS_StreamCreateFile(FALSE, fixture(p.tagged).c_str(), 0, 0, flags);
        DWORD plain = BASS_StreamCreateFile(FALSE, fixture(p.plain).c_str(), 0, 0, flags);
        ASSERT_NE(tagged, 0u);
        ASSERT_NE(plain, 0u);
        EXPECT_EQ(BASS_ChannelGetLength(tagged, BASS_POS_BYTE), BASS_ChannelGetLength(plain, BASS_POS_BYTE));
        EXPECT_EQ(readAll(tagged), readAll(plain));
        BASS_StreamFree(tagged);
        BASS_StreamFree(plain);
    }
}

// Power of one frequency in a run of one channel's samples (a Goertzel filter).
double power(const std::vector<float>& s, size_t chans, size_t from, size_t to, double hz, double rate) {
    double k = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
        double s0 = s[i * chans] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Game music from the sound-chip log: through its plug-in, about as long as the log says, and
// the three notes it plays (the chip's divider sets each pitch) in their half seconds.
TEST(GameMusic, PlaysTheNotesOfTheLogThroughItsPlugin) {
    initLibrary();
    DWORD ch =
        BASS_StreamCreateFile(FALSE, fixture("game-psg.vgm").c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(ch, &info));
    const BASS_PLUGININFO* plugin = BASS_PluginGetInfo(info.plugin);
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->formats[0].name, "Game Music");
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_NEAR(BASS_ChannelBytes2Seconds(ch, BASS_ChannelGetLength(ch, BASS_POS_BYTE)), 1.5, 0.1);
    std::vector<float> all = readAll(ch);
    BASS_StreamFree(ch);
    const double clock = 3579545, rate = 44100;
    const int dividers[] = {254, 169, 127};
    for (int note = 0; note < 3; note++) {
        double hz = clock / (32.0 * dividers[note]);
        size_t from = size_t((note * 0.5 + 0.1) * rate), to = size_t((note * 0.5 + 0.4) * rate);
        double at = power(all, 2, from, to, hz, rate);
        for (double off : {0.8, 0.9, 1.1, 1.25})
            EXPECT_GT(at, 100 * power(all, 2, from, to, hz * off, rate))
                << "note " << note << " against " << hz * off << " Hz";
    }
}

// The current file position is where the next packet to decode begins: in an MP3 file, always
// on a frame header (the demuxer itself reads ahead in pieces of its own size).
TEST(DecodeInfo, CurrentFilePositionIsTheNextPacketsStart) {
    initLibrary();
    for (const char* name : {"tone-44k-2ch.vbr.mp3", "tone-44k-2ch.cbr.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = fixture(name);
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), {});
        DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        ASSERT_NE(ch, 0u);
        for (int step = 0; step < 20; step++) {
            readFrames(ch, 2 * 1153);
            const QWORD at = BASS_StreamGetFilePosition(ch, BASS_FILEPOS_CURRENT) +
                             BASS_StreamGetFilePosition(ch, BASS_FILEPOS_START);
            if (at + 4 > bytes.size()) break;
            const auto b0 = uint8_t(bytes[at]), b1 = uint8_t(bytes[at + 1]);
            EXPECT_TRUE(b0 == 0xFF && (b1 & 0xE0) == 0xE0) << "no frame header at " << at;
        }
        BASS_StreamFree(ch);
    }
}

}  // namespace
