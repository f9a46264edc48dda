// The graph effect: runs a host's processing graph of audio units on one channel, as a DSP
// procedure at priority -3 (after the graphic equaliser). Each block the audio library hands to
// the procedure is pulled through the graph in place, in slices of at most 1024 frames: the
// graph's deinterleaver takes the block's interleaved floats through a render callback and
// splits them into one buffer per channel, the host's own nodes work on those, and the
// interleaver joins them again into the block.
//
// The host's graph. On Linux a host builds its graph with the project's own audio-unit layer
// (platform/audiotoolbox: NewAUGraph, AUGraphOpen, AUGraphAddNode with components it registered
// through AudioComponentRegister, AUGraphConnectNodeInput), and hands the open graph over,
// initialised when it already runs at the stream's rate (the unit initialises a graph it
// rebuilds or reassembles, and uses a fitting graph as it is). The graph contract:
//   - node 1 is the interleaver: a format converter ('aufc' 'conv' 'appl'), whose output is
//     the graph's output and whose input takes non-interleaved stereo float;
//   - node 2 is the deinterleaver: a format converter whose input takes the interleaved
//     stereo block and whose output feeds the host's nodes;
//   - so a host adds the interleaver first and the deinterleaver second, then its own nodes,
//     and connects deinterleaver -> its nodes -> interleaver.
// A graph whose nodes 1 and 2 are not both converters with units (an empty graph among them)
// is emptied and rebuilt as the two converters alone, connected deinterleaver -> interleaver:
// the sound then passes unchanged. A ready graph at another rate or channel count than the
// stream is reassembled at the stream's rate (every node's writable sample rates are set to
// it, the connections kept) and its description written to standard error. A graph of one
// node is refused. The unit never starts, stops or disposes of the graph: it stays the host's.
//
// Only stereo streams are processed: on another channel count the unit logs why and stays off,
// and the stream plays unprocessed.
//
// Threads: enableWithGraph and disable run on the main queue; __DSPAU and __AURenderBufferProc
// on the mixing thread. The DSP is put on and taken off under the channel's lock, so no call
// of it runs meanwhile, and the graph is changed only while the DSP is off. A render failure
// takes the DSP off from inside its own call (the mixing thread holds the lock then); the
// block's rest and every later block pass through unprocessed. The DSP's user pointer resolves
// to a weak reference: a call for a unit that is gone does nothing (and a unit whose last
// reference goes while a call runs is released at the end of that call, on the mixing thread,
// where taking the DSP off is allowed). Rendering allocates
// nothing: the buffer list handed between the two callbacks lives inside the unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "effects/KWDSP.h"
#include "platform/audio/holders.h"
#include "platform/audiotoolbox/AUGraph.h"

extern "C" {
// The DSP procedure; its user pointer resolves to the unit.
void __DSPAU(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);
// The deinterleaver's render callback; its reference is the unit's buffer list. Points the one
// buffer it is asked to fill at the current slice; kAudioUnitErr_FormatNotSupported when asked
// for another number of buffers.
OSStatus __AURenderBufferProc(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                              const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                              AudioBufferList* ioData);
}

class KWAudioUnitDSP final : public KWDSP {
public:
    // A unit on `channel`, disabled; none for channel 0.
    static std::shared_ptr<KWAudioUnitDSP> initWithChannel(uint32_t channel);
    ~KWAudioUnitDSP() override;

    // Takes the graph (checking, adapting or rebuilding it) and runs it on the channel. An
    // enabled unit is disabled first.
    void enableWithGraph(AUGraph graph);
    // Takes the DSP off the channel and the render callback off the deinterleaver, forgets the
    // units; the graph reference stays.
    void disable();

    AUGraph audioUnitGraph() const { return graph_; }
    uint32_t channels() const { return channels_; }
    uint32_t au_maxNumberOfFrames() const { return maxFrames_.load(std::memory_order_relaxed); }
    AudioUnit interleaverAudioUnit() const { return interleaver_.load(); }
    AudioUnit deinterleaverAudioUnit() const { return deinterleaver_.load(); }
    AudioBufferList* au_AudioBufferList() const { return bufferList_; }
    double au_currentSampleTime() const { return sampleTime_.load(std::memory_order_relaxed); }
    void setAu_currentSampleTime(double time) { sampleTime_.store(time, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(); }

    // The steps of enabling, open to hosts as on the platform.
    // Adapts a ready graph to a rate and channel count, keeping its nodes and connections; on
    // failure the unit is disabled and the status returned.
    OSStatus _reassembleWithSampleRate(double rate, uint32_t channels);
    // Feeds the deinterleaver from the unit's buffer list and reads the interleaver's maximum
    // frames per slice (at most 1024; 0 is taken as 1024).
    bool _putCallbacksOnInterleaver(AudioUnit interleaver, AudioUnit deinterleaver);
    void _removeCallbacksFromInterleaver(AudioUnit interleaver, AudioUnit deinterleaver);
    // Puts the DSP on the channel, the sample time back at 0.
    void _plugIntoBass();
    static AudioStreamBasicDescription _interleavedStreamFormatWithSampleRate(double rate, uint32_t channels);
    static AudioStreamBasicDescription _deinterleavedStreamFormatWithSampleRate(double rate, uint32_t channels);

protected:
    explicit KWAudioUnitDSP(uint32_t channel) : KWDSP(channel) {}

private:
    friend void ::__DSPAU(HDSP, DWORD, void*, DWORD, void*);
    // One block of the channel, on the mixing thread.
    void renderBlock(void* buffer, uint32_t length);
    // Empties the graph and builds the two converters alone.
    OSStatus rebuildGraph();
    bool dspIsOn();
    // disable's work; the caller holds the channel lock (or the channel is gone).
    void disableLocked();

    AUGraph graph_ = nullptr;  // the host's
    uint32_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    int32_t fx_au_priority_ = 0;
    std::atomic<uint32_t> maxFrames_{1024};
    std::atomic<AudioUnit> interleaver_{nullptr}, deinterleaver_{nullptr};
    // The slice of the block being rendered: set by the DSP, read by the render callback.
    AudioBufferList dsp_au_AudioBufferList_{};
    AudioBufferList* bufferList_ = &dsp_au_AudioBufferList_;
    std::atomic<double> sampleTime_{0};
    kw::bass::Dsp dsp_au_;  // changed under the channel lock
    std::atomic<bool> enabled_{false};
};
