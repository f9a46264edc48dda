// The source base and the file source on real decoded fixtures: what they tell of a track, the
// file procedures of memory mode, the advance syncs on rendered output, transport and fades,
// and the source's own equaliser and crossfeed measured on what comes out.
#include "engine/KWBassSourceFile.h"
#include "engine/KWBassSourceiTunesFile.h"
#include "engine/KWBassUtils.h"
#include "engine/HTMLEntityDecoder.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <bs2b/bs2b.h>
#include <filesystem>
#include <set>

using namespace kwtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Decoding only: the no-output device, every format plug-in.
class SourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        initLibrary();
        BASS_SetDevice(0);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
    }
    std::shared_ptr<KWBassSourceFile> open(const std::string& path, bool memory = false, bool gapless = true)
    {
        auto source = KWBassSourceFile::initWithURL(fileURL(path), memory, gapless);
        if (source) source->setDelegate(delegate_);
        return source;
    }
    std::shared_ptr<RecordingSourceDelegate> delegate_;
};

// The whole decoded channel through the library itself, for comparison.
std::vector<float> decodeDirectly(const std::string& path)
{
    DWORD ch = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    std::vector<float> out = readAll(ch);
    BASS_StreamFree(ch);
    return out;
}

uint64_t expectedAverage(const std::string& path, double seconds)
{
    return uint64_t(double(fs::file_size(path)) / (seconds * 125) + 0.5);
}

// ---- what a source tells of its track ---------------------------------------------------------

TEST_F(SourceTest, CodecLosslessAndHighDefinitionByFormat)
{
    struct Case {
        const char* file;
        const char* codec;
        bool lossless, hd;
        uint64_t rate;
    } cases[] = {
        {"tone-44k-2ch.flac", "FLAC", true, false, 44100},
        {"sources/hd-96k-24.flac", "FLAC", true, true, 96000},
        {"sources/hd-96k-16.flac", "FLAC", true, false, 96000},
        {"sources/hd-44k-24.flac", "FLAC", true, false, 44100},
        {"tone-48k-2ch.s24.wav", "WAV", true, true, 48000},
        {"tone-44k-2ch.s16.wav", "WAV", true, false, 44100},
        {"tone-48k-2ch.f32.wav", "WAV", true, true, 48000},
        {"tone-44k-2ch.cbr.mp3", "MP3", false, false, 44100},
        {"tone-48k-2ch.vbr.mp3", "MP3", false, false, 48000},
        {"tone-44k-2ch.ogg", "OGG", false, false, 44100},
        {"tone-44k-2ch.opus", "OPUS", false, false, 48000},
        {"tone-44k-2ch.aac.m4a", "AAC", false, false, 44100},
        {"tone-44k-2ch.alac.m4a", "Apple Lossless", true, false, 44100},
        {"ramp-44k-2ch.alac.caf", "Apple Lossless", true, false, 44100},
        {"ramp-44k-2ch.s16.caf", "CA", false, false, 44100},
        {"tone-44k-2ch.oga", "FLAC", true, false, 44100},
        {"tone-44k-2ch.wv", "WV", true, false, 44100},
        {"tone-44k-2ch.tta", "TTA", true, false, 44100},
        {"tone-44k-2ch.aiff", "AIFF", true, false, 44100},
        {"tone-44k-2ch.ape", "APE", true, false, 44100},
        {"tone-44k-2ch.mpc", "MPC", false, false, 44100},
        {"tone-44k-2ch.spx", "SPX", false, false, 32000},
        {"ramp-44k-2ch.mp2", "MP2", false, false, 44100},
        {"ramp-44k-2ch.ac3", "AC3", false, false, 44100},
        {"module.xm", "XM", false, false, 44100},
        {"module.it", "IT", false, false, 44100},
        {"module.s3m", "S3M", false, false, 44100},
        {"module.mod", "MOD", false, false, 44100},
        // Channel types without a name of their own: the extension.
        {"game-psg.vgm", "VGM", false, false, 44100},
        {"ramp-44k-2ch.wma", "WMA", false, false, 44100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto source = open(fixture(c.file));
        ASSERT_TRUE(source);
        EXPECT_EQ(source->trackCodec(), c.codec);
        EXPECT_EQ(source->isLossless(), c.lossless);
        EXPECT_EQ(source->isHD(), c.hd);
        EXPECT_EQ(source->sampleRate(), c.rate);
        const uint64_t kbps = source->bitrate();
        if (c.lossless || kbps == 0) {
            EXPECT_EQ(source->trackMetaInfoString(), "");
        } else {
            EXPECT_EQ(source->trackMetaInfoString(), std::to_string(kbps) + " kbps");
        }
        char info[64];
        std::snprintf(info, sizeof info, " %.1f kHz %li kbps", double(c.rate) / 1000, long(kbps));
        EXPECT_EQ(source->trackInfo(), info);
    }
}

TEST_F(SourceTest, BitDepthChannelsLengthAndAverageBitRate)
{
    struct Case {
        const char* file;
        int64_t bits, channels;
        double seconds, tolerance;
    } cases[] = {
        {"sources/hd-96k-24.flac", 24, 2, 0.5, 0.001},
        {"tone-44k-1ch.s16.wav", 16, 1, 2, 0.001},
        {"tone-44k-2ch.cbr.mp3", 0, 2, 2, 0.05},  // no encoder delay record: the padding counts
        {"tone-48k-6ch.flac", 24, 6, 2, 0.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture(c.file);
        auto source = open(path);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->bitDepth(), c.bits);
        EXPECT_EQ(source->numberOfChannels(), c.channels);
        EXPECT_NEAR(source->totalLength(), c.seconds, c.tolerance);
        // File bytes over the length, rounded to the nearest kbit/s.
        EXPECT_EQ(source->averageBitrate(), expectedAverage(path, source->totalLength()));
        EXPECT_EQ(source->bitrate(), source->averageBitrate());
        source->setBitrate(321);
        EXPECT_EQ(source->bitrate(), 321u);
        source->setBitrate(0);
        EXPECT_EQ(source->bitrate(), source->averageBitrate());
    }
    // A module has no file size the library can give: no average, not 2^64 - 1 bytes' worth.
    auto module = open(fixture("module.xm"));
    ASSERT_TRUE(module);
    EXPECT_GT(module->totalLength(), 0);
    EXPECT_EQ(module->averageBitrate(), 0u);
    EXPECT_EQ(module->bitrate(), 0u);
    EXPECT_EQ(module->trackMetaInfoString(), "");
    EXPECT_EQ(module->musicName(), "Test Tone");
}

TEST_F(SourceTest, DescriptionsNameTheFile)
{
    const std::string path = fixture("tone-44k-2ch.flac");
    auto source = open(path);
    ASSERT_TRUE(source);
    const std::string base = source->kw::Object::description();
    EXPECT_EQ(base.rfind("<KWBassSourceFile: 0x", 0), 0u) << base;
    EXPECT_EQ(source->description(), base + " with file name: tone-44k-2ch.flac");
    EXPECT_EQ(source->advancedDescription(), base + "Filename: " + path + "Bitrate: " +
                                                 std::to_string(source->bitrate()) + "Avager bitrate: " +
                                                 std::to_string(source->averageBitrate()) + "Sample Rate: 44100");
    auto tracked = KWBassSourceiTunesFile::initWithURL(fileURL(path), false);
    ASSERT_TRUE(tracked);
    tracked->setPersistentId("ABCDEF0123456789");
    EXPECT_EQ(tracked->persistentId(), "ABCDEF0123456789");
    EXPECT_FALSE(tracked->tryGapless());
    EXPECT_EQ(tracked->description().rfind("<KWBassSourceiTunesFile: 0x", 0), 0u);
}

TEST_F(SourceTest, TagsAndHeaderLines)
{
    auto source = open(fixture("tone-44k-2ch.flac"));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->getTagInformationForTag(BASS_TAG_HTTP), std::nullopt);
    EXPECT_EQ(source->getTagsArrayInformationForTag(BASS_TAG_HTTP), std::nullopt);
    EXPECT_EQ(source->musicName(), std::nullopt);

    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"icy-name: Rock &amp; Roll", "icy-name: Rock & Roll"},
        {"&lt;b&gt; &quot;x&quot; &apos;y&apos;", "<b> \"x\" 'y'"},
        {"caf&eacute; &#233; &#xE9; &#X1F600;", "caf\u00e9 \u00e9 \u00e9 \U0001F600"},
        {"&unknown; & &#xD800; &#; &amp", "&unknown; & &#xD800; &#; &amp"},
        {"\xC3\xA9t\xC3\xA9", "\u00e9t\u00e9"},
        {"bad \xC3(", std::nullopt},
        {"overlong \xC0\xAF", std::nullopt},
        {"cut \xE2\x82", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kw::engine::decodeHTMLEntities(c.text), c.decoded) << c.text;
}

