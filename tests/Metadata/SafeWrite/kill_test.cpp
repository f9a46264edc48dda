// A tag write killed at any step leaves a file that reads as the old one or as the new one,
// with its audio, and the next write leaves nothing of the killed one behind; two processes
// writing one file at once end with one write's file, never a mix; a reader waits for a writer.

#include "../TagLibHandlers/handler_test_support.h"
#include "kill_points.h"

#include "Metadata/SafeWrite/DescriptorStream.h"
#include "Metadata/TagLibHandlers/DSFMetadata.h"
#include "Metadata/TagLibHandlers/MP3Metadata.h"
#include "Metadata/TagLibHandlers/TrueAudioMetadata.h"
#include "Metadata/TagLibHandlers/WAVEMetadata.h"
#include "Utils/CFWrapper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace kw::test;
using Trellum::CFWrapper;
using Trellum::Audio::Metadata;
namespace fs = std::filesystem;
using Create = Metadata::unique_ptr (*)(CFURLRef);

namespace {

std::vector<char> Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file as the library's readers see it.
std::vector<char> Seen(const fs::path& p) {
    Trellum::Audio::DescriptorStream stream(-1, p.string());
    const TagLib::ByteVector all = stream.readBlock(static_cast<unsigned long>(stream.length()));
    return {all.data(), all.data() + all.size()};
}

std::string AudioChecksum(const fs::path& file) {
    std::string out;
    if (FILE* pipe =
            popen(("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:a -f md5 - 2>&1").c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

std::vector<fs::path> Entries(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Title, artist and a comment long enough to make the tag at the start of a file grow (every
// byte after it then moves).
bool WriteTags(Create create, const fs::path& path, const char* title, const char* artist) {
    CFWrapper<CFURLRef> url(CreateURL(path));
    auto m = create(url);
    if (!m->ReadMetadata(nullptr)) return false;
    CFWrapper<CFStringRef> t(CFStringCreateWithCString(nullptr, title, kCFStringEncodingUTF8));
    CFWrapper<CFStringRef> a(CFStringCreateWithCString(nullptr, artist, kCFStringEncodingUTF8));
    const std::string long_comment(20000, 'c');
    CFWrapper<CFStringRef> c(CFStringCreateWithCString(nullptr, long_comment.c_str(), kCFStringEncodingUTF8));
    m->SetTitle(t);
    m->SetArtist(a);
    m->SetComment(c);
    return m->WriteMetadata(nullptr);
}

std::optional<std::string> ReadTitle(Create create, const fs::path& path) {
    CFWrapper<CFURLRef> url(CreateURL(path));
    auto m = create(url);
    if (!m->ReadMetadata(nullptr)) return std::string("(unreadable)");
    return Text(*m, Metadata::kTitleKey);
}

struct Case {
    const char* fixture;
    Create create;
};

const Case kCases[] = {
    {"tone-44k-2ch.cbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata},
    {"tone-44k-2ch.s16.wav", Trellum::Audio::WAVEMetadata::CreateMetadata},
    {"tone-44k-2ch.tta", Trellum::Audio::TrueAudioMetadata::CreateMetadata},
};

}  // namespace

// Through the rename (the only name) and in place (a second hard link), a child process writes
// and is killed at its first, second, ... step until one write runs to the end.
TEST(SafeWriteKill, EveryStepLeavesTheOldOrTheNewFile) {
    for (const Case& c : kCases) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.fixture) + (inPlace ? " in place" : " renamed"));
            ScratchDir reference;
            const fs::path original = reference.copy(c.fixture);
            const std::vector<char> oldBytes = Bytes(original);
            const std::string audio = AudioChecksum(original);
            const auto oldTitle = ReadTitle(c.create, original);
            ASSERT_TRUE(WriteTags(c.create, original, "Killed", "Killer"));
            const std::vector<char> newBytes = Bytes(original);

            bool finished = false;
            for (int step = 1; step < 200 && !finished; ++step) {
                SCOPED_TRACE("killed at step " + std::to_string(step));
                ScratchDir dir;
                const fs::path path = dir.copy(c.fixture);
                if (inPlace) fs::create_hard_link(path, dir.path() / "other-name");
                const std::vector<fs::path> names = Entries(dir.path());
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    kill_points::Arm(step);
                    ::_exit(WriteTags(c.create, path, "Killed", "Killer") ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                finished = !WIFSIGNALED(status);
                if (finished) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                }

                const std::vector<char> seen = Seen(path);
                EXPECT_TRUE(seen == oldBytes || seen == newBytes) << "a file neither old nor new";
                const auto title = ReadTitle(c.create, path);
                EXPECT_TRUE(title == oldTitle || title == std::optional<std::string>("Killed")) << title.value_or("");
                if (finished) {
                    EXPECT_EQ(seen, newBytes);
                }

                // The next write finishes what the killed one left and keeps nothing of it.
                ASSERT_TRUE(WriteTags(c.create, path, "Next", "Writer"));
                EXPECT_EQ(ReadTitle(c.create, path), std::optional<std::string>("Next"));
                EXPECT_EQ(Entries(dir.path()), names) << "a temporary file was left behind";
                EXPECT_EQ(AudioChecksum(path), audio);
            }
            EXPECT_TRUE(finished) << "the write never ran to its end";
        }
    }
}

// Two processes write one file (with a second hard link, so in place; and through the rename)
// at the same moment, fifty times: each time the file holds one write's title and artist, and
// its audio.
TEST(SafeWriteKill, TwoWritersEndWithOneWrite) {
    const Case cases[] = {
        {"tone-dsd64-2ch.dsf", Trellum::Audio::DSFMetadata::CreateMetadata},
        {"tone-44k-2ch.cbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata},
    };
    for (const Case& c : cases) {
        for (const bool linked : {true, false}) {
            SCOPED_TRACE(std::string(c.fixture) + (linked ? " linked" : " alone"));
            std::vector<char> audioBefore;
            for (int round = 0; round < 50; ++round) {
                SCOPED_TRACE(round);
                ScratchDir dir;
                const fs::path path = dir.copy(c.fixture);
                if (linked) fs::create_hard_link(path, dir.path() / "other-name");
                int go[2];
                ASSERT_EQ(::pipe(go), 0);
                pid_t children[2];
                for (int w = 0; w < 2; ++w) {
                    children[w] = ::fork();
                    ASSERT_GE(children[w], 0);
                    if (children[w] == 0) {
                        ::close(go[1]);
                        char byte;
                        if (::read(go[0], &byte, 1) != 1) ::_exit(3);
                        const bool written = w == 0 ? WriteTags(c.create, path, "Title A", "Artist A")
                                                    : WriteTags(c.create, path, "Title B", "Artist B");
                        ::_exit(written ? 0 : 1);
                    }
                }
                ::close(go[0]);
                ASSERT_EQ(::write(go[1], "gg", 2), 2);  // both at once
                ::close(go[1]);
                int succeeded = 0;
                for (pid_t child : children) {
                    int status = 0;
                    ASSERT_EQ(::waitpid(child, &status, 0), child);
                    ASSERT_TRUE(WIFEXITED(status)) << status;
                    succeeded += WEXITSTATUS(status) == 0;
                }
                EXPECT_GE(succeeded, 1);
                CFWrapper<CFURLRef> url(CreateURL(path));
                auto m = c.create(url);
                ASSERT_TRUE(m->ReadMetadata(nullptr));
                const auto title = Text(*m, Metadata::kTitleKey), artist = Text(*m, Metadata::kArtistKey);
                const bool a =
                    title == std::optional<std::string>("Title A") && artist == std::optional<std::string>("Artist A");
                const bool b =
                    title == std::optional<std::string>("Title B") && artist == std::optional<std::string>("Artist B");
                EXPECT_TRUE(a || b) << title.value_or("-") << " / " << artist.value_or("-");
                if (linked) {
                    EXPECT_EQ(Bytes(path), Bytes(dir.path() / "other-name"));
                }
                EXPECT_EQ(Entries(dir.path()).size(), linked ? 2u : 1u);
                if (round == 0 || round == 49) {
                    const std::string audio = AudioChecksum(path);
                    if (audioBefore.empty()) audioBefore.assign(audio.begin(), audio.end());
                    EXPECT_EQ(std::string(audioBefore.begin(), audioBefore.end()), audio);
                }
            }
        }
    }
}

// A reader waits for the writer that holds the file: what it reads is the file once the
// writer let go, not the bytes the writer had half changed.
TEST(SafeWriteKill, ReadersWaitForTheWriter) {
    ScratchDir dir;
    const fs::path path = dir.copy("tone-44k-2ch.cbr.mp3");
    const auto create = Trellum::Audio::MP3Metadata::CreateMetadata;
    const auto title = ReadTitle(create, path);
    const std::vector<char> good = Bytes(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const std::vector<char> junk(4096, 'x');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 4096);

    std::optional<std::string> seen;
    std::thread reader([&] { seen = ReadTitle(create, path); });
    ::usleep(200 * 1000);  // time for the reader to find the file held (a late one waits as well)
    ASSERT_EQ(::pwrite(fd, good.data(), 4096, 0), 4096);
    lock.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    reader.join();
    ::close(fd);
    EXPECT_EQ(seen, title);
}
