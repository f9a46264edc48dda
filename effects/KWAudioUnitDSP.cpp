/*
 * Runs a stereo BASS channel's audio through an AUGraph, in place, from a DSP callback. Enabling
 * checks the stream and graph, rebuilds the graph or adjusts its rate if needed, hangs an input
 * callback on the deinterleaver and then puts the DSP on the channel. Each block is cut into
 * slices. Rendering the interleaver pulls a slice in through the deinterleaver's callback and
 * writes the result over the same memory, with one shared buffer list describing both ends.
 * Switching on and off happens under the channel's lock, and a render failure switches the unit
 * off from inside the callback.
 */
#include "effects/KWAudioUnitDSP.h"

#include <algorithm>
#include <vector>

#include "platform/audiotoolbox/OSStatusError.h"
#include "platform/foundation/log.h"

namespace {

constexpr int32_t kPriority = -3;
// Upper limit for one render call, and the fallback when no usable maximum is known.
constexpr uint32_t kSliceFrames = 1024;
// Enabling looks for the two converters under these fixed node numbers. If either is missing or is
// not a format converter, the graph is emptied and built again.
constexpr AUNode kInterleaverNode = 1;
constexpr AUNode kDeinterleaverNode = 2;

AudioComponentDescription converterDescription(UInt32 flagsMask) {
    return {kAudioUnitType_FormatConverter, kAudioUnitSubType_AUConverter, kAudioUnitManufacturer_Apple, 0, flagsMask};
}

OSStatus setFormat(AudioUnit unit, AudioUnitScope scope, const AudioStreamBasicDescription& format) {
    return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format);
}

using kw::bass::ChannelLock;

}  // namespace

// Channel 0 yields no object. The result must be owned by a shared_ptr, because _plugIntoBass
// hands the DSP a weak_from_this() reference.
std::shared_ptr<KWAudioUnitDSP> KWAudioUnitDSP::initWithChannel(uint32_t channel) {
    if (channel == 0) return nullptr;
    return std::shared_ptr<KWAudioUnitDSP>(new KWAudioUnitDSP(channel));
}

// The deinterleaver's callback holds a pointer to this object's buffer list, so it has to be
// removed before the memory goes.
KWAudioUnitDSP::~KWAudioUnitDSP() { disable(); }

// All channels share one buffer, so a frame spans them all: 4 * 2 = 8 bytes for stereo.
AudioStreamBasicDescription KWAudioUnitDSP::_interleavedStreamFormatWithSampleRate(double rate, uint32_t channels) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
            4 * channels,
            1,
            4 * channels,
            channels,
            32,
            0};
}

// With the non-interleaved flag the byte counts describe a single channel's buffer, so they stay
// at 4 whatever the channel count.
AudioStreamBasicDescription KWAudioUnitDSP::_deinterleavedStreamFormatWithSampleRate(double rate, uint32_t channels) {
    return {rate,
            kAudioFormatLinearPCM,
            kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
            4,
            1,
            4,
            channels,
            32,
            0};
}

