// The file source's syncs on rendered output: the advance points, the gapless end and the
// start and end reports, matrices, a release while a report is queued, and the mixer hand-over.
#include "engine/KWBassSourceFile.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "tests/engine/source_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kw::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---- syncs on rendered output -------------------------------------------------------------------

struct SyncCase {
    double length, crossFade;
    std::optional<double> nextTrack, crossFadeAt;  // none: not armed
    bool gapless;
};

TEST_F(SourceTest, AdvanceSyncsFireWhereTheTrackReachesThem) {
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
    static std::shared_ptr<UnknownLengthSource> open(const std::string& path) {
        auto source = std::shared_ptr<UnknownLengthSource>(new UnknownLengthSource(fileURL(path)));
        return source->completeInit(false, true) ? source : nullptr;
    }
    void generateSourceHandler() override {
        file_ = std::fopen(path().c_str(), "rb");
        static const BASS_FILEPROCS procs = {
            [](void* f) { std::fclose(static_cast<FILE*>(f)); }, [](void*) -> QWORD { return 0; },
            [](void* b, DWORD n, void* f) -> DWORD { return DWORD(std::fread(b, 1, n, static_cast<FILE*>(f))); },
            [](QWORD, void*) -> BOOL { return FALSE; }};
        setSourceHandle(
            BASS_StreamCreateFileUser(STREAMFILE_BUFFER, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, &procs, file_));
    }
    ~UnknownLengthSource() override { releaseSource(); }

private:
    explicit UnknownLengthSource(kw::URLRef url) : KWBassSourceFile(std::move(url)) {}
    FILE* file_ = nullptr;
};

TEST_F(SourceTest, AChannelWithoutLengthGetsOnlyTheGaplessEnd) {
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

TEST_F(SourceTest, GaplessEndIsReportedOnlyForASourcePlayedToItsEnd) {
    auto source = open(fixture("tone-44k-2ch.flac"));
    ASSERT_TRUE(source);
    BlockRenderer renderer;
    // The mixer stops taking it half a second before its end.
    ASSERT_TRUE(renderer.attach(source, BASS_ChannelSeconds2Bytes(renderer.mixer(), 1.5)));
    renderer.renderUntil(3, delegate_.get());
    EXPECT_EQ(delegate_->count("gapless"), 0u);
    EXPECT_NEAR(source->currentPosition(), 1.5, 0.05);
}

TEST_F(SourceTest, OutsideAMixerOnlyTheChannelsEndIsReported) {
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

TEST_F(SourceTest, EqualMatrixDoesNotRearmAndNoMatrixDoes) {
    auto source = open(fixture("sources/seven-44k-2ch.flac"));
    ASSERT_TRUE(source);
    source->setMixerMatrix(KWMatrix::identityMatrixWithSize(2));
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    EXPECT_EQ(source->mixerMatrix()->rows(), 2u);
    auto passNextTrackPoint = [&] {
        BASS_ChannelSetPosition(source->sourceHandle(), BASS_ChannelSeconds2Bytes(source->sourceHandle(), 1.8),
                                BASS_POS_BYTE);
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

TEST_F(SourceTest, MatrixIsAppliedInTheMixer) {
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

TEST_F(SourceTest, AReleasedSourceReportsNothingFromItsSyncs) {
    auto source = open(fixture("sources/seven-44k-2ch.flac"));
    ASSERT_TRUE(source);
    source->setCrossFadeTime(2);
    BlockRenderer renderer;
    ASSERT_TRUE(renderer.attach(source));
    // The preload report is queued for the main queue, then the source goes before it runs.
    BASS_ChannelSetPosition(source->sourceHandle(), BASS_ChannelSeconds2Bytes(source->sourceHandle(), 3.4),
                            BASS_POS_BYTE);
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
TEST(SourceOutput, GaplessEndJoinsTheNextTrackSampleExactly) {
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

// ---- the hand-over methods the host may use ---------------------------------------------------

TEST_F(SourceTest, MixerHandOver) {
    auto first = open(fixture("tone-44k-2ch.flac"));
    auto second = open(fixture("tone-44k-2ch.s16.wav"));
    ASSERT_TRUE(first && second);
    const DWORD mine =
        BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_STREAM_DECODE) | DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
    const DWORD theirs =
        BASS_Mixer_StreamCreate(44100, 2, DWORD(BASS_STREAM_DECODE) | DWORD(BASS_SAMPLE_FLOAT) | BASS_MIXER_END);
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
    // A tenth of a second of what a decoding mixer gives.
    auto take = [](DWORD stream) {
        std::vector<float> block(4410 * 2);
        const DWORD got = BASS_ChannelGetData(stream, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT);
        block.resize(got == DWORD(-1) ? 0 : got / 4);
        return block;
    };
    EXPECT_GT(rms(take(theirs)), 0.01) << "the other source plays in its mixer";
    second->setTryGapless(true);
    EXPECT_TRUE(first->transferMixerFromSource(second));
    BASS_CHANNELINFO freed{};
    EXPECT_FALSE(BASS_ChannelGetInfo(mine, &freed)) << "the source's own mixer went";
    EXPECT_EQ(first->gaplessGetNextSync(), 0u);

    // The handed-over stream plays on: the other source is still heard in it.
    const QWORD secondBefore = BASS_ChannelGetPosition(second->sourceHandle(), BASS_POS_BYTE);
    EXPECT_GT(rms(take(theirs)), 0.01);
    EXPECT_GT(BASS_ChannelGetPosition(second->sourceHandle(), BASS_POS_BYTE), secondBefore);
    // Attached to it, this source is heard there from its start.
    BASS_Mixer_ChannelRemove(second->sourceHandle());
    EXPECT_EQ(rms(take(theirs)), 0.0) << "nothing left in the stream";
    first->attachToCurrentMixer();
    EXPECT_EQ(BASS_Mixer_ChannelGetMixer(first->sourceHandle()), theirs);
    EXPECT_GT(rms(take(theirs)), 0.01);
    EXPECT_GT(BASS_ChannelGetPosition(first->sourceHandle(), BASS_POS_BYTE), 0u);
    BASS_StreamFree(theirs);
}

}  // namespace
