#include "platform/audio/mix/mixer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/audio/core/errors.h"
#include "platform/audio/output/device.h"

namespace kw::audio {

namespace {

constexpr size_t kChunk = 1024;  // mixer frames per step of one source
constexpr size_t kStage = 4096;  // source frames decoded ahead of its resampler
constexpr DWORD kMaxChannels = 32;
constexpr size_t kMarks = 256;
constexpr size_t kReserve = 64;  // sources added inside a mixing pass need no allocation
constexpr double kRampSeconds = 0.002;

// Which mixer each source is in, by the source's handle. Taken last: nothing else is locked
// while it is held.
std::mutex g_membersMutex;
std::unordered_map<DWORD, std::weak_ptr<MixerStream>>& members() {
    static auto* map = new std::unordered_map<DWORD, std::weak_ptr<MixerStream>>;
    return *map;
}

// Mixing passes running on this thread: a call from inside one must not wait for a sync on
// another thread, which may itself be waiting for this mixer.
thread_local int t_passes = 0;

std::shared_ptr<MixerStream> mixerOfSource(DWORD source) {
    std::lock_guard lock(g_membersMutex);
    auto it = members().find(source);
    if (it == members().end()) return nullptr;
    auto m = it->second.lock();
    return m && !m->freed() ? m : nullptr;
}

void forget(DWORD source, const MixerStream* mixer) {
    std::lock_guard lock(g_membersMutex);
    auto it = members().find(source);
    if (it != members().end() && it->second.lock().get() == mixer) members().erase(it);
}

}  // namespace

struct MixSource {
    struct Mark {
        int64_t mixerFrame = -1, position = 0;
        double ratio = 0;  // source frames per mixer frame from there on
    };

    std::shared_ptr<Channel> channel;
    DWORD handle = 0, flags = 0;
    uint32_t chans = 0;
    bool removed = false;   // out of the mixer; dropped after the pass
    bool ended = false;     // all of its data is mixed
    bool srcEnded = false;  // the channel's data ended; the resampler may still hold some
    bool stalled = false;
    bool customMatrix = false;
    // Let in (unpaused) during a pass; mixed in that pass even when the loop has passed it.
    bool joinedInPass = false;
    uint64_t mixedInPass = 0;
    std::vector<float> matrix;  // mixer channels x source channels, row by row
    std::unique_ptr<Resampler> resampler;
    double inRate = 0, outRate = 0;
    std::vector<float> stage, buf;
    size_t stageHead = 0, stageCount = 0;
    // Output since `basePos` (a seek or the start), to tell the source position of mixed frames.
    int64_t basePos = 0, outCount = 0, lastDecode = 0;
    int64_t delay = 0, limit = -1;
    int64_t rampLeft = 0, rampTotal = 1;
    size_t startOffset = 0;   // joined in the middle of a pass
    size_t cutAt = SIZE_MAX;  // taken out in the middle of a pass, at this frame of it
    Mark marks[kMarks];
    size_t markNext = 0;