void KWAudioUnitDSP::enableWithGraph(AUGraph graph) {
    // A second enable must not leave the first DSP on the channel, rendering the same graph.
    if (dspIsOn()) disable();
    if (!graph) {
        kw::logLine("KWAudioUnitDSP enable: null graph given!");
        disable();
        return;
    }
    graph_ = graph;
    BASS_CHANNELINFO info{};
    // A failed query leaves zero channels, which the stereo test below then refuses.
    if (!BASS_ChannelGetInfo(bassChannel(), &info)) info = {};
    sampleRate_ = info.freq;
    channels_ = info.chans;
    fx_au_priority_ = kPriority;
    maxFrames_ = kSliceFrames;
    bufferList_ = &dsp_au_AudioBufferList_;
    // The graph's converters carry two channels: another count would lose or invent channels.
    if (channels_ != 2) {
        kw::logFormat("KWAudioUnitDSP enable: the stream has %u channels; only stereo streams are processed",
                      channels_);
        disable();
        return;
    }

    UInt32 nodes = 0;
    AUGraphGetNodeCount(graph, &nodes);
    // A single node counts as a graph still being put together and is left untouched, whereas an
    // empty graph goes on to be rebuilt.
    if (nodes == 1) {
        kw::logLine("KWAudioUnitDSP enable: AUGraph is not ready!");
        disable();
        return;
    }
    AudioComponentDescription first{}, second{};
    AudioUnit interleaver = nullptr, deinterleaver = nullptr;
    if (nodes >= 2) {
        if (AUGraphNodeInfo(graph, kInterleaverNode, &first, &interleaver) != noErr) interleaver = nullptr;
        if (AUGraphNodeInfo(graph, kDeinterleaverNode, &second, &deinterleaver) != noErr) deinterleaver = nullptr;
    }
    interleaver_ = interleaver;
    deinterleaver_ = deinterleaver;

    OSStatus status = noErr;
    const bool ready = nodes >= 2 && first.componentType == kAudioUnitType_FormatConverter &&
                       second.componentType == kAudioUnitType_FormatConverter && interleaver && deinterleaver;
    if (ready) {
        AudioStreamBasicDescription output{};
        UInt32 size = sizeof output;
        status = AudioUnitGetProperty(interleaver, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &output,
                                      &size);
        // The rate is compared as a whole number, so 44100.5 passes for 44100. A graph that
        // already matches keeps its connections and settings.
        if (status == noErr && (uint32_t(output.mSampleRate) != sampleRate_ || output.mChannelsPerFrame != channels_))
            status = _reassembleWithSampleRate(sampleRate_, channels_);
    } else {
        status = rebuildGraph();
    }

    if (status == noErr) {
        // Nothing renders between putting the DSP on and marking the unit enabled, so a render
        // failure cannot be overwritten.
        ChannelLock lock(bassChannel());
        if (_putCallbacksOnInterleaver(interleaver_, deinterleaver_)) {
            _plugIntoBass();
            if (dsp_au_) {
                enabled_ = true;
                return;
            }
        }
    }
    // The number printed is the status of preparing the graph; it is 0 when installing the
    // callback or the DSP was the step that failed.
    kw::logFormat("KWAudioUnitDSP enable: Error %d enabling Audio Units: %s", int(status),
                  OSStatusErrorDescription(status).c_str());
    disable();
}

// Replaces everything in the graph with a deinterleaver feeding an interleaver, so the audio goes
// interleaved, planar, interleaved. Any effect nodes it held are dropped. The first error skips
// the remaining steps and is returned; cleaning up is left to enableWithGraph.
OSStatus KWAudioUnitDSP::rebuildGraph() {
    AUGraph graph = graph_;
    AUGraphUninitialize(graph);
    AUGraphClearConnections(graph);
    UInt32 count = 0;
    AUGraphGetNodeCount(graph, &count);
    // Nodes are collected before any is removed, since removal during the walk would shift the
    // indexes still to be visited.
    std::vector<AUNode> old;
    for (UInt32 i = 0; i < count; i++) {
        AUNode node;
        if (AUGraphGetIndNode(graph, i, &node) == noErr) old.push_back(node);
    }
    for (AUNode node : old) AUGraphRemoveNode(graph, node);

    const AudioComponentDescription interleaverDescription = converterDescription(0);
    const AudioComponentDescription deinterleaverDescription = converterDescription(1);
    AUNode interleaverNode = 0, deinterleaverNode = 0;
    AudioUnit interleaver = nullptr, deinterleaver = nullptr;
    OSStatus status = AUGraphAddNode(graph, &interleaverDescription, &interleaverNode);
    if (!status) status = AUGraphAddNode(graph, &deinterleaverDescription, &deinterleaverNode);
    if (!status) status = AUGraphNodeInfo(graph, interleaverNode, nullptr, &interleaver);
    if (!status) status = AUGraphNodeInfo(graph, deinterleaverNode, nullptr, &deinterleaver);
    interleaver_ = interleaver;
    deinterleaver_ = deinterleaver;
    if (status) return status;

    const auto interleaved = _interleavedStreamFormatWithSampleRate(sampleRate_, channels_);
    const auto deinterleaved = _deinterleavedStreamFormatWithSampleRate(sampleRate_, channels_);
    // Formats are set before initialization, because an initialized unit refuses a new stream
    // format. The two sides that get connected must agree on the planar format.
    status = setFormat(interleaver, kAudioUnitScope_Input, deinterleaved);
    if (!status) status = setFormat(interleaver, kAudioUnitScope_Output, interleaved);
    if (!status) status = setFormat(deinterleaver, kAudioUnitScope_Input, interleaved);
    if (!status) status = setFormat(deinterleaver, kAudioUnitScope_Output, deinterleaved);
    if (!status) status = AUGraphConnectNodeInput(graph, deinterleaverNode, 0, interleaverNode, 0);
    if (!status) status = AUGraphUpdate(graph, nullptr);
    if (!status) status = AUGraphInitialize(graph);
    if (!status) status = AudioUnitInitialize(deinterleaver);
    if (!status) status = AudioUnitInitialize(interleaver);
    return status;
}