// ---- the extension table and memory mode ------------------------------------------------------

TEST_F(SourceTest, ExtensionTableIgnoresCase)
{
    struct Case {
        const char* extension;
        int64_t type;
    } cases[] = {{"mp3", 2},  {"MP3", 2},  {"Flac", 2}, {"asf", 2}, {"mp+", 2}, {"l", 2},    {"r", 2},
                 {"sd2", 2},  {"m4b", 2},  {"xm", 0},   {"MO3", 0}, {"umx", 0}, {"nsf", 1},  {"NSFE", 1},
                 {"vgz", 1},  {"spc", 1},  {"xyz", -1}, {"", -1},   {"mp", -1}, {"flac ", -1}};
    for (const auto& c : cases) EXPECT_EQ(KWBassSourceFile::typeOfFileWithExtension(c.extension), c.type) << c.extension;
}

TEST_F(SourceTest, OpeningByTypeAndWhatMemoryModeIsKeptFor)
{
    const fs::path dir = scratchDir() / "extensions";
    fs::create_directories(dir);
    auto copy = [&](const char* from, const std::string& to) {
        fs::copy_file(fixture(from), dir / to, fs::copy_options::overwrite_existing);
        return (dir / to).string();
    };
    struct Case {
        std::string path;
        int64_t type;
        bool memory;  // loadInMemory after opening with it asked for
        DWORD ctype;
        bool unsupported;
    } cases[] = {
        {copy("tone-44k-2ch.cbr.mp3", "loud.MP3"), 2, true, BASS_CTYPE_STREAM_MP3, false},
        // The "wma" and "ra" exclusions compare the extension as written.
        {copy("ramp-44k-2ch.wma", "upper.WMA"), 2, true, BASS_CTYPE_STREAM_AV, false},
        {copy("ramp-44k-2ch.wma", "lower.wma"), 2, false, BASS_CTYPE_STREAM_AV, false},
        {copy("game-psg.vgm", "game.vgm"), 1, true, BASS_CTYPE_STREAM_GME, false},
        {copy("module.xm", "tracker.xm"), 0, true, BASS_CTYPE_MUSIC_XM, false},
        {copy("tone-44k-2ch.s16.wav", "unknown.xyz"), -1, true, BASS_CTYPE_STREAM_WAV_PCM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kw::LogCapture log;
        auto source = open(c.path, true);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->type(), c.type);
        EXPECT_EQ(source->loadInMemory(), c.memory);
        EXPECT_EQ(bool(source->fileHandle()), c.memory && c.type != 0);
        BASS_CHANNELINFO info{};
        ASSERT_TRUE(BASS_ChannelGetInfo(source->sourceHandle(), &info));
        EXPECT_EQ(info.ctype, c.ctype);
        EXPECT_EQ(log.contains("Unsupported file type: xyz"), c.unsupported);
    }

    // No file, no URL: no source, and nothing said about it.
    kw::LogCapture log;
    EXPECT_FALSE(open((dir / "missing.flac").string()));
    EXPECT_FALSE(KWBassSourceFile::initWithURL(nullptr, false, true));
    EXPECT_TRUE(log.lines().empty());
    // A file that does not decode.
    std::ofstream((dir / "noise.flac").string()) << "not audio at all";
    EXPECT_FALSE(open((dir / "noise.flac").string()));
    EXPECT_TRUE(log.contains("Error occured during load of: " + (dir / "noise.flac").string() + " error log: BASS_ERROR_"));
}

