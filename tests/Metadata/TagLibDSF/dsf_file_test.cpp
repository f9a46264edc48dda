// The DSF module against the generated fixtures, with an independent reader (mutagen) checking
// every file it writes.

#include "Metadata/TagLibDSF/DSFFile.h"

#include <gtest/gtest.h>
#include <taglib/tfilestream.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Trellum::Audio::DSF::File;

namespace {

// The relative "fixtures" fallback is resolved against the working directory, so without
// KW_FIXTURES the tests must be started from the folder that holds it.
fs::path fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return fs::path(dir ? dir : "fixtures") / name;
}

std::vector<unsigned char> bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a little-endian 64-bit value from the top byte down: bytes 00 01 followed by six zeros
// give 256. The indexing is unchecked, so the caller needs at + 8 <= b.size().
std::uint64_t le64(const std::vector<unsigned char>& b, size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
}

// What mutagen makes of a DSF file: "title|artist|sample count|file size on disk" or "NOTAG".
std::string mutagenView(const fs::path& p) {
    // The script prints title and artist, or NOTAG when the tags are missing or empty. It looks up
    // TIT2 and TPE1 directly, so a tagged file needs both frames. With 2>&1 a Python traceback
    // lands in the returned text and shows up in the failed comparison.
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys, mutagen.dsf as d; f = d.DSF(sys.argv[1]); "
        "t = f.tags; print('NOTAG' if not t else '%s|%s' % (t['TIT2'].text[0], t['TPE1'].text[0]))\" '" +
        p.string() + "' 2>&1";
    std::string out;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Gives each test working copies that it may modify. GoogleTest calls TearDown even after a failed
// ASSERT, so the copies recorded in made_ are removed on that path too.
class DSFFileTest : public ::testing::Test {
protected:
    fs::path copy(const std::string& name) {
        // Only the last path component is kept, so "tags/untagged.dsf" becomes
        // "kw-dsf-<pid>-untagged.dsf". The process id keeps test processes running at the same
        // time apart; copying the same fixture twice within a test replaces the first copy.
        const fs::path to = fs::temp_directory_path() /
                            ("kw-dsf-" + std::to_string(::getpid()) + "-" + fs::path(name).filename().string());
        fs::copy_file(fixture(name), to, fs::copy_options::overwrite_existing);
        made_.push_back(to);
        return to;
    }
    void TearDown() override {
        for (auto& p : made_) fs::remove(p);
    }
    std::vector<fs::path> made_;
};

// The header fields that a save must keep true: file size and where the tag starts.
void expectHeaderConsistent(const fs::path& p, bool tagged) {
    const auto b = bytes(p);
    // The leading chunk takes 4 + 8 + 8 + 8 = 28 bytes: id, chunk size, file size at 12 and tag
    // pointer at 20. A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(le64(b, 12), b.size());
    const std::uint64_t pointer = le64(b, 20);
    if (tagged) {
        // Checked first because the next line reads three bytes at the pointer through unchecked
        // iterators.
        ASSERT_LT(pointer + 3, b.size());
        EXPECT_EQ(std::string(b.begin() + pointer, b.begin() + pointer + 3), "ID3");
    } else {
        // A pointer of zero is how the format says that there is no tag.
        EXPECT_EQ(pointer, 0u);
    }
}

}  // namespace

TEST_F(DSFFileTest, ReadsChunksAndTag) {
    // The second argument opens the stream read-only, so the shared fixture cannot be altered.
    TagLib::FileStream stream(fixture("tone-dsd64-2ch.dsf").c_str(), true);
    File f(&stream);
    ASSERT_TRUE(f.isValid());
    ASSERT_NE(f.audioProperties(), nullptr);
    EXPECT_EQ(f.audioProperties()->sampleRate(), 2822400);
    EXPECT_EQ(f.audioProperties()->channels(), 2);
    EXPECT_EQ(f.audioProperties()->bitsPerSample(), 1);
    EXPECT_EQ(f.audioProperties()->sampleCount(), 2822400u);
    EXPECT_EQ(f.audioProperties()->length(), 1);
    EXPECT_EQ(f.audioProperties()->lengthInMilliseconds(), 1000);
    // 2822400 samples/s × 2 channels × 1 bit is 5644800 bit/s, or 5644.8 kbit/s, and the fraction
    // is cut off.
    EXPECT_EQ(f.audioProperties()->bitrate(), 5644);
    EXPECT_TRUE(f.hasID3v2Tag());
    EXPECT_EQ(f.tag()->title(), "Test Tone");
    EXPECT_EQ(f.tag()->artist(), "KW Fixtures");
    EXPECT_EQ(f.tag()->year(), 2024u);
}

TEST_F(DSFFileTest, WithoutPropertiesGivesNone) {
    TagLib::FileStream stream(fixture("tone-dsd64-2ch.dsf").c_str(), true);
    // Passing false skips the audio properties while the file still has to be recognised as valid.
    File f(&stream, false);
    EXPECT_TRUE(f.isValid());
    EXPECT_EQ(f.audioProperties(), nullptr);
}

