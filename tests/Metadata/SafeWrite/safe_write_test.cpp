// A tag write either succeeds with a file that reads back as written (in our reader, ffmpeg and
// mutagen) or fails with an error and leaves the file's bytes as they were: on a full disk, in
// place where the file cannot be replaced, and on damaged files found from outside.

#include "../TagLibHandlers/handler_test_support.h"
#include "no_space.h"

#include "Metadata/Core/AttachedPicture.h"
#include "Metadata/MP4Metadata/MP4Metadata.h"
#include "Metadata/SafeWrite/MemoryImageStream.h"
#include "Metadata/TagLibHandlers/AIFFMetadata.h"
#include "Metadata/TagLibHandlers/DSFMetadata.h"
#include "Metadata/TagLibHandlers/FLACMetadata.h"
#include "Metadata/TagLibHandlers/MODMetadata.h"
#include "Metadata/TagLibHandlers/MP3Metadata.h"
#include "Metadata/TagLibHandlers/MonkeysAudioMetadata.h"
#include "Metadata/TagLibHandlers/MusepackMetadata.h"
#include "Metadata/TagLibHandlers/OggFLACMetadata.h"
#include "Metadata/TagLibHandlers/OggOpusMetadata.h"
#include "Metadata/TagLibHandlers/OggSpeexMetadata.h"
#include "Metadata/TagLibHandlers/OggVorbisMetadata.h"
#include "Metadata/TagLibHandlers/TrueAudioMetadata.h"
#include "Metadata/TagLibHandlers/WAVEMetadata.h"
#include "Metadata/TagLibHandlers/WavPackMetadata.h"
#include "Utils/CFWrapper.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

using namespace kw::test;
using Trellum::CFWrapper;
using Trellum::Audio::AttachedPicture;
using Trellum::Audio::Metadata;
namespace fs = std::filesystem;
using Create = Metadata::unique_ptr (*)(CFURLRef);

namespace {

struct Format {
    const char* fixture;
    Create create;
};

// The fifteen writable kinds of file: fourteen TagLib formats less the tracker modules, and
// MPEG-4 with AAC and with Apple Lossless.
const Format kFormats[] = {
    {"tone-44k-2ch.wv", Trellum::Audio::WavPack::CreateMetadata},
    {"tone-dsd64-2ch.dsf", Trellum::Audio::DSFMetadata::CreateMetadata},
    {"tone-44k-2ch.spx", Trellum::Audio::OggSpeexMetadata::CreateMetadata},
    {"tone-44k-2ch.tta", Trellum::Audio::TrueAudioMetadata::CreateMetadata},
    {"tone-44k-2ch.aiff", Trellum::Audio::AIFFMetadata::CreateMetadata},
    {"tone-44k-2ch.mpc", Trellum::Audio::Musepack::CreateMetadata},
    {"tone-44k-2ch.ogg", Trellum::Audio::OggVorbisMetadata::CreateMetadata},
    {"tone-44k-2ch.flac", Trellum::Audio::FLACMetadata::CreateMetadata},
    {"tone-44k-2ch.oga", Trellum::Audio::OggFLACMetadata::CreateMetadata},
    {"tone-44k-2ch.s16.wav", Trellum::Audio::WAVEMetadata::CreateMetadata},
    {"tone-44k-2ch.cbr.mp3", Trellum::Audio::MP3Metadata::CreateMetadata},
    {"tone-44k-2ch.ape", Trellum::Audio::MonkeysAudioMetadata::CreateMetadata},
    {"tone-44k-2ch.opus", Trellum::Audio::OggOpusMetadata::CreateMetadata},
    {"mp4/aac-2ch.m4a", Trellum::Audio::MP4Metadata::CreateMetadata},
    {"mp4/alac16-2ch.m4a", Trellum::Audio::MP4Metadata::CreateMetadata},
};

std::vector<char> Bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string Run(const std::string& command, int* status = nullptr) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        const int s = pclose(pipe);
        if (status) *status = s;
    }
    return out;
}