    double ratio() const { return resampler ? inRate / outRate : 1.0; }
    int64_t outPos() const {
        return basePos + (resampler ? std::llround(double(outCount) * inRate / outRate) : outCount);
    }
    void mark(int64_t mixerFrame, double r) {
        Mark& last = marks[(markNext + kMarks - 1) % kMarks];
        if (last.mixerFrame == mixerFrame) {  // a later word on the same frame replaces the first
            last = Mark{mixerFrame, outPos(), r};
            return;
        }
        marks[markNext] = Mark{mixerFrame, outPos(), r};
        markNext = (markNext + 1) % kMarks;
    }
    void clearMarks() {
        for (auto& m : marks) m.mixerFrame = -1;
    }
    int64_t heard(int64_t mixerFrame) const {
        const Mark* best = nullptr;
        const Mark* next = nullptr;
        for (const auto& m : marks) {
            if (m.mixerFrame < 0) continue;
            if (m.mixerFrame <= mixerFrame && (!best || m.mixerFrame > best->mixerFrame)) best = &m;
            if (m.mixerFrame > mixerFrame && (!next || m.mixerFrame < next->mixerFrame)) next = &m;
        }
        if (!best) return next ? next->position : outPos();
        int64_t pos = best->position + std::llround(double(mixerFrame - best->mixerFrame) * best->ratio);
        if (next) pos = std::min(pos, next->position);
        return std::min(pos, outPos());
    }
};

MixerStream::MixerStream(DWORD rate, DWORD channels, DWORD flags) : endWhenEmpty_(flags & BASS_MIXER_END) {
    freq = rate;
    chans = channels;
    this->flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_END);
    ctype = BASS_CTYPE_STREAM_MIXER;
    sources_.reserve(kReserve);
    side_.assign(chans, 0);
    // Front pair and, in quad and the 5.1/7.1 layouts, the rear and side pairs take the pan;
    // centre and LFE do not.
    for (DWORD r = 0; r < chans; r++) {
        bool centre = chans == 1 || (chans >= 5 && (r == 2 || r == 3));
        side_[r] = centre ? 0 : (r % 2 == 0 ? -1 : 1);
    }
}

MixerStream::~MixerStream() = default;

double MixerStream::outRate() const {
    float rate = float(freq);
    getAttribute(BASS_ATTRIB_FREQ, &rate);
    return rate > 0 ? double(rate) : double(freq);
}

int64_t MixerStream::heardMixerFrame() { return isDecode() ? position() : heardPositionOf(*this); }

MixSource* MixerStream::find(DWORD source) const {
    for (auto& s : sources_)
        if (s->handle == source && !s->removed) return s.get();
    return nullptr;
}

// Without a matrix: the same layout maps one to one; mono goes to the front pair; to mono, the
// average; more channels fold down onto the front pair (centre and rears at -3 dB, LFE left
// out, each row scaled to unity gain); other extra channels fold onto the last pair.
void MixerStream::defaultMatrix(MixSource& s) const {
    const uint32_t rows = chans, cols = s.chans;
    s.matrix.assign(size_t(rows) * cols, 0.0f);
    auto at = [&](uint32_t r, uint32_t c) -> float& { return s.matrix[size_t(r) * cols + c]; };
    auto isLfe = [&](uint32_t c) { return cols >= 6 && c == 3; };
    if (rows == cols) {
        for (uint32_t i = 0; i < rows; i++) at(i, i) = 1;
    } else if (cols == 1) {
        for (uint32_t r = 0; r < std::min<uint32_t>(rows, 2); r++) at(r, 0) = 1;
    } else if (rows == 1) {
        uint32_t n = 0;
        for (uint32_t c = 0; c < cols; c++) n += !isLfe(c);
        for (uint32_t c = 0; c < cols; c++) at(0, c) = isLfe(c) ? 0.0f : 1.0f / float(n);
    } else if (rows == 2) {
        const float minus3 = float(M_SQRT1_2);
        for (uint32_t c = 0; c < cols; c++) {
            if (isLfe(c)) continue;
            bool centre = (cols == 3 || cols >= 5) && c == 2;
            if (c < 2)
                at(c, c) = 1;
            else if (centre)
                at(0, c) = at(1, c) = minus3;
            else
                at(cols == 5 ? (c + 1) % 2 : c % 2, c) = minus3;  // 5.0 has its rears at 3 and 4
        }
        for (uint32_t r = 0; r < 2; r++) {
            float sum = 0;
            for (uint32_t c = 0; c < cols; c++) sum += at(r, c);
            for (uint32_t c = 0; c < cols; c++) at(r, c) /= sum;
        }
    } else {
        for (uint32_t c = 0; c < cols; c++) at(c < rows ? c : rows - 2 + c % 2, c) = 1;
    }
}