TEST_F(SourceTest, MemoryModeStopsAtTwoHundredMebibytes)
{
    for (int64_t size : {int64_t(209715199), int64_t(209715200)}) {
        SCOPED_TRACE(size);
        const std::string path = sparseWav("size-" + std::to_string(size) + ".wav", 0, 44100, 2, size);
        ASSERT_EQ(fs::file_size(path), uint64_t(size));
        auto source = open(path, true);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->loadInMemory(), size <= 209715199);
    }
}

TEST_F(SourceTest, TagsOnlySourceReadsSixteenBitSamplesOfAnyFile)
{
    auto stream = KWBassSourceFile::initForTagsWithURL(fileURL(fixture("tone-44k-2ch.flac")));
    ASSERT_TRUE(stream);
    BASS_CHANNELINFO info{};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream->sourceHandle(), &info));
    EXPECT_FALSE(info.flags & BASS_SAMPLE_FLOAT);
    auto module = KWBassSourceFile::initForTagsWithURL(fileURL(fixture("module.xm")));
    ASSERT_TRUE(module);
    EXPECT_EQ(module->musicName(), "Test Tone");
    EXPECT_FALSE(KWBassSourceFile::initForTagsWithURL(fileURL(fixture("nowhere.flac"))));
}

// ---- memory mode: the engine's own file procedures --------------------------------------------

TEST_F(SourceTest, MemoryModeReadsThroughTheFileProceduresFromNoneToAll)
{
    const std::string path = fixture("sources/vbr-60s.mp3");
    auto source = open(path, true);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->loadInMemory());
    std::mutex mutex;
    std::vector<double> progress;
    std::set<std::thread::id> threads;
    auto observation = source->addObserver("downloadProgress", [&](const kw::KeyValueChange&) {
        double p = source->downloadProgress();
        std::lock_guard lock(mutex);
        progress.push_back(p);
        threads.insert(std::this_thread::get_id());
    });
    // What the channel decodes is the file's sound, read a piece at a time (the channel stalls
    // when the reading falls behind, as a buffered stream does).
    std::vector<float> heard = drain(source->sourceHandle());
    EXPECT_EQ(heard, decodeDirectly(path));
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 1.0);
    {
        std::lock_guard lock(mutex);
        // Read a piece at a time as the decoding goes on (each notice comes as a piece is read,
        // before it counts).
        ASSERT_GE(progress.size(), 3u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_LT(progress.front(), 0.6);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "read on the library's reader";
    }
    // Seeks are served from what the procedures read.
    source->setCurrentPosition(30.0);
    DWORD direct = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    BASS_ChannelSetPosition(direct, BASS_ChannelSeconds2Bytes(direct, 30.0), BASS_POS_BYTE);
    std::vector<float> after = drain(source->sourceHandle()), expected = readAll(direct);
    EXPECT_EQ(after, expected);
    BASS_StreamFree(direct);

    // The file stays open until the source goes (the close procedure, then the source itself).
    auto file = source->fileHandle();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->probe());
    observation.reset();
    source.reset();
    EXPECT_FALSE(file->probe());
}

TEST_F(SourceTest, FileProceduresCalledDirectly)
{
    const std::string path = (scratchDir() / "procedures.flac").string();
    fs::copy_file(fixture("tone-44k-2ch.flac"), path, fs::copy_options::overwrite_existing);
    auto source = open(path, true);
    ASSERT_TRUE(source);
    // Once the library's reader is done with the file, the procedures are the test's.
    ASSERT_TRUE(waitFor([&] { return source->downloadProgress() == 1.0; }));
    kw::bass::CallbackToken token(source);
    void* user = token.userPointer();
    EXPECT_EQ(MyFileLenProc(user), fs::file_size(path));

    // A seek moves the handle and puts the bit rate back to the average.
    source->setBitrate(999);
    ASSERT_TRUE(MyFileSeekProc(100, user));
    EXPECT_EQ(source->fileHandle()->offsetInFile(), 100u);
    EXPECT_EQ(source->bitrate(), source->averageBitrate());
    char head[4];
    EXPECT_EQ(MyFileReadProc(head, 4, user), 4u);
    EXPECT_EQ(source->fileHandle()->offsetInFile(), 104u);

    // A handle that no longer reads is replaced by a new one on the same path.
    auto old = source->fileHandle();
    old->closeFile();
    {
        kw::LogCapture log;
        EXPECT_EQ(MyFileReadProc(head, 4, user), 4u);
        EXPECT_TRUE(log.contains("File Handle Error, "));
        EXPECT_NE(source->fileHandle(), old);
    }
    // Attributes that cannot be read: length 0, said in the log.
    fs::remove(path);
    {
        kw::LogCapture log;
        EXPECT_EQ(MyFileLenProc(user), 0u);
        EXPECT_TRUE(log.contains("Error obtaining attributes of file: " + path + " - No such file or directory"));
    }
    // A seek that fails answers FALSE and says where it went.
    MyFileCloseProc(user);
    source->setFileHandle(nullptr);
    {
        kw::LogCapture log;
        EXPECT_FALSE(MyFileSeekProc(42, user));
        EXPECT_TRUE(log.contains("Error with seek ----------- to offset: 42 bytes"));
    }
    // Without a source (gone, or never given) they do nothing.
    kw::bass::CallbackToken orphan{std::weak_ptr<kw::Object>()};
    EXPECT_EQ(MyFileLenProc(orphan.userPointer()), 0u);
    EXPECT_EQ(MyFileReadProc(head, 4, orphan.userPointer()), 0u);
    EXPECT_FALSE(MyFileSeekProc(0, orphan.userPointer()));
    MyFileCloseProc(nullptr);
}