// The decoded audio's checksum; empty, with the test failed, when ffmpeg cannot decode it all.
std::string AudioChecksum(const fs::path& file) {
    int status = -1;
    const std::string out = Run("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:a -f md5 -", &status);
    EXPECT_EQ(status, 0) << file << ": " << out;
    EXPECT_EQ(out.rfind("MD5=", 0), 0u) << file << ": " << out;
    return status == 0 ? out : "";
}

// A valid 200 KB PNG: the 16x8 cover with a large text chunk before its end.
CFDataRef CreateLargePicture() {
    std::vector<char> png = Bytes(Fixture("images/cover-16x8.png"));
    std::string chunk = "tEXtComment";
    chunk.push_back('\0');
    chunk.append(200 * 1024, 'x');
    const uint32_t length = static_cast<uint32_t>(chunk.size() - 4);
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size()));
    std::string block;
    for (uint32_t v : {length})
        for (int s = 24; s >= 0; s -= 8) block.push_back(static_cast<char>(v >> s));
    block += chunk;
    for (int s = 24; s >= 0; s -= 8) block.push_back(static_cast<char>(crc >> s));
    png.insert(png.end() - 12, block.begin(), block.end());  // before the IEND chunk
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(png.data()), static_cast<CFIndex>(png.size()));
}

Metadata::unique_ptr Read(Create create, const fs::path& path, CFErrorRef* error = nullptr) {
    CFWrapper<CFURLRef> url(CreateURL(path));
    auto m = create(url);
    if (!m->ReadMetadata(error)) return nullptr;
    return m;
}

// Title and a 200 KB front cover, written; the error's texts or "" on success.
bool WriteTitleAndCover(Create create, const fs::path& path, CFDataRef picture, std::string& error) {
    auto m = Read(create, path);
    if (!m) {
        error = "cannot read";
        return false;
    }
    m->SetTitle(CFSTR("Full Disk"));
    m->RemoveAllAttachedPictures();
    m->AttachPicture(std::make_shared<AttachedPicture>(picture, AttachedPicture::FrontCover, CFSTR("cover")));
    CFWrapper<CFErrorRef> e;
    const bool written = m->WriteMetadata(e.out());
    error = written ? "" : ErrorTexts(e);
    return written;
}

void ExpectReadsBackEverywhere(Create create, const fs::path& path, CFDataRef picture) {
    auto m = Read(create, path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(Text(*m, Metadata::kTitleKey), std::optional<std::string>("Full Disk"));
    bool found = false;
    for (const auto& p : m->GetAttachedPictures()) found = found || CFEqual(p->GetData(), picture);
    EXPECT_TRUE(found) << "the cover did not read back";
    AudioChecksum(path);
    EXPECT_EQ(MutagenView(path).rfind("Full Disk|", 0), 0u) << MutagenView(path);
}

std::vector<fs::path> Entries(const fs::path& dir) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename());
    return entries;
}

}  // namespace

// Room for nothing, for half the file, and for all of it: each write either fails and leaves
// the file's bytes alone, or succeeds and reads back everywhere. No temporary file stays.
TEST(SafeWrite, FullDiskInEveryFormat) {
    CFWrapper<CFDataRef> picture(CreateLargePicture());
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.fixture);
        const std::size_t size = fs::file_size(Fixture(f.fixture));
        for (const std::size_t room : {std::size_t{0}, size / 2, size + (4 << 20)}) {
            SCOPED_TRACE(room);
            ScratchDir dir;
            const fs::path path = dir.copy(f.fixture);
            const std::vector<char> before = Bytes(path);
            std::string error;
            bool written;
            {
                kw::test::no_space::Armed full(dir.path(), room);
                written = WriteTitleAndCover(f.create, path, picture, error);
            }
            EXPECT_EQ(Entries(dir.path()), std::vector<fs::path>{path.filename()});
            if (room < size) {
                EXPECT_FALSE(written);
                EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
            }
            if (written)
                ExpectReadsBackEverywhere(f.create, path, picture);
            else
                EXPECT_EQ(Bytes(path), before) << "a failed write changed the file";
            if (room > size) {
                EXPECT_TRUE(written) << error;
            }
        }
    }
}