bool MixerStream::add(const std::shared_ptr<Channel>& source, DWORD flags, int64_t delay, int64_t limit) {
    auto s = std::make_shared<MixSource>();
    std::lock_guard lock(source->mutex());
    s->channel = source;
    s->handle = source->handle();
    s->flags = flags;
    s->chans = source->chans;
    s->stage.resize(kStage * s->chans);
    s->buf.resize(kChunk * s->chans);
    s->basePos = s->lastDecode = source->position();
    s->delay = delay;
    s->limit = limit;
    s->rampTotal = std::max<int64_t>(1, std::llround(outRate() * kRampSeconds));
    s->rampLeft = (flags & BASS_MIXER_CHAN_NORAMPIN) ? 0 : s->rampTotal;
    s->startOffset = joinOffset();
    s->ended = source->ended();
    defaultMatrix(*s);
    prepareResampler(*s);
    source->playback.deferral = nullptr;
    const bool paused = flags & BASS_MIXER_CHAN_PAUSE;
    sources_.push_back(std::move(s));
    // A source that waits gives the mixer no data yet: an ended mixer stays ended.
    if (!paused) {
        clearEnded();
        playOnAfterEnd(*this);
    }
    return true;
}

std::vector<std::shared_ptr<Sync>> MixerStream::remove(DWORD source) {
    MixSource* s = find(source);
    if (!s) return {};
    std::vector<std::shared_ptr<Sync>> syncs;
    {
        std::lock_guard lock(s->channel->mutex());
        syncs = s->channel->cancelMixerSyncs();
        s->channel->playback.deferral = nullptr;
    }
    if (s == current_) s->cutAt = joinOffset();
    s->removed = true;
    forget(source, this);
    if (!inPass_) std::erase_if(sources_, [](const auto& p) { return p->removed; });
    return syncs;
}

void MixerStream::releaseKind() {
    for (auto& s : sources_) {
        if (s->removed) continue;
        {
            std::lock_guard lock(s->channel->mutex());
            s->channel->cancelMixerSyncs();
            s->channel->playback.deferral = nullptr;
        }
        s->removed = true;
        forget(s->handle, this);
    }
    if (!inPass_) sources_.clear();
}

bool MixerStream::setMatrix(DWORD source, const float* matrix) {
    MixSource* s = find(source);
    if (!s) return false;
    std::copy_n(matrix, s->matrix.size(), s->matrix.begin());
    s->customMatrix = true;
    return true;
}

DWORD MixerStream::setFlags(DWORD source, DWORD flags, DWORD mask) {
    MixSource* s = find(source);
    if (!s) return DWORD(-1);
    mask &= BASS_MIXER_CHAN_PAUSE;
    const DWORD was = s->flags;
    s->flags = (was & ~mask) | (flags & mask);
    if ((was & BASS_MIXER_CHAN_PAUSE) && !(s->flags & BASS_MIXER_CHAN_PAUSE)) {
        // It joins where a source added now would: at the frame of the sync that lets it in.
        s->startOffset = joinOffset();
        s->joinedInPass = inPass_;
        clearEnded();
        playOnAfterEnd(*this);
    }
    return s->flags;
}

bool MixerStream::setPosition(int64_t) {
    clearEnded();
    // Outside its own render, what its playback buffer holds is dropped, so that new data is
    // heard within the device's latency; from inside (a mix-time sync) the new data follows
    // seamlessly in the same buffer.
    if (!playback.collecting) {
        flushPlayback();
        // Paused, or stopped with its buffer kept: what is heard next is what is mixed now.
        if (playback.pausedPosition >= 0) playback.pausedPosition = position();
    }
    return true;
}

int64_t MixerStream::sourcePosition(DWORD source, bool decoded) {
    MixSource* s = find(source);
    if (!s) return -1;
    if (decoded) {
        std::lock_guard lock(s->channel->mutex());
        return s->channel->position();
    }
    return s->heard(heardMixerFrame());
}

