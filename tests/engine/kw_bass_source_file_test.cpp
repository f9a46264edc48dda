// The source base and the file source on real decoded fixtures: what they tell of a track, the
// extension table, and memory mode through the engine's own file procedures.
#include "engine/KWBassSourceFile.h"
#include "engine/KWBassSourceiTunesFile.h"
#include "engine/KWBassUtils.h"
#include "engine/HTMLEntityDecoder.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace kwtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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

}  // namespace