TEST_F(SourceTest, MPEGFrameHeaderBitRates)
{
    struct Case {
        uint32_t header;
        std::optional<uint64_t> kbps;
    } cases[] = {
        {0xFFFB9064, 128},           // MPEG-1 Layer III, index 9
        {0xFFF39064, 80},            // MPEG-2 Layer III
        {0xFFE39064, 80},            // MPEG-2.5 Layer III
        {0xFFFDE064, 384},           // MPEG-1 Layer II, index 14
        {0xFFFFE064, 448},           // MPEG-1 Layer I, index 14
        {0xFFF71064, 32},            // MPEG-2 Layer I, index 1
        {0xFFFB0064, 0},             // free format
        {0xFFFBF064, 0},             // invalid index
        {0x7FFB9064, std::nullopt},  // no sync
        {0xFFDB9064, std::nullopt},  // sync bits cut short
        {0xFFEB9064, std::nullopt},  // reserved version
        {0xFFF99064, std::nullopt},  // reserved layer
    };
    for (const auto& c : cases)
        EXPECT_EQ(KWBassSourceFile::bitrateOfMPEGFrameHeader(c.header), c.kbps) << std::hex << c.header;
}

TEST_F(SourceTest, VariableBitRateIsFollowedOnlyInMemoryMode)
{
    const std::string path = fixture("sources/vbr-60s.mp3");
    static const std::set<uint64_t> kLayerIII = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory);
        auto source = open(path, memory);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->isVBR(), memory);
        std::set<uint64_t> seen;
        std::vector<float> buf(44100 * 2);
        while (BASS_ChannelGetData(source->sourceHandle(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT) != DWORD(-1)) {
            const uint64_t kbps = source->bitrate();
            seen.insert(kbps);
            if (!memory) {
                EXPECT_EQ(kbps, source->averageBitrate());
            }
        }
        if (memory) {
            // Noisy and tonal seconds: the frames' own rates, read as the file is read.
            EXPECT_GE(seen.size(), 3u);
            for (uint64_t kbps : seen)
                EXPECT_TRUE(kLayerIII.count(kbps) || kbps == source->averageBitrate()) << kbps;
        } else {
            EXPECT_EQ(seen, std::set<uint64_t>{source->averageBitrate()});
        }
    }
    // Constant bit rate: not followed even in memory mode.
    auto cbr = open(fixture("tone-44k-2ch.cbr.mp3"), true);
    ASSERT_TRUE(cbr);
    EXPECT_FALSE(cbr->isVBR());
}

TEST_F(SourceTest, VBRProbeLeavesTheSharedFileOffsetAlone)
{
    auto source = open(fixture("sources/vbr-60s.mp3"), true);
    ASSERT_TRUE(source);
    // Once the reader is done with the file, its offset is where it left it.
    drain(source->sourceHandle());
    auto file = source->fileHandle();
    ASSERT_TRUE(file->seekToFileOffset(12345));
    EXPECT_TRUE(source->isVBR());
    EXPECT_EQ(file->offsetInFile(), 12345u);
}

// ---- syncs on rendered output -------------------------------------------------------------------

struct SyncCase {
    double length, crossFade;
    std::optional<double> nextTrack, crossFadeAt;  // none: not armed
    bool gapless;
};

TEST_F(SourceTest, AdvanceSyncsFireWhereTheTrackReachesThem)
{
    const SyncCase cases[] = {
        {300, 5, 290, 295, false},
        {300, 0, 295, std::nullopt, true},
        {300, -3, 298, std::nullopt, true},
        // A gap of more than 5 s: the preload point stays inside the track.
        {300, -8, 295, std::nullopt, true},
        {12, 10, 3, 8, false},
        {7, 2, 3.5, 5, false},
        {7, 10, 3.5, 7 - 7.0 / 3, false},
        {6, 0, 3, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " cross-fade " << c.crossFade);
        auto source = open(sparseWav("silence-" + std::to_string(int(c.length)) + ".wav", c.length));
        ASSERT_TRUE(source);
        source->setCrossFadeTime(float(c.crossFade));
        delegate_->clear();
        BlockRenderer renderer;
        ASSERT_TRUE(renderer.attach(source));
        renderer.renderUntil(0.1, delegate_.get());  // the start
        // Each point is met by seeking just before it and rendering across it.
        auto across = [&](double point, const char* report) {
            source->setCurrentPosition(point - 0.2);
            const double start = renderer.seconds() - (point - 0.2);
            renderer.renderUntil(renderer.seconds() + 0.4, delegate_.get());
            auto got = delegate_->named(report);
            ASSERT_EQ(got.size(), 1u) << report;
            EXPECT_NEAR(got[0].at - start, point, 0.011) << report;
        };
        if (c.nextTrack) across(*c.nextTrack, "aboutToFinish");
        if (c.crossFadeAt) across(*c.crossFadeAt, "crossFade");
        // To the end: the gapless end comes on the rendering thread itself, exactly there.
        source->setCurrentPosition(c.length - 0.3);
        renderer.renderUntil(renderer.seconds() + 1, delegate_.get());
        EXPECT_EQ(delegate_->count("aboutToFinish"), c.nextTrack ? 1u : 0u);
        EXPECT_EQ(delegate_->count("crossFade"), c.crossFadeAt ? 1u : 0u);
        auto gapless = delegate_->named("gapless");
        ASSERT_EQ(gapless.size(), c.gapless ? 1u : 0u);
        if (c.gapless) {
            EXPECT_EQ(gapless[0].thread, std::this_thread::get_id());
        }
        EXPECT_EQ(delegate_->count("finished"), 1u);
        EXPECT_EQ(delegate_->count("started"), 1u);
    }
}