bool MixerStream::setSourcePosition(DWORD source, int64_t frame) {
    MixSource* s = find(source);
    if (!s) return false;
    std::lock_guard lock(s->channel->mutex());
    if (!s->channel->setPosition(frame)) return false;
    rebase(*s);
    // What is heard of it from now on is the new position, until the new data is heard.
    s->clearMarks();
    s->mark(position(), 0);
    s->rampLeft = (s->flags & BASS_MIXER_CHAN_NORAMPIN) ? 0 : s->rampTotal;
    clearEnded();
    playOnAfterEnd(*this);
    return true;
}

// The source was moved by someone else (or is new): count its output from where it is.
void MixerStream::rebase(MixSource& s) {
    s.basePos = s.lastDecode = s.channel->position();
    s.outCount = 0;
    s.stageHead = s.stageCount = 0;
    s.srcEnded = s.ended = s.stalled = false;
    if (s.resampler) s.resampler->reset();
}

void MixerStream::prepareResampler(MixSource& s) {
    float in = float(s.channel->freq), quality = 1;
    s.channel->getAttribute(BASS_ATTRIB_FREQ, &in);
    s.channel->getAttribute(BASS_ATTRIB_SRC, &quality);
    double out = outRate();
    if (!s.resampler) {
        if (double(in) == out) return;
        s.basePos = s.outPos();
        s.outCount = 0;
        s.inRate = in;
        s.outRate = out;
        s.resampler = Resampler::create(s.chans, in, out, int(quality));  // null: played unresampled
        return;
    }
    if (double(in) != s.inRate || out != s.outRate) {
        s.basePos = s.outPos();
        s.outCount = 0;
        s.inRate = in;
        s.outRate = out;
        s.resampler->setRates(in, out);
    }
    if (int(quality) != s.resampler->quality()) s.resampler->setQuality(int(quality));
}

// Where a source added now joins the pass: at the output frame that the position of the
// source being rendered (whose mix-time sync is adding it) stands for.
size_t MixerStream::joinOffset() const {
    if (!inPass_ || !current_) return 0;
    const MixSource& s = *current_;
    double toOut = s.resampler ? s.outRate / s.inRate : 1.0;
    int64_t at =
        int64_t(currentOffset_) + std::llround(double(s.channel->position() - s.basePos) * toOut) - currentOut_;
    return size_t(std::clamp<int64_t>(at, int64_t(currentOffset_), int64_t(passFrames_)));
}

// Lets the source's syncs that wait to be heard go through the device's queue, timed by where
// its frames land in the mixer's output.
void MixerStream::lendDeferral(MixSource& s, size_t offset) {
    Playback& own = playback;
    Playback& pb = s.channel->playback;
    // Only while the mixer is rendered into its playback buffer; a decoding mixer's reader
    // hears nothing.
    pb.deferral = own.collecting ? &own : nullptr;
    if (!pb.deferral) return;
    int64_t mixerFrame = position() + int64_t(offset);
    pb.deferralIndex = own.renderIndex + (mixerFrame - own.renderPosition);
    pb.deferralPosition = s.outPos();
    pb.deferralRatio = s.ratio();
}

size_t MixerStream::readSource(float* out, size_t frames) {
    std::fill_n(out, frames * chans, 0.0f);
    inPass_ = true;
    t_passes++;
    passFrames_ = frames;
    ++pass_;
    bool live = false, stalled = false;
    size_t end = 0;
    // Sources added during the pass (by a mix-time sync) are appended and mixed in it too.
    for (size_t i = 0; i < sources_.size() && !freed(); i++) passSource(i, out, frames, live, stalled, end);
    // A waiting source let in by a sync of a source that comes after it in the list.
    for (size_t i = 0; i < sources_.size() && !freed(); i++)
        if (sources_[i]->joinedInPass && sources_[i]->mixedInPass != pass_)
            passSource(i, out, frames, live, stalled, end);
    inPass_ = false;
    t_passes--;
    std::erase_if(sources_, [](const auto& p) { return p->removed; });
    if (freed()) return 0;
    if (stalled != stalled_.load(std::memory_order_relaxed)) {
        stalled_ = stalled;
        fireSyncs(BASS_SYNC_STALL, stalled ? 0 : 1);
    }
    return !live && endWhenEmpty_ ? end : frames;
}

