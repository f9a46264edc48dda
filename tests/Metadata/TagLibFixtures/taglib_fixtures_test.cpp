// The generated fixtures as TagLib sees them: every format the metadata library handles opens as
// a valid file of its kind, and the multi-tag files hold each tag family where readers look.

#include "Metadata/TagLibDSF/DSFFile.h"

#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/itfile.h>
#include <taglib/modfile.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/s3mfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xmfile.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace {

// The fallback also keeps a null pointer from getenv out of the std::string constructor, which
// must not be given one.
std::string fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return std::string(dir ? dir : "fixtures") + "/" + name;
}

// Gives the constructors of unrelated file classes one signature, so that a table can hold them as
// plain functions. The returned file uses the stream without owning it, so the stream has to
// outlive it.
template <class F>
std::unique_ptr<TagLib::File> open(TagLib::IOStream* s) {
    return std::make_unique<F>(s, true, TagLib::AudioProperties::Average);
}

// FLAC and MPEG files take the ID3v2 frame factory as well.
template <class F>
std::unique_ptr<TagLib::File> openWithFactory(TagLib::IOStream* s) {
    // The factory goes between the stream and the flag for reading properties, which is why these
    // classes cannot go through open.
    return std::make_unique<F>(s, TagLib::ID3v2::FrameFactory::instance(), true, TagLib::AudioProperties::Average);
}

// One row of the format table: the fixture, the function that opens it with the right class, and
// the title expected from it.
struct Case {
    const char* file;
    std::function<std::unique_ptr<TagLib::File>(TagLib::IOStream*)> make;
    const char* title;  // of the file's main tag as TagLib sees it
};

}  // namespace

TEST(TagLibFixtures, EveryFormatOpensValidWithItsTitle) {
    // An empty title means that the tag object exists but holds no title; the row still requires a
    // valid file with audio properties.
    const Case cases[] = {
        {"tone-44k-2ch.wv", open<TagLib::WavPack::File>, "Test Tone"},
        {"tone-dsd64-2ch.dsf", open<Trellum::Audio::DSF::File>, "Test Tone"},
        {"module.it", open<TagLib::IT::File>, "Test Tone"},
        {"module.xm", open<TagLib::XM::File>, "Test Tone"},
        {"module.s3m", open<TagLib::S3M::File>, "Test Tone"},
        {"module.mod", open<TagLib::Mod::File>, "Test Tone"},
        {"tone-44k-2ch.spx", open<TagLib::Ogg::Speex::File>, "Test Tone"},
        // ffmpeg tags True Audio files with APE, which is not where readers of the format look.
        {"tone-44k-2ch.tta", open<TagLib::TrueAudio::File>, ""},
        {"tone-44k-2ch.aiff", open<TagLib::RIFF::AIFF::File>, "Test Tone"},
        {"tone-44k-2ch.mpc", open<TagLib::MPC::File>, "Test Tone"},
        {"tone-44k-2ch.ogg", open<TagLib::Ogg::Vorbis::File>, "Test Tone"},
        {"tone-44k-2ch.flac", openWithFactory<TagLib::FLAC::File>, "Test Tone"},
        {"tone-44k-2ch.oga", open<TagLib::Ogg::FLAC::File>, "Test Tone"},
        // Bit-exact WAVE output carries no INFO chunk.
        {"tone-44k-2ch.s16.wav", open<TagLib::RIFF::WAV::File>, ""},
        {"tone-44k-2ch.cbr.mp3", openWithFactory<TagLib::MPEG::File>, "Test Tone"},
        {"tone-44k-2ch.ape", open<TagLib::APE::File>, "Test Tone"},
        {"tone-44k-2ch.opus", open<TagLib::Ogg::Opus::File>, "Test Tone"},
    };
    for (const auto& c : cases) {
        // Declared before the file object, so it is destroyed after it at the end of each pass.
        TagLib::FileStream stream(fixture(c.file).c_str(), true);
        // A missing fixture ends the whole test here, while a failed EXPECT further down lets the
        // remaining formats be checked.
        ASSERT_TRUE(stream.isOpen()) << c.file;
        auto f = c.make(&stream);
        EXPECT_TRUE(f->isValid()) << c.file;
        ASSERT_NE(f->tag(), nullptr) << c.file;
        // to8Bit(true) yields UTF-8 in a std::string, so the comparison with the row's C string is
        // by content.
        EXPECT_EQ(f->tag()->title().to8Bit(true), c.title) << c.file;
        ASSERT_NE(f->audioProperties(), nullptr) << c.file;
        EXPECT_GT(f->audioProperties()->channels(), 0) << c.file;
    }
}