// A kind whose channel has no length: read once through procedures that hide the size.
class UnknownLengthSource final : public KWBassSourceFile {
public:
    static std::shared_ptr<UnknownLengthSource> open(const std::string& path)
    {
        auto source = std::shared_ptr<UnknownLengthSource>(new UnknownLengthSource(fileURL(path)));
        return source->completeInit(false, true) ? source : nullptr;
    }
    void generateSourceHandler() override
    {
        file_ = std::fopen(path().c_str(), "rb");
        static const BASS_FILEPROCS procs = {
            [](void* f) { std::fclose(static_cast<FILE*>(f)); }, [](void*) -> QWORD { return 0; },
            [](void* b, DWORD n, void* f) -> DWORD { return DWORD(std::fread(b, 1, n, static_cast<FILE*>(f))); },
            [](QWORD, void*) -> BOOL { return FALSE; }};
        setSourceHandle(BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, &procs, file_));
    }
    ~UnknownLengthSource() override { releaseSource(); }

private:
    explicit UnknownLengthSource(kw::URLRef url) : KWBassSourceFile(std::move(url)) {}
    FILE* file_ = nullptr;
};

TEST_F(SourceTest, AChannelWithoutLengthGetsOnlyTheGaplessEnd)
{
    for (float crossFade : {0.0f, 4.0f}) {
        auto source = UnknownLengthSource::open(fixture("tone-44k-2ch.s16.wav"));
        ASSERT_TRUE(source);
        source->setDelegate(delegate_);
        EXPECT_EQ(source->totalLength(), -1);
        EXPECT_EQ(source->averageBitrate(), 0u);
        EXPECT_EQ(source->bitrate(), 0u);
        source->setCrossFadeTime(crossFade);
        delegate_->clear();
        BlockRenderer renderer;
        ASSERT_TRUE(renderer.attach(source));
        EXPECT_EQ(source->gaplessGetNextSync(), 0u);
        // The gapless end is armed on the mixer, not a cross-fade point on the channel's side.
        const DWORD sync = source->endFileSyncMixtime();
        ASSERT_NE(sync, 0u);
        EXPECT_FALSE(BASS_Mixer_ChannelRemoveSync(source->sourceHandle(), sync));
        renderer.renderUntil(60, delegate_.get());
        EXPECT_EQ(delegate_->count("aboutToFinish"), 0u);
        EXPECT_EQ(delegate_->count("crossFade"), 0u);
        EXPECT_EQ(delegate_->count("finished"), 1u);
        // It fired at the mixer's end (one-shot, so it is gone); with no length to be within
        // 0.1 s of, it reported nothing.
        EXPECT_FALSE(BASS_ChannelRemoveSync(renderer.mixer(), sync));
        EXPECT_EQ(delegate_->count("gapless"), 0u);
    }
}

TEST_F(SourceTest, GaplessEndIsReportedOnlyForASourcePlayedToItsEnd)
{
    auto source = open(fixture("tone-44k-2ch.flac"));
    ASSERT_TRUE(source);
    BlockRenderer renderer;
    // The mixer stops taking it half a second before its end.
    ASSERT_TRUE(renderer.attach(source, BASS_ChannelSeconds2Bytes(renderer.mixer(), 1.5)));
    renderer.renderUntil(3, delegate_.get());
    EXPECT_EQ(delegate_->count("gapless"), 0u);
    EXPECT_NEAR(source->currentPosition(), 1.5, 0.05);
}

TEST_F(SourceTest, OutsideAMixerOnlyTheChannelsEndIsReported)
{
    auto source = open(fixture("tone-44k-2ch.flac"));
    ASSERT_TRUE(source);
    source->generateEndSync();
    EXPECT_EQ(source->gaplessGetNextSync(), 0u);
    EXPECT_EQ(source->endFileSync(), 0u);
    EXPECT_EQ(source->mainHandler(), source->sourceHandle());
    // The host's own cross-fade point on the channel, at its length less the cross-fade time.
    source->setCrossFadeTime(0.5f);
    source->updateCrossFadeSync();
    readFrames(source->sourceHandle(), size_t(1.49 * 44100) * 2);
    kw_dispatch_main_drain(0ms);
    EXPECT_EQ(delegate_->count("crossFade"), 0u);
    readFrames(source->sourceHandle(), size_t(0.02 * 44100) * 2);
    kw_dispatch_main_drain(0ms);
    EXPECT_EQ(delegate_->count("crossFade"), 1u);
    readAll(source->sourceHandle());
    EXPECT_TRUE(kw_dispatch_main_drain(5s, [&] { return delegate_->count("finished") == 1; }));
    auto reports = delegate_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].thread, std::this_thread::get_id());  // the main queue's drainer
}