void MixerStream::passSource(size_t index, float* out, size_t frames, bool& live, bool& stalled, size_t& end) {
    std::shared_ptr<MixSource> keep = sources_[index];
    MixSource& s = *keep;
    if (s.removed) return;
    if (s.channel->freed()) {
        s.removed = true;
        forget(s.handle, this);
        return;
    }
    // Waiting to be let in: neither mixed nor playing.
    if (s.flags & BASS_MIXER_CHAN_PAUSE) return;
    s.mixedInPass = pass_;
    s.joinedInPass = false;
    if (s.ended) {
        // Moved back by a call on the channel itself: it plays again.
        std::lock_guard lock(s.channel->mutex());
        if (!s.channel->ended()) rebase(s);
    }
    if (!s.ended) {
        size_t reached = mixSource(s, out, frames);
        if (s.channel->freed() && !s.removed) {  // freed by one of its own syncs
            s.removed = true;
            forget(s.handle, this);
        }
        if (s.ended || s.removed) end = std::max(end, reached);
    }
    if (!s.removed && !s.ended) {
        live = true;
        stalled = stalled || s.stalled;
    }
}

// Mixes what the source has for this pass; answers the output frame it reached.
size_t MixerStream::mixSource(MixSource& s, float* out, size_t frames) {
    size_t off = std::min(s.startOffset, frames);
    s.startOffset = 0;
    if (s.delay > 0) {
        size_t wait = size_t(std::min<int64_t>(s.delay, int64_t(frames - off)));
        s.delay -= int64_t(wait);
        off += wait;
    }
    Channel& c = *s.channel;
    std::lock_guard lock(c.mutex());
    if (c.position() != s.lastDecode) rebase(s);
    while (off < frames && !s.removed && !s.ended && !c.freed() && !freed()) {
        if (s.limit == 0) {
            s.ended = true;
            s.mark(position() + int64_t(off), 0);
            break;
        }
        size_t want = std::min(kChunk, frames - off);
        if (s.limit > 0) want = size_t(std::min<int64_t>(int64_t(want), s.limit));
        prepareResampler(s);
        float g0 = c.gain(), p0 = 0, p1 = 0;
        c.getAttribute(BASS_ATTRIB_PAN, &p0);
        s.mark(position() + int64_t(off), s.ratio());
        lendDeferral(s, off);
        current_ = &s;
        currentOffset_ = off;
        currentOut_ = s.outCount;
        size_t got = produce(s, want);
        current_ = nullptr;
        // Taken out by one of its own mix-time syncs: nothing of it after that sync's frame.
        if (s.removed && s.cutAt >= off) got = std::min(got, s.cutAt - off);
        c.playback.deferral = nullptr;
        float g1 = c.gain();
        c.getAttribute(BASS_ATTRIB_PAN, &p1);
        mixInto(s, out + off * chans, got, want, g0, g1, p0, p1);
        off += got;
        if (s.limit > 0) s.limit -= int64_t(got);
        s.lastDecode = c.position();
        if (got < want) {
            if (s.removed || c.freed()) break;
            s.mark(position() + int64_t(off), 0);  // stalled or ended: the position stands still
            if (!s.stalled) s.ended = true;
            break;
        }
    }
    return off;
}

