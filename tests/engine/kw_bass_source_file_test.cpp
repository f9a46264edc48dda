// The source base and the file source on real decoded fixtures: what they tell of a track, the
// extension table, and memory mode through the engine's own file procedures.
#include "engine/HTMLEntityDecoder.h"
#include "engine/KWBassSourceFile.h"
#include "engine/KWBassSourceiTunesFile.h"
#include "engine/KWBassUtils.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <set>

using namespace kw::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the engine's file procedures, counted ------------------------------------------------------
// This program defines the procedures' exported names itself, so the library's channels call
// these, which count each call and hand it on to the engine's own.
namespace {

struct ProcedureCalls {
    std::atomic<int> close{0}, length{0}, read{0}, seek{0};
    std::atomic<uint64_t> bytes{0};
    std::mutex mutex;
    std::vector<double> progressAtRead;  // the source's progress as each read begins
    void clear() {
        close = length = read = seek = 0;
        bytes = 0;
        std::lock_guard lock(mutex);
        progressAtRead.clear();
    }
};
ProcedureCalls calls;

template <class Procedure>
Procedure* engineProcedure(const char* name) {
    static auto* found = reinterpret_cast<Procedure*>(dlsym(RTLD_NEXT, name));
    return found;
}

}  // namespace

extern "C" void MyFileCloseProc(void* user) {
    ++calls.close;
    engineProcedure<void(void*)>("MyFileCloseProc")(user);
}

extern "C" QWORD MyFileLenProc(void* user) {
    ++calls.length;
    return engineProcedure<QWORD(void*)>("MyFileLenProc")(user);
}

extern "C" DWORD MyFileReadProc(void* buffer, DWORD length, void* user) {
    ++calls.read;
    if (auto source = kw::bass::callbackTarget<KWBassSourceFile>(user)) {
        const double progress = source->downloadProgress();
        std::lock_guard lock(calls.mutex);
        calls.progressAtRead.push_back(progress);
    }
    const DWORD got = engineProcedure<DWORD(void*, DWORD, void*)>("MyFileReadProc")(buffer, length, user);
    calls.bytes += got;
    return got;
}

extern "C" BOOL MyFileSeekProc(QWORD offset, void* user) {
    ++calls.seek;
    return engineProcedure<BOOL(QWORD, void*)>("MyFileSeekProc")(offset, user);
}