TEST_F(SourceTest, EqualMatrixDoesNotRearmAndNoMatrixDoes)
{
    auto source = open(fixture("sources/seven-44k-2ch.flac"));
    ASSERT_TRUE(source);
    source->setMixerMatrix(KWMatrix::identityMatrixWithSize(2));
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    EXPECT_EQ(source->mixerMatrix()->rows(), 2u);
    auto passNextTrackPoint = [&] {
        BASS_ChannelSetPosition(source->sourceHandle(), BASS_ChannelSeconds2Bytes(source->sourceHandle(), 1.8), BASS_POS_BYTE);
        renderer.renderUntil(renderer.seconds() + 0.4, delegate_.get());
    };
    passNextTrackPoint();
    EXPECT_EQ(delegate_->count("aboutToFinish"), 1u);
    // The one-shot sync is spent: only re-arming makes it fire again.
    source->setMixerMatrix(KWMatrix::identityMatrixWithSize(2));
    passNextTrackPoint();
    EXPECT_EQ(delegate_->count("aboutToFinish"), 1u);
    kw::LogCapture log;
    source->setMixerMatrix(nullptr);
    EXPECT_TRUE(log.contains("KWARO BASS SOURCE: disabling matrix"));
    passNextTrackPoint();
    EXPECT_EQ(delegate_->count("aboutToFinish"), 2u);
    source->setMixerMatrix(nullptr);  // none after none: nothing
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(SourceTest, MatrixIsAppliedInTheMixer)
{
    // Read when the channel opens.
    kw::UserDefaults::standardUserDefaults().setBool("KWBASSExtendedLog", true);
    auto source = open(leftOnlyTone(440, 44100, 1.0));
    kw::UserDefaults::standardUserDefaults().removeObjectForKey("KWBASSExtendedLog");
    ASSERT_TRUE(source);
    auto swap = KWMatrix::zeroMatrixWithRows(2, 2);
    swap->setValue(1, 0, 1);
    swap->setValue(1, 1, 0);
    source->setMixerMatrix(swap);
    BlockRenderer renderer;
    kw::LogCapture log;
    ASSERT_TRUE(renderer.attach(source));
    auto out = renderer.renderUntil(0.5);
    EXPECT_LT(rms(channelOf(out, 0)), 1e-6);
    EXPECT_NEAR(rms(channelOf(out, 1)), 0.25 / std::sqrt(2), 0.01);
    // Logged with the matrix as the matrix prints itself.
    EXPECT_TRUE(log.contains("KWARO BASS SOURCE: Setting up matrix: <KWMatrix: 0x"));
    EXPECT_TRUE(log.contains("[ 0.0000, 1.0000, ][ 1.0000, 0.0000, ]"));
    source->setMixerMatrix(nullptr);
    source->setUpMatrix();
    EXPECT_TRUE(log.contains("Not applying empty matrix!"));
}

TEST_F(SourceTest, AReleasedSourceReportsNothingFromItsSyncs)
{
    auto source = open(fixture("sources/seven-44k-2ch.flac"));
    ASSERT_TRUE(source);
    source->setCrossFadeTime(2);
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    // The preload report is queued for the main queue, then the source goes before it runs.
    BASS_ChannelSetPosition(source->sourceHandle(), BASS_ChannelSeconds2Bytes(source->sourceHandle(), 3.4), BASS_POS_BYTE);
    std::vector<float> buf(8820);
    BASS_ChannelGetData(renderer.mixer(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
    std::weak_ptr<KWBassSourceFile> weak = source;
    source.reset();
    EXPECT_TRUE(weak.expired());
    renderer.renderUntil(10, delegate_.get());
    kw_dispatch_main_drain(50ms);
    EXPECT_TRUE(delegate_->reports().empty());
}

// Two files one after the other through a playing mixer on the file output: the second joins
// at the first's last sample, from the gapless end report on the mixing thread.
TEST(SourceOutput, GaplessEndJoinsTheNextTrackSampleExactly)
{
    std::filesystem::remove(std::getenv("KWAUDIO_FILE_OUTPUT"));
    BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
    ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
    for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
    const std::string pathA = fixture("ramp-44k-2ch.half1.f32.wav"), pathB = fixture("ramp-44k-2ch.half2.f32.wav");
    auto delegate = std::make_shared<RecordingSourceDelegate>();
    auto a = KWBassSourceFile::initWithURL(fileURL(pathA), false, true);
    auto b = KWBassSourceFile::initWithURL(fileURL(pathB), false, true);
    ASSERT_TRUE(a && b);
    a->setDelegate(delegate);
    b->setDelegate(delegate);
    const DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
    std::atomic<int> joins{0};
    delegate->onGapless = [&](const KWBassSourceDelegate::Source& ended) {
        if (ended != a) return;
        // What the engine does there: the next source into the mixer, its syncs, the mixer on.
        BASS_ChannelLock(mixer, TRUE);
        BASS_Mixer_StreamAddChannel(mixer, b->sourceHandle(), BASS_MIXER_CHAN_NORAMPIN);
        b->generateEndSync();
        BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
        BASS_ChannelLock(mixer, FALSE);
        joins++;
    };
    a->setVolume(100);
    b->setVolume(100);
    BASS_ChannelLock(mixer, TRUE);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a->sourceHandle(), BASS_MIXER_CHAN_NORAMPIN));
    a->generateEndSync();
    BASS_ChannelLock(mixer, FALSE);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    EXPECT_TRUE(waitFor([&] { return BASS_ChannelIsActive(mixer) == BASS_ACTIVE_STOPPED; }));
    BASS_Free();
    EXPECT_EQ(joins.load(), 1);
    ASSERT_EQ(delegate->count("gapless"), 2u);  // A, then B at the very end
    EXPECT_NE(delegate->named("gapless")[0].thread, std::this_thread::get_id());

    std::vector<float> expected = ffmpegDecode(pathA), second = ffmpegDecode(pathB);
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<float> out = readOutput();
    // The output starts with the first sample that is not silent; so does the reference.
    size_t lead = 0, outLead = 0;
    while (lead < expected.size() && expected[lead] == 0) lead++;
    while (outLead < out.size() && out[outLead] == 0) outLead++;
    ASSERT_GE(outLead, lead);
    const size_t start = outLead - lead;
    ASSERT_GE(out.size(), start + expected.size());
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(out[start + i], expected[i]) << "sample " << i;
    kw_dispatch_main_drain(0ms);
}

// ---- transport and fades on the file output -----------------------------------------------------

class PlayingSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BASS_SetConfig(BASS_CONFIG_BUFFER, 300);
        ASSERT_TRUE(BASS_Init(int(deviceNamed("File Output")), 44100, 0, nullptr, nullptr));
        for (const auto& name : pluginNames()) BASS_PluginLoad((pluginDir() + "/" + name).c_str(), 0);
        mixer_ = BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
        delegate_ = std::make_shared<RecordingSourceDelegate>();
        // Long enough that the fast clock does not reach its end while a test looks.
        source_ = KWBassSourceFile::initWithURL(fileURL(sparseWav("silence-600.wav", 600)), false, true);
        ASSERT_TRUE(source_);
        source_->setDelegate(delegate_);
        source_->setVolume(100);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer_, source_->sourceHandle(), BASS_MIXER_CHAN_NORAMPIN));
        source_->generateEndSync();
    }
    void TearDown() override
    {
        source_.reset();
        BASS_Free();
        kw_dispatch_main_drain(0ms);
    }
    float sourceVolume() const
    {
        float v = -1;
        BASS_ChannelGetAttribute(source_->sourceHandle(), BASS_ATTRIB_VOL, &v);
        return v;
    }
    DWORD mixer_ = 0;
    std::shared_ptr<RecordingSourceDelegate> delegate_;
    std::shared_ptr<KWBassSourceFile> source_;
};