// A file with a second hard link cannot be replaced without splitting the two names: it is
// written in place, and only once the room for its new size is reserved.
TEST(SafeWrite, InPlaceWhenTheFileHasOtherLinks) {
    CFWrapper<CFDataRef> picture(CreateLargePicture());
    for (const char* fixture : {"tone-44k-2ch.cbr.mp3", "tone-44k-2ch.flac", "tone-44k-2ch.ogg", "mp4/aac-2ch.m4a",
                                "tone-44k-2ch.s16.wav", "tone-44k-2ch.aiff"}) {
        SCOPED_TRACE(fixture);
        const Format* format = nullptr;
        for (const auto& f : kFormats)
            if (std::string(f.fixture) == fixture) format = &f;
        for (const bool room : {false, true}) {
            ScratchDir dir;
            const fs::path path = dir.copy(fixture);
            const fs::path link = dir.path() / "other-name";
            fs::create_hard_link(path, link);
            const std::vector<char> before = Bytes(path);
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            std::string error;
            bool written;
            {
                kw::test::no_space::Armed full(dir.path(), room ? (8u << 20) : 1000);
                written = WriteTitleAndCover(format->create, path, picture, error);
            }
            EXPECT_EQ(written, room) << error;
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_nlink, 2u);
            EXPECT_EQ(Bytes(link), Bytes(path));
            if (written)
                ExpectReadsBackEverywhere(format->create, path, picture);
            else
                EXPECT_EQ(Bytes(path), before);
        }
    }
}

// What a tag family respells or cannot hold does not fail a write: an ID3v2 genre written as
// its number reads as its name, a rating above 255 does not fit its byte.
TEST(SafeWrite, RespelledValuesDoNotFailAWrite) {
    ScratchDir dir;
    const fs::path path = dir.copy("tone-44k-2ch.cbr.mp3");
    auto m = Read(Trellum::Audio::MP3Metadata::CreateMetadata, path);
    ASSERT_TRUE(m);
    m->SetGenre(CFSTR("17"));
    const int rating = 300;
    CFWrapper<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberIntType, &rating));
    m->SetRating(number);
    m->SetTitle(CFSTR("Respelled"));
    CFWrapper<CFErrorRef> error;
    ASSERT_TRUE(m->WriteMetadata(error.out())) << ErrorTexts(error);
    EXPECT_EQ(Text(*Read(Trellum::Audio::MP3Metadata::CreateMetadata, path), Metadata::kTitleKey),
              std::optional<std::string>("Respelled"));
}

// A folder that cannot be written to has no room for a new file: the write goes in place. Root
// may write into any folder, so as root the write runs in a child that became "nobody".
TEST(SafeWrite, InPlaceInAFolderThatCannotBeWritten) {
    const bool root = ::geteuid() == 0;
    CFWrapper<CFDataRef> picture(CreateLargePicture());
    for (const char* fixture : {"tone-44k-2ch.flac", "tone-44k-2ch.s16.wav", "tone-44k-2ch.aiff"}) {
        SCOPED_TRACE(fixture);
        const Format* format = nullptr;
        for (const auto& f : kFormats)
            if (std::string(f.fixture) == fixture) format = &f;
        ScratchDir dir;
        const fs::path path = dir.copy(fixture);
        struct stat was {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        std::string error;
        bool written = false;
        if (root) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
                ::_exit(WriteTitleAndCover(format->create, path, picture, error) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            written = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            error = "the child's write failed with status " + std::to_string(status);
        } else {
            written = WriteTitleAndCover(format->create, path, picture, error);
        }
        fs::permissions(dir.path(), fs::perms::owner_all);
        ASSERT_TRUE(written) << error;
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino);
        EXPECT_EQ(Entries(dir.path()), std::vector<fs::path>{path.filename()});
        ExpectReadsBackEverywhere(format->create, path, picture);
    }
}

