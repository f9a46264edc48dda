// Streams read through file procedures: samples equal to the file opened directly, progress,
// a slow reader that stalls the stream, and the close procedure.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/platform/audio/audio_test_util.h"

using namespace kw::test;
using namespace std::chrono_literals;

namespace {

struct UserFile {
    FILE* f = nullptr;
    std::atomic<int> closes{0};
    std::atomic<long> pauseAt{-1};  // byte offset where the next read waits once
    bool hideSize = false;
    // STALL reports, and whether the stream has stalled: the paused read holds back until it
    // has, so that a slow machine cannot let the pause pass unnoticed.
    std::vector<DWORD> stalls;
    std::atomic<bool> stalled{false};
};

const BASS_FILEPROCS kProcs = {
    [](void* u) {
        auto* uf = static_cast<UserFile*>(u);
        uf->closes++;
    },
    [](void* u) -> QWORD {
        auto* uf = static_cast<UserFile*>(u);
        if (uf->hideSize) return 0;
        long at = ftell(uf->f);
        fseek(uf->f, 0, SEEK_END);
        long size = ftell(uf->f);
        fseek(uf->f, at, SEEK_SET);
        return QWORD(size);
    },
    [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* uf = static_cast<UserFile*>(u);
        long at = ftell(uf->f);
        if (uf->pauseAt >= 0 && at >= uf->pauseAt) {
            uf->pauseAt = -1;
            auto end = std::chrono::steady_clock::now() + 10s;
            while (!uf->stalled && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        }
        return DWORD(fread(buffer, 1, std::min<DWORD>(length, 16384), uf->f));
    },
    [](QWORD offset, void* u) -> BOOL { return fseek(static_cast<UserFile*>(u)->f, long(offset), SEEK_SET) == 0; },
};

constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

}  // namespace

TEST(UserFileStream, DecodesLikeTheFileAndStallsOnASlowReader) {
    initLibrary();
    // A short buffer, which the slow reader's pause then runs dry.
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    struct Case {
        const char* file;
        long pauseAt;
        bool hideSize;  // read once in order, so a slow reader stalls the stream
    };
    // The last: a file far larger than the read-ahead, whose reader is held up in its middle;
    // the stream can seek, but what it plays must still not wait for the reader.
    for (const Case& c : {Case{"tone-44k-2ch.flac", -1, false}, Case{"tone-44k-2ch.s16.wav", -1, false},
                          Case{"tone-44k-2ch.s16.wav", 200000, true}, Case{"long-44k-2ch.oga", 1500000, false}}) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture(c.file);
        UserFile uf;
        uf.f = fopen(path.c_str(), "rb");
        ASSERT_NE(uf.f, nullptr);
        uf.hideSize = c.hideSize;
        // The opening of a file of known size looks through all of it (for its exact length):
        // its reader is held up only once it plays.
        if (c.hideSize) uf.pauseAt = c.pauseAt;
        DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &kProcs, &uf);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        uf.pauseAt = c.pauseAt;
        BASS_ChannelSetSync(
            ch, BASS_SYNC_STALL, 0,
            [](HSYNC, DWORD, DWORD data, void* u) {
                auto* file = static_cast<UserFile*>(u);
                file->stalls.push_back(data);  // on the reading thread
                if (data == 0) file->stalled = true;
            },
            &uf);
        std::vector<float> heard = drain(ch);
        const std::vector<DWORD>& stalls = uf.stalls;
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        QWORD size = std::filesystem::file_size(path);
        EXPECT_EQ(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_END), c.hideSize ? QWORD(-1) : size);
        EXPECT_EQ(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_DOWNLOAD), size);
        DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
        std::vector<float> expected = readAll(local);
        BASS_StreamFree(local);
        EXPECT_EQ(heard, expected);
        // Without a size the length is not known for certain.
        EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE),
                  c.hideSize ? QWORD(-1) : QWORD(expected.size() * sizeof(float)));
        if (c.pauseAt >= 0) {
            // The pause stalls the stream; a busy machine may add a stall of its own before the
            // first data arrives. Each stall is reported exactly once, then its end once.
            ASSERT_GE(stalls.size(), 2u);
            EXPECT_EQ(stalls.size() % 2, 0u);
            for (size_t i = 0; i < stalls.size(); ++i) EXPECT_EQ(stalls[i], DWORD(i % 2)) << "report " << i;
        } else {
            EXPECT_TRUE(stalls.empty()) << "a reader that keeps up never stalls the stream";
        }
        EXPECT_EQ(uf.closes.load(), 0);
        EXPECT_TRUE(BASS_StreamFree(ch));
        EXPECT_EQ(uf.closes.load(), 1);
        fclose(uf.f);
    }
}