// Moves an existing graph to a new rate while keeping its nodes, effects included. Connections are
// saved, cleared and restored around the change. Any failure ends in disable(), so a
// half-assembled graph is not rendered.
OSStatus KWAudioUnitDSP::_reassembleWithSampleRate(double rate, uint32_t channels) {
    AUGraph graph = graph_;
    AudioUnit interleaver = interleaver_, deinterleaver = deinterleaver_;
    std::vector<AUNodeInteraction> saved;
    // The lambda gives every early return one common exit, where the failure is handled.
    OSStatus status = [&] {
        UInt32 count = 0;
        // This has to come before AUGraphClearConnections, which would leave nothing to save.
        if (OSStatus s = AUGraphGetNumberOfInteractions(graph, &count)) return s;
        saved.resize(count);
        for (UInt32 i = 0; i < count; i++)
            if (OSStatus s = AUGraphGetInteractionInfo(graph, i, &saved[i])) return s;

        UInt32 nodes = 0;
        if (OSStatus s = AUGraphGetNodeCount(graph, &nodes)) return s;
        if (OSStatus s = AUGraphClearConnections(graph)) return s;
        if (OSStatus s = AUGraphUninitialize(graph)) return s;

        const auto interleaved = _interleavedStreamFormatWithSampleRate(double(uint32_t(rate)), channels);
        if (OSStatus s = setFormat(interleaver, kAudioUnitScope_Output, interleaved)) return s;
        if (OSStatus s = setFormat(deinterleaver, kAudioUnitScope_Input, interleaved)) return s;

        for (UInt32 i = 0; i < nodes; i++) {
            AUNode node;
            AudioUnit unit = nullptr;
            if (OSStatus s = AUGraphGetIndNode(graph, i, &node)) return s;
            if (OSStatus s = AUGraphNodeInfo(graph, node, nullptr, &unit)) return s;
            for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
                // A scope without buses, or whose rate is the unit's own, keeps it.
                Boolean writable = 0;
                if (AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_SampleRate, scope, 0, nullptr, &writable) !=
                        noErr ||
                    !writable)
                    continue;
                if (OSStatus s =
                        AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, scope, 0, &rate, sizeof rate))
                    return s;
            }
        }

        for (const auto& interaction : saved) {
            // Only node-to-node connections are restored. The callback feeding the deinterleaver
            // is installed later by _putCallbacksOnInterleaver.
            if (interaction.nodeInteractionType != kAUNodeInteraction_Connection) continue;
            const AUNodeConnection& c = interaction.nodeInteraction.connection;
            if (OSStatus s =
                    AUGraphConnectNodeInput(graph, c.sourceNode, c.sourceOutputNumber, c.destNode, c.destInputNumber))
                return s;
        }
        if (OSStatus s = AUGraphUpdate(graph, nullptr)) return s;
        return AUGraphInitialize(graph);
    }();
    if (status != noErr) {
        disable();
        return status;
    }
    CAShow(graph);
    return noErr;
}

// The callback goes on the deinterleaver, where audio enters; the interleaver is only asked for
// its slice limit. A limit of 4096 gives slices of 1024 frames, 512 gives 512, and 0 gives 1024.
bool KWAudioUnitDSP::_putCallbacksOnInterleaver(AudioUnit interleaver, AudioUnit deinterleaver) {
    AURenderCallbackStruct callback{__AURenderBufferProc, &dsp_au_AudioBufferList_};
    if (AudioUnitSetProperty(deinterleaver, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                             sizeof callback) != noErr)
        return false;
    UInt32 frames = 0, size = sizeof frames;
    if (AudioUnitGetProperty(interleaver, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames,
                             &size) != noErr)
        return false;
    // A maximum of 0 would render nothing and never end the block.
    maxFrames_ = frames == 0 ? kSliceFrames : std::min(frames, kSliceFrames);
    return true;
}