// Renders up to `want` output frames of the source into its buffer, resampled where its rate
// is not the mixer's; fewer when it stalls or ends.
size_t MixerStream::produce(MixSource& s, size_t want) {
    Channel& c = *s.channel;
    float* dst = s.buf.data();
    const size_t ch = s.chans;
    s.stalled = false;
    if (!s.resampler) {
        size_t n = c.render(dst, want);
        s.outCount += int64_t(n);
        s.stalled = n < want && !c.freed() && c.sourceStalled();
        return n;
    }
    size_t made = 0;
    while (made < want && !c.freed()) {
        if (s.stageCount == 0 && !s.srcEnded) {
            size_t need = std::min(kStage, size_t(std::ceil(double(want - made) * s.inRate / s.outRate)) + 16);
            size_t n = c.render(s.stage.data(), need);
            s.stageHead = 0;
            s.stageCount = n;
            if (n < need && !c.freed()) {
                if (!c.sourceStalled())
                    s.srcEnded = true;
                else if (n == 0) {
                    s.stalled = true;
                    break;
                }
            }
        }
        if (s.stageCount > 0) {
            auto r =
                s.resampler->process(s.stage.data() + s.stageHead * ch, s.stageCount, dst + made * ch, want - made);
            s.stageHead += r.consumed;
            s.stageCount -= r.consumed;
            made += r.produced;
            if (r.consumed == 0 && r.produced == 0) break;
        } else if (s.srcEnded) {
            size_t n = s.resampler->drain(dst + made * ch, want - made);
            made += n;
            if (n == 0) break;
        } else {
            break;
        }
    }
    s.outCount += int64_t(made);
    return made;
}

// Adds n frames of the source's buffer into the mix through its matrix, with its volume and
// pan moving across the step (so that slides are smooth) and the ramp-in of a fresh start.
void MixerStream::mixInto(MixSource& s, float* out, size_t n, size_t span, float g0, float g1, float p0, float p1) {
    const uint32_t rows = chans, cols = s.chans;
    const float* in = s.buf.data();
    const float* m = s.matrix.data();
    if (g0 == g1 && p0 == p1 && s.rampLeft == 0 && rows <= kMaxChannels && cols <= kMaxChannels) {
        // Steady volume and pan (the common case): the matrix with both folded in, once.
        float k[kMaxChannels * kMaxChannels];
        float left = g0 * (p0 > 0 ? 1 - p0 : 1), right = g0 * (p0 < 0 ? 1 + p0 : 1);
        for (uint32_t r = 0; r < rows; r++)
            for (uint32_t c = 0; c < cols; c++)
                k[r * cols + c] = m[size_t(r) * cols + c] * (side_[r] < 0 ? left : side_[r] > 0 ? right : g0);
        if (rows == 2 && cols == 2) {
            const float k00 = k[0], k01 = k[1], k10 = k[2], k11 = k[3];
            for (size_t i = 0; i < n; i++) {
                float l = in[2 * i], r = in[2 * i + 1];
                out[2 * i] += k00 * l + k01 * r;
                out[2 * i + 1] += k10 * l + k11 * r;
            }
            return;
        }
        for (size_t i = 0; i < n; i++) {
            const float* frame = in + i * cols;
            float* dst = out + i * rows;
            for (uint32_t r = 0; r < rows; r++) {
                float v = 0;
                for (uint32_t c = 0; c < cols; c++) v += k[r * cols + c] * frame[c];
                dst[r] += v;
            }
        }
        return;
    }
    for (size_t i = 0; i < n; i++) {
        float t = float(i) / float(span);
        float g = g0 + (g1 - g0) * t, pan = p0 + (p1 - p0) * t;
        if (s.rampLeft > 0) {
            g *= float(s.rampTotal - s.rampLeft) / float(s.rampTotal);
            s.rampLeft--;
        }
        float left = g * (pan > 0 ? 1 - pan : 1), right = g * (pan < 0 ? 1 + pan : 1);
        const float* frame = in + i * cols;
        float* dst = out + i * rows;
        for (uint32_t r = 0; r < rows; r++) {
            const float* row = m + size_t(r) * cols;
            float v = 0;
            for (uint32_t c = 0; c < cols; c++) v += row[c] * frame[c];
            dst[r] += v * (side_[r] < 0 ? left : side_[r] > 0 ? right : g);
        }
    }
}

}  // namespace kw::audio