TEST(UserFileStream, UnreadableFileFailsAndIsClosed) {
    initLibrary();
    UserFile uf;
    uf.f = fopen("/dev/null", "rb");
    ASSERT_NE(uf.f, nullptr);
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &kProcs, &uf), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    EXPECT_EQ(uf.closes.load(), 1);
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kFlags, &kProcs, &uf), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    fclose(uf.f);
}

TEST(UserFileStream, SeeksLikeTheFile) {
    initLibrary();
    const std::string path = fixture("ramp-44k-2ch.cbr.mp3");
    UserFile uf;
    uf.f = fopen(path.c_str(), "rb");
    ASSERT_NE(uf.f, nullptr);
    DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags | BASS_STREAM_PRESCAN, &kProcs, &uf);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags | BASS_STREAM_PRESCAN);
    ASSERT_NE(local, 0u);
    EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), BASS_ChannelGetLength(local, BASS_POS_BYTE));
    // Once the whole file is in, reads after a seek give the samples at once, as a file's do.
    const QWORD size = std::filesystem::file_size(path);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (BASS_StreamGetFilePosition(ch, BASS_FILEPOS_DOWNLOAD) < size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    for (double at : {2.5, 0.5, 3.0}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, at), BASS_POS_BYTE));
        ASSERT_TRUE(BASS_ChannelSetPosition(local, BASS_ChannelSeconds2Bytes(local, at), BASS_POS_BYTE));
        EXPECT_EQ(readFrames(ch, 4096), readFrames(local, 4096));
        EXPECT_EQ(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_START),
                  BASS_StreamGetFilePosition(local, BASS_FILEPOS_START));
    }
    BASS_StreamFree(local);
    BASS_StreamFree(ch);
    EXPECT_EQ(uf.closes.load(), 1);
    fclose(uf.f);
}

// A file many times the read-ahead: mixed beside another channel as fast as it decodes, it
// plays exactly as the file does (no stall, no gap); seeks far either way land where the file's
// do, and what lies far from the decoding is not kept.
TEST(UserFileStream, LongFileInAMixerPlaysAndSeeksAsTheFile) {
    initLibrary();
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 65536);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 500);
    const std::string path = fixture("long-44k-2ch.flac");
    const QWORD size = std::filesystem::file_size(path);
    const std::vector<float> expected = [&] {
        DWORD local = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
        std::vector<float> all = readAll(local);
        BASS_StreamFree(local);
        return all;
    }();
    const std::string silent = (scratchDir() / "silent-70s.wav").string();
    writeWav(silent, 44100, 2, std::vector<float>(44100 * 2 * 70, 0.0f));
    auto open = [&](UserFile& uf, DWORD* mixer, DWORD* quiet) {
        uf.f = fopen(path.c_str(), "rb");
        DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &kProcs, &uf);
        *mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_MIXER_END);
        *quiet = BASS_StreamCreateFile(FALSE, silent.c_str(), 0, 0, kFlags);
        BASS_Mixer_StreamAddChannel(*mixer, ch, BASS_MIXER_CHAN_NORAMPIN);
        BASS_Mixer_StreamAddChannel(*mixer, *quiet, BASS_MIXER_CHAN_NORAMPIN);
        BASS_ChannelSetSync(
            ch, BASS_SYNC_STALL, 0,
            [](HSYNC, DWORD, DWORD data, void* u) { static_cast<UserFile*>(u)->stalls.push_back(data); }, &uf);
        return ch;
    };
    {
        UserFile uf;
        DWORD mixer, quiet, ch = open(uf, &mixer, &quiet);
        ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
        std::vector<float> heard = readAll(mixer, 882);
        ASSERT_EQ(heard.size(), 70u * 44100 * 2);
        heard.resize(expected.size());
        EXPECT_TRUE(heard == expected) << "the file as mixed differs from the file";
        EXPECT_TRUE(uf.stalls.empty());
        BASS_StreamFree(mixer);
        BASS_StreamFree(quiet);
        BASS_StreamFree(ch);
        fclose(uf.f);
    }
    UserFile uf;
    DWORD mixer, quiet, ch = open(uf, &mixer, &quiet);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    readFrames(mixer, 44100 * 2);
    for (double at : {50.0, 5.0, 30.0, 59.0, 1.0}) {
        SCOPED_TRACE(at);
        const QWORD to = BASS_ChannelSeconds2Bytes(ch, at);
        ASSERT_TRUE(BASS_Mixer_ChannelSetPosition(ch, to, BASS_POS_BYTE));
        ASSERT_TRUE(BASS_ChannelSetPosition(quiet, to, BASS_POS_BYTE));
        std::vector<float> heard = readFrames(mixer, 44100 * 2);
        const size_t from = size_t(to / sizeof(float));
        ASSERT_EQ(heard.size(), 44100u * 2);
        EXPECT_TRUE(std::equal(heard.begin(), heard.end(), expected.begin() + std::ptrdiff_t(from)));
    }
    EXPECT_LT(BASS_StreamGetFilePosition(ch, BASS_FILEPOS_DOWNLOAD), size / 2) << "the whole file is kept";
    EXPECT_TRUE(uf.stalls.empty());
    BASS_StreamFree(mixer);
    BASS_StreamFree(quiet);
    BASS_StreamFree(ch);
    EXPECT_EQ(uf.closes.load(), 1);
    fclose(uf.f);
}