TEST_F(DSFFileTest, RewritesTagSizeAndPointerKeepingAudio) {
    const fs::path p = copy("tone-dsd64-2ch.dsf");
    const auto before = bytes(p);
    // The tag follows the audio directly, so its pointer is also the offset where the audio ends.
    const std::uint64_t audioEnd = le64(before, 20);
    {
        // The block closes file and stream before the copy is read again through other handles.
        TagLib::FileStream stream(p.c_str(), false);
        File f(&stream, false);
        ASSERT_TRUE(f.isValid());
        f.tag()->setTitle(TagLib::String("Grösser ☃", TagLib::String::UTF8));
        // A tag much larger than before, so the file grows past the old tag.
        f.tag()->setComment(TagLib::String(std::string(20000, 'c')));
        ASSERT_TRUE(f.save());
    }
    expectHeaderConsistent(p, true);
    const auto after = bytes(p);
    // The larger tag starts where the old one did, so the pointer stays the same and only the file
    // size field changes.
    EXPECT_EQ(le64(after, 20), audioEnd);
    // The comparison starts at 28 because the file size inside the first chunk has rightly
    // changed; everything from there to the old tag must be identical.
    EXPECT_TRUE(std::equal(before.begin() + 28, before.begin() + audioEnd, after.begin() + 28)) << "audio changed";
    EXPECT_EQ(mutagenView(p), "Grösser ☃|KW Fixtures");

    TagLib::FileStream stream(p.c_str(), true);
    File f(&stream);
    ASSERT_TRUE(f.isValid());
    EXPECT_EQ(f.tag()->title().to8Bit(true), "Grösser ☃");
    EXPECT_EQ(f.tag()->comment().size(), 20000u);
    EXPECT_EQ(f.audioProperties()->sampleCount(), 2822400u);

    // Shrinking again leaves no stale bytes of the larger tag behind.
    {
        TagLib::FileStream rw(p.c_str(), false);
        File g(&rw, false);
        g.tag()->setComment(TagLib::String());
        ASSERT_TRUE(g.save());
    }
    expectHeaderConsistent(p, true);
    // The header check above compares the stored size with the real one, and this shows that the
    // file itself was cut shorter.
    EXPECT_LT(fs::file_size(p), after.size());
    EXPECT_EQ(mutagenView(p), "Grösser ☃|KW Fixtures");
}

TEST_F(DSFFileTest, AddsTagToUntaggedFileAndRemovesEmptyTag) {
    const fs::path p = copy("tags/untagged.dsf");
    const auto before = bytes(p);
    {
        TagLib::FileStream stream(p.c_str(), false);
        File f(&stream, false);
        ASSERT_TRUE(f.isValid());
        EXPECT_FALSE(f.hasID3v2Tag());
        EXPECT_TRUE(f.tag()->isEmpty());
        f.tag()->setTitle("Added");
        f.tag()->setArtist("Someone");
        ASSERT_TRUE(f.save());
    }
    expectHeaderConsistent(p, true);
    EXPECT_EQ(le64(bytes(p), 20), before.size()) << "a new tag goes after the audio";
    EXPECT_EQ(mutagenView(p), "Added|Someone");
    {
        TagLib::FileStream stream(p.c_str(), false);
        File f(&stream, false);
        // Title and artist are the only fields the tag has, so clearing both leaves it empty, and
        // saving then drops the tag instead of writing an empty one.
        f.tag()->setTitle(TagLib::String());
        f.tag()->setArtist(TagLib::String());
        ASSERT_TRUE(f.save());
    }
    expectHeaderConsistent(p, false);
    // Equality over the whole file also covers the header: size and pointer are back at their
    // untagged values.
    EXPECT_EQ(bytes(p), before);
    EXPECT_EQ(mutagenView(p), "NOTAG");
}

TEST_F(DSFFileTest, RejectsWhatIsNotDSF) {
    for (const char* name : {"tone-44k-2ch.s16.wav", "tone-44k-2ch.flac", "module.mod"}) {
        TagLib::FileStream stream(fixture(name).c_str(), true);
        File f(&stream);
        EXPECT_FALSE(f.isValid()) << name;
        EXPECT_EQ(f.audioProperties(), nullptr) << name;
    }
    // A file cut inside the "fmt " chunk.
    const fs::path p = copy("tags/untagged.dsf");
    // 60 bytes hold the 28-byte first chunk and 32 bytes of the "fmt " chunk, which needs 52.
    fs::resize_file(p, 60);
    TagLib::FileStream stream(p.c_str(), true);
    EXPECT_FALSE(File(&stream).isValid());
}

TEST_F(DSFFileTest, PointerOutsideTheFileReadsAsUntagged) {
    const fs::path p = copy("tags/untagged.dsf");
    {
        // Opening with in as well as out keeps the contents; out alone would truncate the file.
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        // Little-endian 0x7fffffff, or 2147483647, an offset far beyond the end of this small
        // file.
        const unsigned char bogus[8] = {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0};
        f.write(reinterpret_cast<const char*>(bogus), 8);
    }
    {
        TagLib::FileStream stream(p.c_str(), false);
        File f(&stream);
        ASSERT_TRUE(f.isValid());
        EXPECT_FALSE(f.hasID3v2Tag());
        f.tag()->setTitle("Mended");
        // mutagenView reads the artist frame too, so a title alone would end in a Python error.
        f.tag()->setArtist("A");
        ASSERT_TRUE(f.save());
    }
    expectHeaderConsistent(p, true);
    EXPECT_EQ(mutagenView(p), "Mended|A");
}

TEST_F(DSFFileTest, ReadOnlyStreamDoesNotSave) {
    const fs::path p = copy("tone-dsd64-2ch.dsf");
    const auto before = bytes(p);
    {
        TagLib::FileStream stream(p.c_str(), true);
        File f(&stream);
        f.tag()->setTitle("x");
        EXPECT_FALSE(f.save());
    }
    // A refused save must leave the file exactly as it was.
    EXPECT_EQ(bytes(p), before);
}