// The image a write works on refuses what no tag write needs: growing past its limit (a
// writer looping over a count from a damaged file) and writing past its end.
TEST(SafeWrite, ImageRefusesRunawayGrowth) {
    Trellum::Audio::MemoryImageStream image(std::vector<char>(100, 'a'), 150);
    image.insert(TagLib::ByteVector(40, 'b'), 10, 0);
    EXPECT_EQ(image.length(), 140);
    EXPECT_THROW(image.insert(TagLib::ByteVector(20, 'c'), 0, 0), Trellum::Audio::MemoryImageStream::Refused);
    EXPECT_THROW(image.insert(TagLib::ByteVector(1, 'c'), 141, 0), Trellum::Audio::MemoryImageStream::Refused);
    image.seek(145);
    EXPECT_THROW(image.writeBlock(TagLib::ByteVector(10, 'd')), Trellum::Audio::MemoryImageStream::Refused);
    image.seek(-1, TagLib::IOStream::End);
    EXPECT_EQ(image.tell(), 139);
    image.seek(-1000, TagLib::IOStream::Current);  // before the start: the position stays
    EXPECT_EQ(image.tell(), 139);
    image.removeBlock(0, 100);
    EXPECT_EQ(image.length(), 40);
    EXPECT_EQ(image.release().size(), 40u);
}

// The new file takes the original's place with its mode, owner and extended attributes; a
// symbolic link stays a link to the written file.
TEST(SafeWrite, ReplacementKeepsModeOwnerAttributesAndLinks) {
    ScratchDir dir;
    const fs::path path = dir.copy("tone-44k-2ch.flac");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
    }
    const bool xattrs = ::setxattr(path.c_str(), "user.kw-test", "kept", 4, 0) == 0;
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    const fs::path link = dir.path() / "link.flac";
    fs::create_symlink(path.filename(), link);

    auto m = Read(Trellum::Audio::FLACMetadata::CreateMetadata, link);
    ASSERT_TRUE(m);
    m->SetTitle(CFSTR("Kept"));
    CFWrapper<CFErrorRef> error;
    ASSERT_TRUE(m->WriteMetadata(error.out())) << ErrorTexts(error);

    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, was.st_ino) << "not replaced";
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_EQ(now.st_uid, was.st_uid);
    EXPECT_EQ(now.st_gid, was.st_gid);
    if (xattrs) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.kw-test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Text(*Read(Trellum::Audio::FLACMetadata::CreateMetadata, path), Metadata::kTitleKey),
              std::optional<std::string>("Kept"));
    EXPECT_EQ(Entries(dir.path()).size(), 2u);
}

namespace {

fs::path Repro(const std::string& name) {
    const char* source = std::getenv("KW_SOURCE_DIR");
    if (!source) throw std::runtime_error("KW_SOURCE_DIR is not set");
    return fs::path(source) / "tests/Metadata/SafeWrite/repro" / name;
}

}  // namespace

// A chunk-offset table that claims 0x80000001 entries: the write once grew the file without
// end. It is refused, the file unchanged.
TEST(SafeWrite, MPEG4TableLargerThanItsBoxIsNotWritten) {
    ScratchDir dir;
    const fs::path path = dir.path() / "grows.m4a";
    fs::copy_file(Repro("mp4-write-grows-0276.m4a"), path);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<char> before = Bytes(path);
    auto m = Read(Trellum::Audio::MP4Metadata::CreateMetadata, path);
    ASSERT_TRUE(m) << "the file reads normally";
    m->SetTitle(CFSTR("Grows"));
    CFWrapper<CFErrorRef> error;
    EXPECT_FALSE(m->WriteMetadata(error.out()));
    EXPECT_NE(error.get(), nullptr);
    EXPECT_EQ(Bytes(path), before);
}