// Every clean fixture opens through file procedures: the opening read wakes the reader thread
// even when that rests on a full read-ahead (it used to wait there for ever on some formats),
// and a clip shorter than the buffer is ready as soon as it is decoded whole, not after the
// net timeout. The header of a huge-rate file cannot ask for gigabytes here either.
TEST(UserFileStream, EveryFixtureOpensAndAShortClipOpensAtOnce) {
    initLibrary();
    BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 65536);
    BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 5000);    // more than any of these clips
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 60000);  // what a wait for a full buffer would cost
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(fixture("untagged"))) files.push_back(e.path().string());
    for (const char* f : {"ramp-44k-2ch.alac.caf", "ramp-44k-2ch.s16.caf", "tone-44k-2ch.aiff", "tone-48k-6ch.wv",
                          "tone-44k-2ch.alac.m4a", "tone-44k-2ch.tta", "tone-44k-2ch.ape"})
        files.push_back(fixture(f));
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        if (path.ends_with(".mod") || path.ends_with(".dsf")) continue;  // module music; no decoder for DSD
        UserFile uf;
        uf.f = fopen(path.c_str(), "rb");
        ASSERT_NE(uf.f, nullptr);
        auto opened = std::async(std::launch::async,
                                 [&] { return BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &kProcs, &uf); });
        ASSERT_EQ(opened.wait_for(30s), std::future_status::ready) << "the opening hangs";
        DWORD ch = opened.get();
        ASSERT_NE(ch, 0u) << "error " << BASS_ErrorGetCode();
        BASS_StreamFree(ch);
        fclose(uf.f);
    }
    UserFile uf;
    uf.f =
        fopen((std::string(std::getenv("KW_SOURCE_DIR")) + "/tests/fuzz/corpus/audio_decode/huge-rate-8ch.wav").c_str(),
              "rb");
    ASSERT_NE(uf.f, nullptr);
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &kProcs, &uf), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FORMAT);
    fclose(uf.f);
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 5000);
}

// Freed while a mixer still holds the channel object: the procedures are done with at once (the
// caller may free what its user pointer points at as soon as the free returns).
TEST(UserFileStream, FreedStreamCallsNoProcedureAfterwardsEvenInAMixer) {
    initLibrary();
    const std::string path = fixture("long-44k-2ch.oga");
    struct Counting {
        UserFile file;
        std::atomic<int> reads{0};
    } counting;
    counting.file.f = fopen(path.c_str(), "rb");
    ASSERT_NE(counting.file.f, nullptr);
    BASS_FILEPROCS procs = kProcs;
    procs.close = [](void* u) { static_cast<Counting*>(u)->file.closes++; };
    procs.length = [](void* u) -> QWORD { return kProcs.length(&static_cast<Counting*>(u)->file); };
    procs.read = [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* c = static_cast<Counting*>(u);
        c->reads++;
        std::this_thread::sleep_for(1ms);  // a slow reader: the file is far from read when freed
        return kProcs.read(buffer, length, &c->file);
    };
    DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &procs, &counting);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    DWORD mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, ch, 0));
    readFrames(mixer, 2048);
    EXPECT_TRUE(BASS_StreamFree(ch));
    EXPECT_EQ(counting.file.closes.load(), 1);
    const int reads = counting.reads.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counting.reads.load(), reads);
    readFrames(mixer, 2048);  // the mixer lets go of it
    BASS_StreamFree(mixer);
    EXPECT_EQ(counting.file.closes.load(), 1);
    fclose(counting.file.f);
}

