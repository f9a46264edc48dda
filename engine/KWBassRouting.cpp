// KWBass: the output mixer, made on demand on the current device, and each source's channel
// routing onto the device's speakers.
#include "engine/KWBass.h"
#include "engine/KWBassAudioDevice.h"
#include "engine/KWBassPrivate.h"
#include "engine/KWBassSourceFilePartial.h"
#include "platform/audio/audiolib.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

#include <algorithm>
#include <cmath>

using kw::engine::channelsOf;

namespace {

void logMatrix(const char* what, const KWMatrixRef& matrix) {
    if (matrix && kw::UserDefaults::standardUserDefaults().boolForKey("KWBASSExtendedLog"))
        kw::logLine(std::string(what) + matrix->description());
}

// Quadraphonic spread of a stereo source: fronts as they are, rears at half.
KWMatrixRef quadraphonicUpmix() {
    KWMatrixRef quad = KWMatrix::zeroMatrixWithRows(4, 2);
    quad->setValue(1, 0, 0);
    quad->setValue(1, 1, 1);
    quad->setValue(0.5, 2, 0);
    quad->setValue(0.5, 3, 1);
    return quad;
}

// Where the source's channels go among `positions` speaker positions (left, right, centre,
// LFE, surrounds, ...), folded down the usual way when there are fewer positions than source
// channels: a mono source on both fronts; on two speakers the centre and surrounds join the
// fronts at -3 dB, LFE left out, each side normalised; on more, the extra channels go to the
// last two positions.
KWMatrixRef speakerMix(uint64_t positions, uint64_t channels) {
    KWMatrixRef mix = KWMatrix::zeroMatrixWithRows(positions, channels);
    if (positions == 0 || channels == 0) return mix;
    auto isLfe = [&](uint64_t c) { return channels >= 6 && c == 3; };
    if (channels == 1) {
        for (uint64_t p = 0; p < std::min<uint64_t>(positions, 2); ++p) mix->setValue(1, p, 0);
    } else if (positions >= channels) {
        for (uint64_t c = 0; c < channels; ++c) mix->setValue(1, c, c);
    } else if (positions == 1) {
        uint64_t heard = 0;
        for (uint64_t c = 0; c < channels; ++c) heard += !isLfe(c);
        for (uint64_t c = 0; c < channels; ++c) mix->setValue(isLfe(c) ? 0 : 1.0 / double(heard), 0, c);
    } else if (positions == 2) {
        for (uint64_t c = 0; c < channels; ++c) {
            if (isLfe(c)) continue;
            const bool centre = (channels == 3 || channels >= 5) && c == 2;
            if (c < 2)
                mix->setValue(1, c, c);
            else if (centre)
                mix->setValue(M_SQRT1_2, 0, c), mix->setValue(M_SQRT1_2, 1, c);
            else
                mix->setValue(M_SQRT1_2, channels == 5 ? (c + 1) % 2 : c % 2, c);  // 5.0: rears at 3 and 4
        }
        for (uint64_t p = 0; p < 2; ++p) {
            double sum = 0;
            for (uint64_t c = 0; c < channels; ++c) sum += mix->valueAtRow(p, c);
            for (uint64_t c = 0; c < channels; ++c) mix->setValue(mix->valueAtRow(p, c) / sum, p, c);
        }
    } else {
        for (uint64_t c = 0; c < channels; ++c) mix->setValue(1, c < positions ? c : positions - 2 + c % 2, c);
    }
    return mix;
}

// The matrix without the listed rows.
KWMatrixRef withoutRows(const KWMatrixRef& matrix, const std::vector<int64_t>& rows) {
    std::vector<uint64_t> indexes(rows.begin(), rows.end());
    KWMatrixConstRef columns = matrix->transposeMatrix()->matrixByRemovingColumns(indexes);
    return columns->transposeMatrix();
}

}  // namespace

std::shared_ptr<KWOutputMixer> KWBass::outputMixer() {
    if (outputMixer_) return outputMixer_;
    BASS_SetDevice(currentAudioDevice_ ? DWORD(currentAudioDevice_->bassDeviceIndex()) : 0);
    auto mixer = audioSynchronizeSampleRate_ ? KWOutputMixer::initWithSamplingRate(uint64_t(audioSampleRate_))
                                             : KWOutputMixer::initWithCurrentParameters();
    setOutputMixer(mixer);
    if (!mixer) return nullptr;
    mixer->setDelegate(self<KWBass>());
    mixer->setVolume(effectiveVolume());
    mixer->setChannelsPan(channelsPan_);
    // The effect units are bound to a stream: the new one gets its own, in this order.
    updateEQ();
    updateAU();
    updateBS2B();
    return mixer;
}

bool KWBass::attachSourceToMixer(const std::shared_ptr<KWBassSource>& source, bool waiting, int64_t delay) {
    if (!source) return false;
    // The attach arms the source's syncs, once.
    source->setMixerMatrixForAttach(mixerMatrixForSource(source, currentAudioDevice_));
    auto mixer = outputMixer();
    // A silent gap's counter waits in the mixer before the source can reach its end.
    updateGapCounters();
    // A span opens where its file starts: it goes to its own start before the mixer takes it, so
    // that the mixer takes nothing of the file before the span and the attach arms its syncs
    // there. The mixer is held from that seek to the end of the attach: a channel still in it
    // mixes nothing in between.
    const auto span = std::dynamic_pointer_cast<KWBassSourceFilePartial>(source);
    bool attached;
    {
        kw::bass::ChannelLock lock(span && mixer ? mixer->mainHandle() : 0);
        if (span) span->rewindToSpanStart();
        attached = mixer && mixer->attachSource(source, waiting, delay);
    }
    // A mixer whose end was heard has stopped: it starts again. One that ran out of sources but
    // still plays out its buffer answers playing, and plays the new source after that.
    if (!waiting && mixer && BASS_ChannelIsActive(mixer->mainHandle()) != BASS_ACTIVE_PLAYING &&
        bassState_ == KWBassStatePlaying)
        BASS_ChannelPlay(mixer->mainHandle(), TRUE);
    return attached;
}