// Writing a short Ogg FLAC clip kept its comment block but cleared the flag that ends the
// metadata, and the clip no longer opened.
TEST(SafeWrite, OggFLACStaysReadableWithItsAudio) {
    ScratchDir dir;
    const fs::path path = dir.path() / "short.oga";
    fs::copy_file(Repro("oggflac-short-unreadable-after-write.oga"), path);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    const std::string audio = AudioChecksum(path);
    for (const char* title : {"Short", "A title long enough to need another page of the stream, well, perhaps"}) {
        auto m = Read(Trellum::Audio::OggFLACMetadata::CreateMetadata, path);
        ASSERT_TRUE(m);
        CFWrapper<CFStringRef> text(CFStringCreateWithCString(nullptr, title, kCFStringEncodingUTF8));
        m->SetTitle(text);
        CFWrapper<CFErrorRef> error;
        ASSERT_TRUE(m->WriteMetadata(error.out())) << ErrorTexts(error);
        auto again = Read(Trellum::Audio::OggFLACMetadata::CreateMetadata, path);
        ASSERT_TRUE(again) << "our reader refuses the written file";
        EXPECT_EQ(Text(*again, Metadata::kTitleKey), std::optional<std::string>(title));
        EXPECT_EQ(AudioChecksum(path), audio);
        EXPECT_EQ(MutagenView(path).rfind(std::string(title) + "|", 0), 0u) << MutagenView(path);
    }
}

// An AIFF file cut short (an unfinished download) whose sound chunk runs past its end: a write
// once made the container's length cover only the chunks that fit, and every sample was lost.
// Through the rename and in place, the audio is kept byte for byte or the file is unchanged.
TEST(SafeWrite, CutShortAIFFKeepsItsAudio) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "in place" : "renamed");
        ScratchDir dir;
        const fs::path path = dir.path() / "cut.aiff";
        fs::copy_file(Repro("aiff-cut-short-loses-audio.aiff"), path);
        if (linked) fs::create_hard_link(path, dir.path() / "other-name");
        const std::vector<char> before = Bytes(path);
        const std::string audio = AudioChecksum(path);
        CFWrapper<CFURLRef> url(CreateURL(path));
        auto m = Trellum::Audio::AIFFMetadata::CreateMetadata(url);
        m->SetTitle(CFSTR("Cut short"));
        CFWrapper<CFErrorRef> error;
        if (m->WriteMetadata(error.out()))
            EXPECT_EQ(AudioChecksum(path), audio);
        else
            EXPECT_EQ(Bytes(path), before) << ErrorTexts(error);
    }
}

// A metadata pointer of 2^64-5 wrapped around and put the tag inside the audio. The file has
// no "data" chunk where one belongs either: it reads, but it is refused for writing, unchanged.
TEST(SafeWrite, DSFPointerThatWrapsAroundIsNotWritten) {
    ScratchDir dir;
    const fs::path path = dir.path() / "wrap.dsf";
    fs::copy_file(Repro("dsf-pointer-wrap.dsf"), path);
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    const std::vector<char> before = Bytes(path);
    auto m = Read(Trellum::Audio::DSFMetadata::CreateMetadata, path);
    ASSERT_TRUE(m);
    m->SetTitle(CFSTR("Wrapped"));
    CFWrapper<CFErrorRef> error;
    EXPECT_FALSE(m->WriteMetadata(error.out()));
    EXPECT_NE(ErrorTexts(error).find("Unable to write metadata"), std::string::npos) << ErrorTexts(error);
    EXPECT_EQ(Bytes(path), before);
}