void KWAudioUnitDSP::_removeCallbacksFromInterleaver(AudioUnit, AudioUnit deinterleaver) {
    // Without a unit there is nothing to clear, which makes repeated disabling harmless.
    if (!deinterleaver) return;
    AURenderCallbackStruct none{nullptr, nullptr};
    AudioUnitSetProperty(deinterleaver, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &none,
                         sizeof none);
}

void KWAudioUnitDSP::_plugIntoBass() {
    sampleTime_ = 0;
    // enableWithGraph already holds this lock on the same thread, so the lock has to allow
    // nesting.
    ChannelLock lock(bassChannel());
    dsp_au_.reset();
    if (bassChannel() != 0) dsp_au_.set(bassChannel(), __DSPAU, weak_from_this(), fx_au_priority_);
}

bool KWAudioUnitDSP::dspIsOn() {
    ChannelLock lock(bassChannel());
    return bool(dsp_au_);
}

void KWAudioUnitDSP::disable() {
    ChannelLock lock(bassChannel());
    disableLocked();
}

// The caller must hold the channel's lock. The DSP comes off first, then the callback and unit
// pointers it depends on.
void KWAudioUnitDSP::disableLocked() {
    dsp_au_.reset();
    _removeCallbacksFromInterleaver(interleaver_, deinterleaver_);
    interleaver_ = nullptr;
    deinterleaver_ = nullptr;
    enabled_ = false;
}

void KWAudioUnitDSP::renderBlock(void* buffer, uint32_t length) {
    AudioUnit interleaver = interleaver_.load();
    if (!interleaver || !buffer) return;
    BASS_CHANNELINFO info{};
    // The stored count stands in when the channel cannot be asked.
    const uint32_t channels = BASS_ChannelGetInfo(bassChannel(), &info) && info.chans ? info.chans : channels_;
    const uint32_t frameSize = channels * uint32_t(sizeof(float));
    if (frameSize == 0) return;
    // Bytes beyond the last whole frame stay as they are.
    const uint32_t frames = length / frameSize;
    const uint32_t slice = maxFrames_.load(std::memory_order_relaxed);
    auto* bytes = static_cast<char*>(buffer);

    AudioTimeStamp timeStamp{};
    timeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    // A stereo block of 20000 bytes is 2500 frames, rendered as 1024, 1024 and 452. Starting from
    // 0, the sample times are 0, 1024 and 2048, and the next block continues at 2500.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(frames - done, slice ? slice : kSliceFrames);
        dsp_au_AudioBufferList_.mNumberBuffers = 1;
        // Set anew for each slice: __AURenderBufferProc reads this entry for the input, and the
        // render call writes its output to the same bytes.
        dsp_au_AudioBufferList_.mBuffers[0] = {channels, n * frameSize, bytes + size_t(done) * frameSize};
        timeStamp.mSampleTime = sampleTime_.load(std::memory_order_relaxed);
        AudioUnitRenderActionFlags flags = 0;
        if (AudioUnitRender(interleaver, &flags, &timeStamp, 0, n, bufferList_) != noErr) {
            // The mixing thread holds the channel's lock while it runs this DSP.
            disableLocked();
            // Later slices of the block keep their unprocessed audio.
            return;
        }
        done += n;
        sampleTime_.store(timeStamp.mSampleTime + n, std::memory_order_relaxed);
    }
}

void __DSPAU(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    // The block passes through unchanged when the target object can no longer be obtained.
    if (auto unit = kw::bass::callbackTarget<KWAudioUnitDSP>(user)) unit->renderBlock(buffer, length);
}

// Supplies the deinterleaver's input by pointing it at the current slice, without copying. The
// requested frame count is not consulted; the size comes from the slice renderBlock has just
// described.
OSStatus __AURenderBufferProc(void* inRefCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                              AudioBufferList* ioData) {
    // Interleaved input arrives in exactly one buffer, so another layout is rejected.
    if (!ioData || ioData->mNumberBuffers != 1) return kAudioUnitErr_FormatNotSupported;
    const auto* slice = static_cast<const AudioBufferList*>(inRefCon);
    if (!slice) return kAudio_ParamError;
    ioData->mBuffers[0].mNumberChannels = slice->mBuffers[0].mNumberChannels;
    ioData->mBuffers[0].mDataByteSize = slice->mBuffers[0].mDataByteSize;
    ioData->mBuffers[0].mData = slice->mBuffers[0].mData;
    return noErr;
}