namespace {

uint64_t expectedAverage(const std::string& path, double seconds) {
    return uint64_t(double(fs::file_size(path)) / (seconds * 125) + 0.5);
}

// ---- what a source tells of its track ---------------------------------------------------------

TEST_F(SourceTest, CodecLosslessAndHighDefinitionByFormat) {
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

TEST_F(SourceTest, BitDepthChannelsLengthAndAverageBitRate) {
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

TEST_F(SourceTest, DescriptionsNameTheFile) {
    const std::string path = fixture("tone-44k-2ch.flac");
    auto source = open(path);
    ASSERT_TRUE(source);
    const std::string base = source->kw::Object::description();
    EXPECT_EQ(base.rfind("<KWBassSourceFile: 0x", 0), 0u) << base;
    EXPECT_EQ(source->description(), base + " with file name: tone-44k-2ch.flac");
    EXPECT_EQ(source->advancedDescription(),
              base + "Filename: " + path + "Bitrate: " + std::to_string(source->bitrate()) +
                  "Avager bitrate: " + std::to_string(source->averageBitrate()) + "Sample Rate: 44100");
    auto tracked = KWBassSourceiTunesFile::initWithURL(fileURL(path), false);
    ASSERT_TRUE(tracked);
    tracked->setPersistentId("ABCDEF0123456789");
    EXPECT_EQ(tracked->persistentId(), "ABCDEF0123456789");
    EXPECT_FALSE(tracked->tryGapless());
    EXPECT_EQ(tracked->description().rfind("<KWBassSourceiTunesFile: 0x", 0), 0u);
}

TEST_F(SourceTest, TagsAndHeaderLines) {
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

TEST_F(SourceTest, ExtensionTableIgnoresCase) {
    struct Case {
        const char* extension;
        int64_t type;
    } cases[] = {{"mp3", 2}, {"MP3", 2}, {"Flac", 2}, {"asf", 2}, {"mp+", 2}, {"l", 2},     {"r", 2},
                 {"sd2", 2}, {"m4b", 2}, {"xm", 0},   {"MO3", 0}, {"umx", 0}, {"nsf", 1},   {"NSFE", 1},
                 {"vgz", 1}, {"spc", 1}, {"xyz", -1}, {"", -1},   {"mp", -1}, {"flac ", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(KWBassSourceFile::typeOfFileWithExtension(c.extension), c.type) << c.extension;
}

TEST_F(SourceTest, OpeningByTypeAndWhatMemoryModeIsKeptFor) {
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
    EXPECT_TRUE(
        log.contains("Error occured during load of: " + (dir / "noise.flac").string() + " error log: BASS_ERROR_"));
}

TEST_F(SourceTest, MemoryModeStopsAtTwoHundredMebibytes) {
    for (int64_t size : {int64_t(209715199), int64_t(209715200)}) {
        SCOPED_TRACE(size);
        const std::string path = sparseWav("size-" + std::to_string(size) + ".wav", 0, 44100, 2, size);
        ASSERT_EQ(fs::file_size(path), uint64_t(size));
        auto source = open(path, true);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->loadInMemory(), size <= 209715199);
    }
}

TEST_F(SourceTest, TagsOnlySourceReadsSixteenBitSamplesOfAnyFile) {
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

TEST_F(SourceTest, MemoryModeReadsAndSeeksThroughTheFourProceduresFromNoneToAll) {
    ASSERT_TRUE(engineProcedure<void(void*)>("MyFileCloseProc")) << "the engine exports its file procedures";
    const std::string path = fixture("sources/vbr-60s.mp3");
    const uint64_t size = fs::file_size(path);
    calls.clear();
    auto source = open(path, true);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->loadInMemory());
    EXPECT_GE(calls.length.load(), 1);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto observation = source->addObserver("downloadProgress", [&](const kw::KeyValueChange&) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    // What the channel decodes is the file's sound, read a piece at a time through the read
    // procedure (the channel stalls when the reading falls behind, as a buffered stream does).
    std::vector<float> heard = drain(source->sourceHandle());
    EXPECT_EQ(heard, decodeDirectly(path));
    EXPECT_DOUBLE_EQ(source->downloadProgress(), 1.0);
    // Every byte came through the read procedure (some more than once: the length is found by
    // scanning the whole file first).
    EXPECT_GE(calls.bytes.load(), size);
    EXPECT_GE(calls.read.load(), 3);
    {
        std::lock_guard lock(calls.mutex);
        ASSERT_FALSE(calls.progressAtRead.empty());
        EXPECT_EQ(calls.progressAtRead.front(), 0.0);
        EXPECT_TRUE(std::is_sorted(calls.progressAtRead.begin(), calls.progressAtRead.end()));
        EXPECT_LT(calls.progressAtRead.back(), 1.0);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(threads.empty());
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "read on the library's reader";
    }

    // The start of the file has been let go of by now: going back there moves the file through
    // the seek procedure, and what follows is read through the read procedure again.
    const int seeks = calls.seek, reads = calls.read;
    source->setCurrentPosition(0);
    EXPECT_EQ(drain(source->sourceHandle()), heard);
    EXPECT_GT(calls.seek.load(), seeks);
    EXPECT_GT(calls.read.load(), reads);

    // The file stays open until the source goes: then the close procedure, once.
    auto file = source->fileHandle();
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->probe());
    EXPECT_EQ(calls.close.load(), 0);
    observation.reset();
    source.reset();
    EXPECT_EQ(calls.close.load(), 1);
    EXPECT_FALSE(file->probe());
}

TEST_F(SourceTest, FileProceduresCalledDirectly) {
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

TEST_F(SourceTest, MPEGFrameHeaderBitRates) {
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

TEST_F(SourceTest, VariableBitRateIsFollowedOnlyInMemoryMode) {
    const std::string path = fixture("sources/vbr-60s.mp3");
    static const std::set<uint64_t> kLayerIII = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    for (bool memory : {true, false}) {
        SCOPED_TRACE(memory);
        auto source = open(path, memory);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->isVBR(), memory);
        std::set<uint64_t> seen;
        // Read in tenths of a second: the rate is looked at often, wherever the file's reader is.
        std::vector<float> buf(4410 * 2);
        while (BASS_ChannelGetData(source->sourceHandle(), buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT) !=
               DWORD(-1)) {
            const uint64_t kbps = source->bitrate();
            seen.insert(kbps);
            if (!memory) {
                EXPECT_EQ(kbps, source->averageBitrate());
            }
        }
        if (memory) {
            // Noisy and tonal seconds: the frames' own rates, read as the file is read.
            EXPECT_GE(seen.size(), 3u);
            for (uint64_t kbps : seen) EXPECT_TRUE(kLayerIII.count(kbps) || kbps == source->averageBitrate()) << kbps;
        } else {
            EXPECT_EQ(seen, std::set<uint64_t>{source->averageBitrate()});
        }
    }
    // Constant bit rate: not followed even in memory mode.
    auto cbr = open(fixture("tone-44k-2ch.cbr.mp3"), true);
    ASSERT_TRUE(cbr);
    EXPECT_FALSE(cbr->isVBR());
}

TEST_F(SourceTest, VBRProbeNeverMovesTheSharedFileOffset) {
    const std::string path = fixture("sources/vbr-60s.mp3");
    auto source = open(path, true);
    ASSERT_TRUE(source);
    // Once the library's reader is done with the file, the test reads through the same handle
    // in order, as that reader does, while another thread probes over and over: every piece read
    // must be the file's bytes at the offset the reader expects.
    drain(source->sourceHandle());
    auto file = source->fileHandle();
    ASSERT_TRUE(file);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::atomic<bool> reading{true};
    std::atomic<int> probes{0}, wrongProbes{0};
    std::thread prober([&] {
        for (; reading; ++probes) wrongProbes += !source->isVBR();
    });
    size_t wrongPieces = 0;
    // However slow the machine, the reading goes on until the probe has run many times beside it.
    for (int pass = 0; pass < 10 || probes < 200; ++pass) {
        EXPECT_TRUE(file->seekToFileOffset(0));
        uint64_t offset = 0;
        char piece[512];
        for (ssize_t got; (got = file->readData(piece, sizeof piece)) > 0; offset += uint64_t(got))
            if (offset + uint64_t(got) > whole.size() || std::memcmp(piece, whole.data() + offset, size_t(got)) != 0)
                ++wrongPieces;
        if (offset != whole.size()) ++wrongPieces;
    }
    reading = false;
    prober.join();
    EXPECT_EQ(wrongPieces, 0u);
    EXPECT_EQ(wrongProbes, 0);
    EXPECT_EQ(file->offsetInFile(), whole.size());
}

}  // namespace