// A stale pointer past the end of a sound file is mended: the tag goes after the audio, which
// stays as it was, and reads back everywhere.
TEST(SafeWrite, DSFPointerPastTheEndIsMended) {
    ScratchDir dir;
    const fs::path path = dir.copy("tone-dsd64-2ch.dsf");
    std::vector<char> bytes = Bytes(path);
    const std::string audio = AudioChecksum(path);
    for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<char>(0xFF - (i == 0 ? 4 : 0));  // 2^64 - 5
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto m = Read(Trellum::Audio::DSFMetadata::CreateMetadata, path);
    ASSERT_TRUE(m);
    m->SetTitle(CFSTR("Mended"));
    CFWrapper<CFErrorRef> error;
    ASSERT_TRUE(m->WriteMetadata(error.out())) << ErrorTexts(error);
    const std::vector<char> after = Bytes(path);
    // The audio (the "data" chunk at 80, its size at 84) is as it was; the old tag stays behind
    // it as bytes no pointer names, and the new one follows.
    std::size_t dataSize = 0;
    for (int i = 7; i >= 0; --i) dataSize = dataSize << 8 | static_cast<unsigned char>(bytes[84 + i]);
    const std::size_t audioEnd = 80 + dataSize;
    ASSERT_GE(after.size(), audioEnd);
    EXPECT_TRUE(std::equal(bytes.begin() + 28, bytes.begin() + audioEnd, after.begin() + 28));
    EXPECT_EQ(Text(*Read(Trellum::Audio::DSFMetadata::CreateMetadata, path), Metadata::kTitleKey),
              std::optional<std::string>("Mended"));
    EXPECT_EQ(AudioChecksum(path), audio);
    EXPECT_EQ(MutagenView(path).rfind("Mended|", 0), 0u) << MutagenView(path);
}

// Implausible DSF layouts (a format chunk of another size, audio that runs past the end, a
// pointer into the audio) are refused for writing, the file unchanged.
TEST(SafeWrite, ImplausibleDSFIsRefusedForWriting) {
    const auto patch = [](std::vector<char>& b, std::size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const std::vector<char> fixture = Bytes(Fixture("tone-dsd64-2ch.dsf"));
    const struct {
        const char* what;
        std::size_t at;
        uint64_t value;
    } cases[] = {
        {"format chunk size", 32, 1ull << 40},
        {"data chunk size", 84, 1ull << 40},
        {"pointer into the audio", 20, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path path = dir.path() / "odd.dsf";
        std::vector<char> bytes = fixture;
        patch(bytes, c.at, c.value);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        CFWrapper<CFURLRef> url(CreateURL(path));
        auto m = Trellum::Audio::DSFMetadata::CreateMetadata(url);
        m->SetTitle(CFSTR("Refused"));
        CFWrapper<CFErrorRef> error;
        EXPECT_FALSE(m->WriteMetadata(error.out()));
        EXPECT_NE(error.get(), nullptr);
        EXPECT_EQ(Bytes(path), bytes);
    }
}

// The entry for a file the caller opened: every read goes through the descriptor, from the
// file's first byte whatever the descriptor's offset, so the file that was checked is the one
// read, even after its name was given to a FIFO.
TEST(SafeWrite, ReadsThroughAnOpenDescriptor) {
    const struct {
        const char *fixture, *format, *codec;
    } cases[] = {{"tone-44k-2ch.flac", "FLAC", "FLAC"},
                 {"tone-44k-2ch.s16.wav", "WAVE", "WAV"},
                 {"tone-44k-2ch.aiff", "AIFF", "AIFF"}};
    for (const auto& [fixture, format, codec] : cases) {
        SCOPED_TRACE(fixture);
        ScratchDir dir;
        const fs::path path = dir.copy(fixture);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        ::lseek(fd, 1234, SEEK_SET);  // the descriptor's offset is not relied on
        CFWrapper<CFURLRef> url(CreateURL(path));
        CFWrapper<CFErrorRef> error;
        auto m = Metadata::CreateMetadataForFileDescriptor(fd, url, error.out());
        ASSERT_TRUE(m) << ErrorTexts(error);
        EXPECT_EQ(Text(*m, Metadata::kFormatNameKey), std::optional<std::string>(format));
        EXPECT_TRUE(m->GetValue(Metadata::kSampleRateKey));
        auto forced = Metadata::CreateMetadataForFileDescriptorWithCodecName(fd, url, codec, nullptr);
        ASSERT_TRUE(forced);
        EXPECT_EQ(Text(*forced, Metadata::kFormatNameKey), std::optional<std::string>(format));
        EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the descriptor stays the caller's";
        ::close(fd);
    }
}