using namespace kw::audio;

namespace {

std::shared_ptr<MixerStream> findMixer(DWORD handle) {
    auto channel = findChannel(handle);
    if (!channel) return nullptr;
    auto mixer = std::dynamic_pointer_cast<MixerStream>(channel);
    if (!mixer) setError(BASS_ERROR_HANDLE);
    return mixer;
}

// The mixer a live source is in, or null with the handle error.
std::shared_ptr<MixerStream> mixerWith(DWORD source) {
    if (!findChannel(source)) return nullptr;
    auto mixer = mixerOfSource(source);
    if (!mixer) setError(BASS_ERROR_HANDLE);
    return mixer;
}

void waitIdle(const std::vector<std::shared_ptr<Sync>>& syncs) {
    for (auto& s : syncs) waitSyncIdle(s);
}

}  // namespace

extern "C" HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) {
    return guarded(HSTREAM(0), [&]() -> HSTREAM {
        int device = currentInitialisedDevice();
        if (device < 0) return 0;
        if (freq < 100 || freq > 1000000 || chans == 0 || chans > kMaxChannels) return fail(BASS_ERROR_FORMAT);
        auto mixer = std::make_shared<MixerStream>(freq, chans, flags);
        mixer->device = device;
        DWORD handle = HandleTable::shared().add(mixer);
        if (!handle) return fail(BASS_ERROR_MEM);
        attachToDevice(mixer);
        return succeed(handle);
    });
}

extern "C" BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length) {
    return guarded(FALSE, [&]() -> BOOL {
        auto mixer = findMixer(handle);
        if (!mixer) return FALSE;
        auto source = findChannel(channel);
        if (!source) return FALSE;
        if (!source->isDecode()) return fail(BASS_ERROR_DECODE);
        // A mixer cannot take itself, nor a mixer that it is (through others) a source of.
        for (std::shared_ptr<MixerStream> m = mixer; m; m = mixerOfSource(m->handle()))
            if (m == source) return fail(BASS_ERROR_ILLPARAM);
        std::lock_guard lock(mixer->mutex());
        if (mixer->freed() || source->freed()) return fail(BASS_ERROR_HANDLE);
        {
            std::lock_guard members(g_membersMutex);
            auto it = kw::audio::members().find(channel);
            if (it != kw::audio::members().end()) {
                auto other = it->second.lock();
                if (other && !other->freed()) return fail(BASS_ERROR_ALREADY);
            }
            kw::audio::members()[channel] = mixer;
        }
        const int64_t frameBytes = mixer->bytesPerFrame();
        int64_t delay = int64_t(start / QWORD(frameBytes));
        int64_t limit = length ? int64_t(length / QWORD(frameBytes)) : -1;
        mixer->add(source, flags, delay, limit);
        return succeed(TRUE);
    });
}

extern "C" BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags) {
    return guarded(FALSE, [&]() -> BOOL { return BASS_Mixer_StreamAddChannelEx(handle, channel, flags, 0, 0); });
}

extern "C" HSTREAM BASS_Mixer_ChannelGetMixer(DWORD handle) {
    return guarded(HSTREAM(0), [&]() -> HSTREAM {
        auto mixer = mixerWith(handle);
        return mixer ? succeed(mixer->handle()) : 0;
    });
}

extern "C" BOOL BASS_Mixer_ChannelRemove(DWORD handle) {
    return guarded(FALSE, [&]() -> BOOL {
        auto mixer = mixerWith(handle);
        if (!mixer) return FALSE;
        std::vector<std::shared_ptr<Sync>> syncs;
        {
            std::lock_guard lock(mixer->mutex());
            if (!mixer->contains(handle)) return fail(BASS_ERROR_HANDLE);
            syncs = mixer->remove(handle);
        }
        // A mixer-side sync running on the sync thread finishes first; not from a mixing pass,
        // which that sync may be waiting for.
        if (t_passes == 0) waitIdle(syncs);
        return succeed(TRUE);
    });
}