KWMatrixRef KWBass::mixerMatrixForSource(const std::shared_ptr<KWBassSource>& source,
                                         const std::shared_ptr<KWBassAudioDevice>& device) const {
    const int64_t in = channelsOf(source);
    const int64_t out = device ? device->numberOfChannelsInDesiredLayoutConfiguration() : 0;

    // The device's assignment (rows: speaker positions, columns: device channels), unless it
    // leaves every channel where it is.
    KWMatrixRef assignment = device ? device->assignmentMatrixForDevice() : nullptr;
    if (assignment &&
        assignment->isEquelToMatrix(KWMatrix::identityMatrixWithSize(uint64_t(std::max<int64_t>(out, 0)))))
        assignment = nullptr;
    // Fewer source channels than a surround device has: the positions the source does not use
    // go, so that its channels land on the fronts and surrounds.
    if (out > in && out > 5) {
        const std::vector<int64_t> unused = columnsToDeleteForInputsNumber(in, out);
        KWMatrixRef full = device->assignmentMatrixForDevice();
        if (!unused.empty() && full) assignment = withoutRows(full, unused);
    }

    KWMatrixRef mix;
    if (audioUseSurroundSoundUpmix_ && in == 2 && out > 2)
        mix = out == 4 ? quadraphonicUpmix() : KWMatrix::stereoUpmixMatrix()->matrixWithRows(uint64_t(out), 2);
    if (!mix && in == 2 && audioChannelsMode_ == 1) mix = KWMatrix::stereoToDoubleMonoMatrix()->matrixWithRows(2, 2);

    if (assignment && mix) {
        KWMatrixRef result =
            assignment->transposeMatrix()->multipliedMatrixWithMatrix(mix->matrixWithRows(assignment->rows(), 2));
        logMatrix("Result upmix matrix: ", result);
        return result;
    }
    if (assignment) {
        KWMatrixRef transposed = assignment->transposeMatrix();
        KWMatrixRef result;
        if (in == 1 || in > out) {
            // A mono source goes to both front positions, and a source with more channels than
            // the device is folded down onto its positions, wherever the device has them.
            result = transposed->multipliedMatrixWithMatrix(
                speakerMix(uint64_t(out), uint64_t(in))->matrixWithRows(assignment->rows(), uint64_t(in)));
        } else {
            const uint64_t size = std::max(transposed->rows(), transposed->columns());
            if (transposed->matrixWithRows(uint64_t(out), uint64_t(in))
                    ->isEquelToMatrix(
                        KWMatrix::identityMatrixWithSize(size)->matrixWithRows(uint64_t(out), uint64_t(in))))
                return nullptr;
            result = transposed;
        }
        logMatrix("Result transposed matrix: ", result);
        return result;
    }
    if (mix) logMatrix("Result upmix matrix: ", mix);
    return mix;
}

std::vector<int64_t> KWBass::columnsToDeleteForInputsNumber(int64_t inputs, int64_t outputs) {
    struct Row {
        int64_t outputs, inputs;
        std::vector<int64_t> indexes;
    };
    static const Row table[] = {
        {4, 2, {2, 3}}, {4, 4, {2, 3}}, {4, 5, {3}},          {6, 4, {2, 3}},    {6, 5, {3}},    {7, 4, {2, 3, 4}},
        {7, 5, {3, 4}}, {7, 6, {4}},    {8, 4, {2, 3, 6, 7}}, {8, 5, {3, 6, 7}}, {8, 6, {6, 7}}, {8, 7, {7}},
    };
    for (const Row& row : table)
        if (row.outputs == outputs && row.inputs == inputs) return row.indexes;
    return {};
}

std::string KWBass::nameOfMixerState(int64_t mode) {
    switch (mode) {
    case 1: return "Mix";
    case 2: return "Downmix";
    default: return "Normal";
    }
}

void KWBass::updateAudioUpmix() {
    std::shared_ptr<KWBassSource> source = currentSourceInternal();
    if (!source) return;
    KWMatrixRef matrix = mixerMatrixForSource(source, currentAudioDevice_);
    if (matrix && matrix->isEquelToMatrix(source->mixerMatrix())) return;
    auto mixer = outputMixer();
    if (!mixer) return;
    const double position = currentPosition();
    // Only this source leaves and rejoins: another one still heard (the end of a cross-fade)
    // plays on, with its end still to be reported.
    mixer->removeSource(source);
    source->setMixerMatrixForAttach(matrix);
    mixer->attachSource(source);
    setCurrentPosition(position);
    updateBS2B();
    updateEQ();
    // A next source waiting to join is routed anew too, and its syncs come after this one's again.
    updateJoin(true);
}

void KWBass::setAudioUseSurroundSoundUpmix(bool upmix) {
    setValue("audioUseSurroundSoundUpmix", audioUseSurroundSoundUpmix_, upmix);
    updateAudioUpmix();
}