TEST_F(PlayingSourceTest, PlayStartsTheMixerAndReportsOnTheCallersThread)
{
    EXPECT_EQ(source_->mainHandler(), mixer_);
    source_->play();
    EXPECT_EQ(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    auto started = delegate_->named("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].thread, std::this_thread::get_id());
    // A decoding channel alone cannot play.
    auto alone = KWBassSourceFile::initWithURL(fileURL(fixture("tone-44k-2ch.flac")), false, true);
    alone->setDelegate(delegate_);
    kw::LogCapture log;
    alone->play();
    EXPECT_TRUE(log.contains("Bass channel play error: BASS_ERROR_DECODE"));
    EXPECT_EQ(delegate_->count("started"), 1u);
}

TEST_F(PlayingSourceTest, StopAtOnceReportsBeforeItReturns)
{
    source_->play();
    delegate_->clear();
    source_->stopWithNotification(true, 0);
    EXPECT_NE(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    auto finished = delegate_->named("finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].thread, std::this_thread::get_id());
}

TEST_F(PlayingSourceTest, FadeOutWithNoticeReportsOnTheMainQueueWhenTheSlideEnds)
{
    source_->play();
    const double from = source_->currentPosition();
    source_->stopWithFadeOut(2.0);
    EXPECT_TRUE(kw_dispatch_main_drain(20s, [&] { return delegate_->count("fadedOut") == 1; }));
    // Two seconds of the track went by on the way to silence, and the channel plays on.
    EXPECT_GE(source_->currentPosition() - from, 2.0);
    EXPECT_EQ(sourceVolume(), 0.0f);
    EXPECT_EQ(delegate_->named("fadedOut")[0].thread, std::this_thread::get_id());
    EXPECT_EQ(delegate_->count("finished"), 0u);
}

TEST_F(PlayingSourceTest, FadeOutWithoutNoticeSaysNothingAndPlaysOnSilently)
{
    source_->play();
    const double from = source_->currentPosition();
    source_->stopWithNotification(false, 2.0);
    ASSERT_TRUE(waitFor([&] { return source_->currentPosition() - from > 2.5; }));
    kw_dispatch_main_drain(50ms);
    EXPECT_EQ(sourceVolume(), 0.0f);
    EXPECT_EQ(BASS_ChannelIsActive(mixer_), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_EQ(delegate_->count("fadedOut"), 0u);
    EXPECT_EQ(delegate_->count("finished"), 0u);
}

// ---- the source's own equaliser, measured on the mixer's output -------------------------------

TEST_F(SourceTest, EqualiserBandsAndPreampShapeTheMixersOutput)
{
    const std::string tone = toneFile(1024, 44100, 20.0, 0.25f, 2);
    auto source = open(tone);
    ASSERT_TRUE(source);
    BlockRenderer renderer;
    // A second track in the same mixer: what is left on the stream when the source has gone.
    DWORD other = BASS_StreamCreateFile(FALSE, tone.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(renderer.mixer(), other, BASS_MIXER_CHAN_NORAMPIN));
    ASSERT_TRUE(renderer.attach(source));
    auto level = [&] {
        renderer.renderUntil(renderer.seconds() + 0.1);  // the filters settle
        return rms(renderer.renderUntil(renderer.seconds() + 0.2));
    };
    const double unity = level();
    EXPECT_NEAR(unity, 0.25 * std::sqrt(2.0), 0.01);

    source->setEQPreamp(6);
    source->setEQGain(12, 5);
    EXPECT_NEAR(dB(level() / unity), 0, 0.1) << "nothing to set before the equaliser is on";

    source->enableEQWithPreamp(0, {0, 0, 0, 0, 0, 12});  // band 5: 1024 Hz
    EXPECT_NEAR(dB(level() / unity), 12, 0.5);
    source->setEQGain(-6, 5);  // the band is there: only its gain changes
    EXPECT_NEAR(dB(level() / unity), -6, 0.5);
    source->setEQPreamp(6);
    EXPECT_NEAR(dB(level() / unity), 0, 0.5);
    source->setEQGain(20, 10);  // no eleventh band
    source->setEQGain(20, uint64_t(1) << 40);
    EXPECT_NEAR(dB(level() / unity), 0, 0.5);
    source->enableEQWithPreamp(0, {0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 9, 9});
    EXPECT_NEAR(dB(level() / unity), 12, 0.5);

    // The source leaves the mixer; its equaliser still goes from the stream it was put on.
    BASS_Mixer_ChannelRemove(source->sourceHandle());
    EXPECT_EQ(source->mainHandler(), source->sourceHandle());
    const double alone = unity / 2;
    EXPECT_NEAR(dB(level() / alone), 12, 0.5);
    source->disableEQ();
    EXPECT_NEAR(dB(level() / alone), 0, 0.1);

    // And on release.
    ASSERT_TRUE(renderer.attach(source));
    source->enableEQWithPreamp(0, {0, 0, 0, 0, 0, 12});
    BASS_Mixer_ChannelRemove(source->sourceHandle());
    EXPECT_NEAR(dB(level() / alone), 12, 0.5);
    source.reset();
    EXPECT_NEAR(dB(level() / alone), 0, 0.1);
    BASS_StreamFree(other);
}

// ---- the source's own crossfeed ----------------------------------------------------------------

// libbs2b at `rate` over the file's frames, as the reference.
std::vector<float> crossfed(const std::string& path, uint32_t rate, uint32_t level)
{
    std::vector<float> frames = decodeDirectly(path);
    t_bs2bdp state = bs2b_open();
    bs2b_set_srate(state, rate);
    bs2b_set_level(state, level);
    bs2b_cross_feed_f(state, frames.data(), int(frames.size() / 2));
    bs2b_close(state);
    return frames;
}

double maxDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double most = a.size() == b.size() ? 0 : 1e9;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) most = std::max(most, double(std::fabs(a[i] - b[i])));
    return most;
}

TEST_F(SourceTest, CrossfeedRunsAtTheSourcesOwnRate)
{
    // A 48 kHz source with the output at 44.1 kHz.
    const std::string path = leftOnlyTone(200, 48000, 0.5);
    auto source = open(path);
    ASSERT_TRUE(source);
    source->setBS2BPreset(2);
    EXPECT_TRUE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BLevel(), BS2B_CMOY_CLEVEL);
    EXPECT_EQ(source->BS2BLevel(), 0x3C02BCu);
    std::vector<float> out = readAll(source->sourceHandle());
    EXPECT_GT(rms(channelOf(out, 1)), 0.01) << "the left channel leaks into the right";
    EXPECT_LT(maxDifference(out, crossfed(path, 48000, BS2B_CMOY_CLEVEL)), 1e-6);
    EXPECT_GT(maxDifference(out, crossfed(path, 44100, BS2B_CMOY_CLEVEL)), 1e-4);

    // Off again: the right channel stays silent.
    source->setBS2BPreset(0);
    EXPECT_FALSE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BPreset(), 0u);
    source->setCurrentPosition(0);
    EXPECT_EQ(rms(channelOf(readAll(source->sourceHandle()), 1)), 0.0);

    // Above 3: rebuilt with the level last set.
    source->setBS2BPreset(3);
    source->setBS2BPreset(5);
    EXPECT_TRUE(source->isBS2BEnabled());
    EXPECT_EQ(source->BS2BPreset(), 5u);
    EXPECT_EQ(source->BS2BLevel(), 0x5F028Au);
    // Moved behind the channel's other effects, it still runs.
    source->setBS2BLastPriority(true);
    EXPECT_TRUE(source->isBS2BEnabled());
    source->setCurrentPosition(0);
    EXPECT_LT(maxDifference(readAll(source->sourceHandle()), crossfed(path, 48000, BS2B_JMEIER_CLEVEL)), 1e-6);
}

TEST_F(SourceTest, CrossfeedOnlyForStereoSourceAndOutput)
{
    auto surround = open(fixture("tone-48k-6ch.wv"));
    ASSERT_TRUE(surround);
    surround->setBS2BPreset(2);
    EXPECT_FALSE(surround->isBS2BEnabled());
    EXPECT_EQ(surround->BS2BPreset(), 2u);

    ASSERT_TRUE(BASS_Init(int(deviceNamed("Six Speakers")), 48000, 0, nullptr, nullptr));
    BASS_INFO info{};
    ASSERT_TRUE(BASS_GetInfo(&info));
    ASSERT_EQ(info.speakers, 6u);
    auto stereo = open(fixture("tone-48k-2ch.flac"));
    ASSERT_TRUE(stereo);
    stereo->setBS2BPreset(2);
    EXPECT_FALSE(stereo->isBS2BEnabled());
    EXPECT_EQ(stereo->BS2BPreset(), 2u);
    stereo.reset();
    BASS_Free();
}

// ---- the hand-over methods the host may use ---------------------------------------------------

TEST_F(SourceTest, MixerHandOver)
{
    auto first = open(fixture("tone-44k-2ch.flac"));
    auto second = open(fixture("tone-44k-2ch.s16.wav"));
    ASSERT_TRUE(first && second);
    const DWORD mine = BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_STREAM_DECODE) | DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
    const DWORD theirs = BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_STREAM_DECODE) | DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
    first->setOutputMixerStream(mine);
    first->attachToCurrentMixer();
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(first->sourceHandle()), mine);
    EXPECT_NE(first->gaplessGetNextSync(), 0u);

    second->setOutputMixerStream(theirs);
    second->attachToCurrentMixer();
    second->setOutputMixerStream(theirs);
    // The other source must take part in gapless advance or carry a matrix.
    second->setTryGapless(false);
    first->setOutputMixerStream(mine);
    EXPECT_FALSE(first->transferMixerFromSource(second));
    second->setTryGapless(true);
    EXPECT_TRUE(first->transferMixerFromSource(second));
    BASS_CHANNELINFO freed{};
    EXPECT_FALSE(BASS_ChannelGetInfo(mine, &freed)) << "the source's own mixer went";
    EXPECT_EQ(first->gaplessGetNextSync(), 0u);
    BASS_StreamFree(theirs);
}

}  // namespace