extern "C" DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask) {
    return guarded(DWORD(-1), [&]() -> DWORD {
        auto mixer = mixerWith(handle);
        if (!mixer) return DWORD(-1);
        std::lock_guard lock(mixer->mutex());
        const DWORD now = mixer->setFlags(handle, flags, mask);
        return now == DWORD(-1) ? fail(BASS_ERROR_HANDLE, DWORD(-1)) : succeed(now);
    });
}

extern "C" QWORD BASS_Mixer_ChannelGetPosition(DWORD handle, DWORD mode) {
    return guarded(QWORD(-1), [&]() -> QWORD {
        auto mixer = mixerWith(handle);
        if (!mixer) return QWORD(-1);
        if ((mode & ~BASS_POS_DECODE) != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL, QWORD(-1));
        auto source = findChannel(handle);
        if (!source) return QWORD(-1);
        std::lock_guard lock(mixer->mutex());
        int64_t frame = mixer->sourcePosition(handle, mode & BASS_POS_DECODE);
        if (frame < 0) return fail(BASS_ERROR_HANDLE, QWORD(-1));
        return succeed(QWORD(frame) * source->bytesPerFrame());
    });
}

extern "C" BOOL BASS_Mixer_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    return guarded(FALSE, [&]() -> BOOL {
        auto mixer = mixerWith(handle);
        if (!mixer) return FALSE;
        if ((mode & ~BASS_POS_DECODE) != BASS_POS_BYTE) return fail(BASS_ERROR_NOTAVAIL);
        auto source = findChannel(handle);
        if (!source) return FALSE;
        int64_t frame = int64_t(pos / source->bytesPerFrame());
        int64_t length = source->lengthFrames();
        if (length >= 0 && frame > length) return fail(BASS_ERROR_POSITION);
        std::lock_guard lock(mixer->mutex());
        if (!mixer->contains(handle)) return fail(BASS_ERROR_HANDLE);
        return mixer->setSourcePosition(handle, frame) ? succeed(TRUE) : fail(BASS_ERROR_POSITION);
    });
}

extern "C" HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user) {
    return guarded(HSYNC(0), [&]() -> HSYNC {
        auto mixer = mixerWith(handle);
        if (!mixer) return 0;
        auto source = findChannel(handle);
        return source ? source->setSync(type, param, proc, user, true) : 0;
    });
}

extern "C" BOOL BASS_Mixer_ChannelRemoveSync(DWORD channel, HSYNC sync) {
    return guarded(FALSE, [&]() -> BOOL {
        auto source = findChannel(channel);
        if (!source) return FALSE;
        auto item = HandleTable::shared().get<Sync>(sync);
        if (!item || !item->mixerSide || item->owner.lock() != source) return fail(BASS_ERROR_HANDLE);
        std::shared_ptr<Sync> removed;
        {
            std::lock_guard lock(source->mutex());
            removed = source->cancelSync(sync);
        }
        if (!removed) return fail(BASS_ERROR_HANDLE);
        // A call of it running on the sync thread finishes first, even where it used the sync up.
        bool unused = t_passes == 0 ? waitSyncIdle(removed) : !(removed->onetime() && removed->called);
        return unused ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
    });
}

extern "C" BOOL BASS_Mixer_ChannelSetMatrix(DWORD handle, const void* matrix) {
    return guarded(FALSE, [&]() -> BOOL {
        if (!matrix) return fail(BASS_ERROR_ILLPARAM);
        auto mixer = mixerWith(handle);
        if (!mixer) return FALSE;
        std::lock_guard lock(mixer->mutex());
        return mixer->setMatrix(handle, static_cast<const float*>(matrix)) ? succeed(TRUE) : fail(BASS_ERROR_HANDLE);
    });
}