// A read procedure may free its own stream, and be the last to let go of it: the stream goes
// (closed once, no procedure called afterwards) and the reading thread ends.
TEST(UserFileStream, ReadProcedureMayFreeItsOwnStream) {
    initLibrary();
    const std::string path = fixture("long-44k-2ch.oga");
    struct Freeing {
        UserFile file;
        std::atomic<DWORD> handle{0};
        std::atomic<bool> wanted{false}, idle{false}, freedOk{false}, freed{false};
        std::atomic<int> readsAfter{0};
    } freeing;
    freeing.file.f = fopen(path.c_str(), "rb");
    ASSERT_NE(freeing.file.f, nullptr);
    BASS_FILEPROCS procs = kProcs;
    procs.close = [](void* u) { static_cast<Freeing*>(u)->file.closes++; };
    procs.length = [](void* u) -> QWORD { return kProcs.length(&static_cast<Freeing*>(u)->file); };
    procs.read = [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* f = static_cast<Freeing*>(u);
        if (f->freed) {
            f->readsAfter++;
            return 0;
        }
        if (DWORD h = f->handle.load()) {
            // Once the test holds the stream no more, so that this thread lets go of it last.
            f->wanted = true;
            f->freedOk = waitFor([f] { return f->idle.load(); }) && BASS_StreamFree(h);
            f->freed = true;  // the last touch of the test's objects
            return 0;
        }
        return kProcs.read(buffer, length, &f->file);
    };
    DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &procs, &freeing);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    freeing.handle = ch;
    // Decoding asks for more of the file.
    std::vector<float> buf(4096);
    EXPECT_TRUE(waitFor([&] {
        if (!freeing.wanted) BASS_ChannelGetData(ch, buf.data(), DWORD(buf.size() * sizeof(float)) | BASS_DATA_FLOAT);
        return freeing.wanted.load();
    }));
    freeing.idle = true;
    ASSERT_TRUE(waitFor([&] { return freeing.freed.load(); }));
    EXPECT_TRUE(freeing.freedOk);
    EXPECT_FALSE(BASS_ChannelIsActive(ch));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(freeing.file.closes.load(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(freeing.readsAfter.load(), 0) << "no read after the free";
    fclose(freeing.file.f);
}

// A read procedure that asks for the file position while another thread seeks the stream far
// ahead (and waits, holding the channel, for the bytes that procedure is fetching).
TEST(UserFileStream, ReadProcedureMayAskTheFilePositionDuringASeek) {
    initLibrary();
    const std::string path = fixture("long-44k-2ch.oga");
    struct Asking {
        UserFile file;
        std::atomic<DWORD> handle{0};
    } asking;
    asking.file.f = fopen(path.c_str(), "rb");
    ASSERT_NE(asking.file.f, nullptr);
    BASS_FILEPROCS procs = kProcs;
    procs.close = [](void*) {};
    procs.length = [](void* u) -> QWORD { return kProcs.length(&static_cast<Asking*>(u)->file); };
    procs.read = [](void* buffer, DWORD length, void* u) -> DWORD {
        auto* a = static_cast<Asking*>(u);
        if (DWORD h = a->handle.load()) BASS_StreamGetFilePosition(h, BASS_FILEPOS_CURRENT);
        return kProcs.read(buffer, length, &a->file);
    };
    DWORD ch = BASS_StreamCreateFileUser(STREAMFILE_BUFFER, kFlags, &procs, &asking);
    ASSERT_NE(ch, 0u) << BASS_ErrorGetCode();
    asking.handle = ch;
    auto seek = std::async(std::launch::async, [ch] {
        return BASS_ChannelSetPosition(ch, BASS_ChannelSeconds2Bytes(ch, 55.0), BASS_POS_BYTE);
    });
    if (seek.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the seek waits for ever";
        std::_Exit(1);  // the threads cannot be freed
    }
    EXPECT_TRUE(seek.get());
    BASS_StreamFree(ch);
    fclose(asking.file.f);
}