TEST(TagLibFixtures, MonkeysAudioHeaderGivesProperties) {
    TagLib::FileStream stream(fixture("tone-44k-2ch.ape").c_str(), true);
    TagLib::APE::File f(&stream, true, TagLib::AudioProperties::Average);
    ASSERT_TRUE(f.isValid());
    // 88200 frames at 44100 per second give the two seconds expected below.
    EXPECT_EQ(f.audioProperties()->sampleFrames(), 88200u);
    EXPECT_EQ(f.audioProperties()->bitsPerSample(), 16);
    EXPECT_EQ(f.audioProperties()->sampleRate(), 44100);
    EXPECT_EQ(f.audioProperties()->lengthInSeconds(), 2);
    EXPECT_TRUE(f.hasAPETag());
}

TEST(TagLibFixtures, MultiTagMP3HoldsAllThreeFamilies) {
    TagLib::FileStream stream(fixture("tags/ape-id3v1-id3v2.mp3").c_str(), true);
    TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
    ASSERT_TRUE(f.isValid());
    // Fatal, because the accessors used below return null for a tag that the file does not have.
    ASSERT_TRUE(f.hasID3v2Tag() && f.hasID3v1Tag() && f.hasAPETag());
    // The fields are staggered: all three tags have a title, ID3v2 has no artist, and ID3v1 has an
    // artist but no album. A reader that merges the tags therefore shows by each value which tag
    // it came from. Changing this fixture also changes what the handler tests expect of it.
    EXPECT_EQ(f.ID3v2Tag()->title(), "ID3v2 Title");
    EXPECT_TRUE(f.ID3v2Tag()->artist().isEmpty());
    EXPECT_EQ(f.ID3v1Tag()->title(), "ID3v1 Title");
    EXPECT_EQ(f.ID3v1Tag()->artist(), "ID3v1 Artist");
    EXPECT_TRUE(f.ID3v1Tag()->album().isEmpty());
    EXPECT_EQ(f.APETag()->title(), "APE Title");
    EXPECT_EQ(f.APETag()->album(), "APE Album");
    // TagLib stores APE item keys in upper case, so the lookup has to use that spelling.
    EXPECT_EQ(f.APETag()->itemListMap()["COMPOSER"].toString(), "APE Composer");
    EXPECT_GT(f.audioProperties()->lengthInSeconds(), 0);
}

TEST(TagLibFixtures, OtherMultiTagFiles) {
    {
        TagLib::FileStream stream(fixture("tags/info-id3v2.wav").c_str(), true);
        TagLib::RIFF::WAV::File f(&stream);
        ASSERT_TRUE(f.isValid());
        // Both tags carry an artist but only INFO has a title, which lets a reader's choice
        // between them be seen.
        ASSERT_TRUE(f.hasInfoTag() && f.hasID3v2Tag());
        EXPECT_EQ(f.InfoTag()->title(), "INFO Title");
        EXPECT_EQ(f.InfoTag()->artist(), "INFO Artist");
        EXPECT_TRUE(f.ID3v2Tag()->title().isEmpty());
        EXPECT_EQ(f.ID3v2Tag()->artist(), "ID3v2 Artist");
    }
    {
        TagLib::FileStream stream(fixture("tags/id3v1.tta").c_str(), true);
        TagLib::TrueAudio::File f(&stream);
        ASSERT_TRUE(f.isValid());
        EXPECT_TRUE(f.hasID3v1Tag());
        // With no ID3v2 tag present, every value below can only come from the ID3v1 block.
        EXPECT_FALSE(f.hasID3v2Tag());
        EXPECT_EQ(f.ID3v1Tag()->title(), "ID3v1 Title");
        EXPECT_EQ(f.ID3v1Tag()->year(), 1999u);
        EXPECT_EQ(f.ID3v1Tag()->track(), 7u);
        // ID3v1 stores the genre as a one-byte index, and TagLib turns it into the name.
        EXPECT_EQ(f.ID3v1Tag()->genre(), "Rock");
    }
    {
        TagLib::FileStream stream(fixture("tags/id3v1-ape.wv").c_str(), true);
        TagLib::WavPack::File f(&stream);
        ASSERT_TRUE(f.isValid());
        // The APE tag has a title and no artist, so a merged reading has to take the artist from
        // ID3v1.
        ASSERT_TRUE(f.hasID3v1Tag() && f.hasAPETag());
        EXPECT_EQ(f.ID3v1Tag()->artist(), "ID3v1 Artist");
        EXPECT_EQ(f.APETag()->title(), "APE Title");
        EXPECT_TRUE(f.APETag()->artist().isEmpty());
    }
}
