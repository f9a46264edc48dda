#include "tools/kwheard/heard.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kw::heard {

namespace {

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

using Complex = std::complex<double>;

// In place, radix 2; `inverse` without the 1/n scale.
void fft(std::vector<Complex>& a, bool inverse) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const double angle = 2 * M_PI / double(length) * (inverse ? 1 : -1);
        const Complex step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += length) {
            Complex w(1);
            for (size_t j = 0; j < length / 2; ++j) {
                const Complex u = a[i + j], v = a[i + j + length / 2] * w;
                a[i + j] = u + v;
                a[i + j + length / 2] = u - v;
                w *= step;
            }
        }
    }
}

std::vector<double> mono(const Audio& audio, int64_t first, int64_t count) {
    std::vector<double> out(size_t(std::max<int64_t>(count, 0)), 0.0);
    for (int64_t i = 0; i < count; ++i)
        for (uint32_t c = 0; c < audio.channels; ++c)
            out[size_t(i)] += audio.samples[size_t((first + i) * audio.channels + c)];
    return out;
}

// The offsets o in [lo, hi] that align `probe` with signal[o...] (signal read as 0 outside it)
// best, by normalised correlation (a score in [-1, 1]): the peaks of the score of at least 0.5,
// best first, at most `keep` of them. A steady tone scores alike one period away: the caller
// tells such peaks apart by more than the probe.
std::vector<std::pair<int64_t, double>> alignments(const std::vector<double>& signal, const std::vector<double>& probe,
                                                   int64_t lo, int64_t hi, size_t keep) {
    const int64_t m = int64_t(probe.size());
    double probeEnergy = 0;
    for (double v : probe) probeEnergy += v * v;
    auto at = [&](int64_t i) { return i >= 0 && i < int64_t(signal.size()) ? signal[size_t(i)] : 0.0; };

    size_t size = 1;
    while (size < size_t(4 * m)) size <<= 1;
    const int64_t chunk = int64_t(size) - m + 1;  // offsets per transform
    std::vector<Complex> probeSpectrum(size);
    for (int64_t j = 0; j < m; ++j) probeSpectrum[size_t(j)] = probe[size_t(j)];
    fft(probeSpectrum, false);

    std::vector<std::pair<int64_t, double>> peaks;
    auto byScore = [](const auto& a, const auto& b) { return a.second > b.second; };
    auto trim = [&] {
        std::sort(peaks.begin(), peaks.end(), byScore);
        if (peaks.size() > keep) peaks.resize(keep);
    };
    double before = -2, last = -2;  // the scores at o - 2 and o - 1
    std::vector<Complex> block(size);
    for (int64_t first = lo; first <= hi; first += chunk) {
        for (size_t j = 0; j < size; ++j) block[j] = at(first + int64_t(j));
        fft(block, false);
        for (size_t j = 0; j < size; ++j) block[j] *= std::conj(probeSpectrum[j]);
        fft(block, true);
        // Energy of the signal under the probe, slid along.
        double energy = 0;
        for (int64_t j = 0; j < m; ++j) energy += at(first + j) * at(first + j);
        for (int64_t o = first; o <= std::min(hi, first + chunk - 1); ++o) {
            if (o > first) energy += at(o + m - 1) * at(o + m - 1) - at(o - 1) * at(o - 1);
            const double score = energy <= 1e-12 || probeEnergy <= 0
                                     ? -2
                                     : block[size_t(o - first)].real() / double(size) / std::sqrt(energy * probeEnergy);
            if (last >= 0.5 && last >= before && last > score) peaks.emplace_back(o - 1, last);
            if (peaks.size() > 4 * keep) trim();
            before = last;
            last = score;
        }
    }
    if (last >= 0.5 && last >= before) peaks.emplace_back(hi, last);
    trim();
    return peaks;
}

}  // namespace

std::optional<Audio> readWav(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *error = path + " is not a WAV file";
        return std::nullopt;
    }
    Audio audio;
    uint16_t format = 0, bits = 0;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + at;
        size_t size = le32(chunk + 4);
        const size_t body = at + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            format = le16(bytes.data() + body);
            audio.channels = le16(bytes.data() + body + 2);
            audio.rate = le32(bytes.data() + body + 4);
            bits = le16(bytes.data() + body + 14);
            if (format == 0xFFFE && size >= 26) format = le16(bytes.data() + body + 24);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A writer that did not finish leaves the size unset: the data runs to the end.
            if (size == 0 || size == 0xFFFFFFFF || body + size > bytes.size()) size = bytes.size() - body;
            const bool readable =
                (format == 3 && bits == 32) || (format == 1 && (bits == 16 || bits == 24 || bits == 32));
            if (!audio.channels || !readable) {
                *error = path + ": samples of a kind not read here";
                return std::nullopt;
            }
            const size_t width = bits / 8, count = size / width;
            audio.samples.resize(count - count % audio.channels);
            for (size_t i = 0; i < audio.samples.size(); ++i) {
                const unsigned char* p = bytes.data() + body + i * width;
                if (format == 3) {
                    float value;
                    std::memcpy(&value, p, 4);
                    audio.samples[i] = value;
                } else if (bits == 16) {
                    audio.samples[i] = float(int16_t(le16(p))) / 32768.0f;
                } else if (bits == 24) {
                    audio.samples[i] =
                        float(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24)) /
                        2147483648.0f;
                } else {
                    audio.samples[i] = float(int32_t(le32(p))) / 2147483648.0f;
                }
            }
            return audio;
        }
        at = body + size + (size & 1);
    }
    *error = path + " has no audio data";
    return std::nullopt;
}

std::optional<Audio> decode(const std::string& path, uint32_t rate, uint32_t channels, std::string* error) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        *error = "no pipe for the ffmpeg command";
        return std::nullopt;
    }
    const std::string rateText = std::to_string(rate), channelsText = std::to_string(channels);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", path.c_str(), "-f", "f32le", "-ac",
               channelsText.c_str(), "-ar", rateText.c_str(), "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    Audio audio;
    audio.rate = rate;
    audio.channels = channels;
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the ffmpeg command could not decode " + path;
        return std::nullopt;
    }
    audio.samples.resize(bytes.size() / 4 - bytes.size() / 4 % channels);
    std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * 4);
    return audio;
}

namespace {

// A track's decode, cut to its span, and the probe it is looked for with.
struct Prepared {
    Audio decoded;
    std::vector<double> probe;
    int64_t onset = 0;  // the decode's first sound
    int64_t lead = 0;   // frames of silence ahead of it in the probe
};

bool prepare(const TrackSpec& track, const Audio& output, Prepared& p, std::string* error) {
    auto whole = decode(track.path, output.rate, output.channels, error);
    if (!whole) return false;
    // A span is cut from the decode of the whole file, frame for frame; its seconds are bounded
    // by the decode before they become frames, so that no number overflows (a span beyond the
    // file is empty).
    const double frames = double(whole->frames());
    const int64_t first = std::llround(std::clamp(track.start * output.rate, 0.0, frames));
    const double left = double(whole->frames() - first);
    const int64_t count =
        track.length > 0 ? std::llround(std::clamp(track.length * output.rate, 0.0, left)) : whole->frames() - first;
    p.decoded.rate = output.rate;
    p.decoded.channels = output.channels;
    p.decoded.samples.assign(whole->samples.begin() + first * output.channels,
                             whole->samples.begin() + (first + count) * output.channels);

    // The probe: the track's first sound after a stretch of silence, so that a tone that
    // repeats itself cannot be found one period late (the output under the silence is quiet
    // only at the right place).
    const std::vector<double> trackMono = mono(p.decoded, 0, count);
    p.onset = 0;
    while (p.onset < count && std::fabs(trackMono[size_t(p.onset)]) < 1e-4) ++p.onset;
    if (p.onset == count) {
        *error = track.path + " is silent";
        return false;
    }
    p.lead = std::min<int64_t>(2048, output.rate / 20);
    const int64_t body = std::min<int64_t>(count - p.onset, 16384);
    p.probe.assign(size_t(p.lead), 0.0);
    p.probe.insert(p.probe.end(), trackMono.begin() + p.onset, trackMono.begin() + p.onset + body);
    return true;
}

// How much of the output a track placed at `start` explains: the energy taken out of the output
// by taking the track away there at its best level, less the energy of the part of the track
// that would fall outside the output, unheard. Every `stride`-th frame is looked at.
double explained(const std::vector<double>& signal, const std::vector<double>& track, int64_t start, int64_t stride) {
    const int64_t count = int64_t(track.size()), total = int64_t(signal.size());
    double product = 0, energy = 0, outside = 0;
    for (int64_t i = 0; i < count; i += stride) {
        const double d = track[size_t(i)];
        if (start + i < 0 || start + i >= total) {
            outside += d * d;
            continue;
        }
        product += d * signal[size_t(start + i)];
        energy += d * d;
    }
    const double level = energy > 0 ? product / energy : 0;
    // sum r^2 - sum (r - level d)^2 = level * product over the output.
    return level * product - level * level * outside;
}

// The best place of the track at or after output frame `from` in the residual: its start and
// the score of the match (below 0.5: not there). The probe alone can mislead: a steady tone
// scores alike every period, and sound of a track not yet taken out (or not named) under the
// true start lowers its score. Of the peaks, the one where the whole track explains the most of
// the output is the place.
std::pair<int64_t, double> locate(const Audio& residual, const Prepared& p, int64_t from) {
    const std::vector<double> signal = mono(residual, 0, residual.frames());
    // Offsets of the probe: the track's start is offset + lead - onset.
    const int64_t lo = from + p.onset - p.lead, hi = int64_t(signal.size()) - 1;
    if (lo > hi) return {0, -2};
    auto peaks = alignments(signal, p.probe, lo, hi, 1024);
    if (peaks.empty()) return {0, -2};
    const std::vector<double> track = mono(p.decoded, 0, p.decoded.frames());
    // About 20 million frames looked at in all, however long the track and however many peaks.
    const int64_t stride = std::max<int64_t>(1, int64_t(track.size() * peaks.size()) / 20000000);
    std::pair<int64_t, double> best{0, -2};
    double most = 0;
    for (const auto& [offset, score] : peaks) {
        const int64_t start = offset + p.lead - p.onset;
        const double gain = explained(signal, track, start, stride);
        if (best.second < -1 || gain > most) best = {start, score}, most = gain;
    }
    return best;
}

// Measures the track's level where it starts and takes it out of the residual.
Heard place(Audio& residual, const Prepared& p, int64_t start) {
    Heard h;
    h.start = start;
    h.frames = p.decoded.frames();
    const uint32_t channels = residual.channels;
    double product = 0, energy = 0;
    const int64_t from = std::max<int64_t>(0, h.start), to = std::min(residual.frames(), h.start + h.frames);
    for (int64_t i = from; i < to; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            const double d = p.decoded.samples[size_t((i - h.start) * channels + c)];
            product += d * residual.samples[size_t(i * channels + c)];
            energy += d * d;
        }
    h.level = energy > 0 ? product / energy : 0;
    for (int64_t i = from; i < to; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            residual.samples[size_t(i * channels + c)] -=
                float(h.level * p.decoded.samples[size_t((i - h.start) * channels + c)]);
    return h;
}

// What is left where each track was heard, once every track found is taken out.
void measureLeftovers(const Audio& output, const Audio& residual, const std::vector<const Audio*>& decodes,
                      std::vector<Heard>& heard) {
    const int64_t total = output.frames();
    for (Heard& h : heard) {
        const int64_t from = std::max<int64_t>(0, h.start), to = std::min(total, h.start + h.frames);
        double left = 0, there = 0;
        h.largestDifference = 0;
        for (int64_t i = from * output.channels; i < to * output.channels; ++i) {
            const double r = residual.samples[size_t(i)], o = output.samples[size_t(i)];
            h.largestDifference = std::max(h.largestDifference, std::fabs(r));
            left += r * r;
            there += o * o;
        }
        // The part of the track that falls outside the output was not heard at all.
        double outside = 0;
        for (int64_t i = 0; i < h.frames; ++i)
            if (h.start + i < 0 || h.start + i >= total)
                for (uint32_t c = 0; c < output.channels; ++c) {
                    const double d =
                        h.level * decodes[size_t(&h - heard.data())]->samples[size_t(i * output.channels + c)];
                    outside += d * d;
                }
        h.accountedFor = there + outside > 0 ? std::max(0.0, 1 - (left + outside) / (there + outside)) : 0;
    }
}

}  // namespace

bool findTracks(const Audio& output, const std::vector<TrackSpec>& tracks, std::vector<Heard>& heard,
                std::string* error) {
    Audio residual = output;
    int64_t searchFrom = 0;
    std::vector<Prepared> prepared(tracks.size());
    std::vector<const Audio*> decodes;
    bool all = true;
    for (size_t i = 0; i < tracks.size() && all; ++i) {
        Prepared& p = prepared[i];
        if (!prepare(tracks[i], output, p, error)) return false;
        const auto [start, score] = locate(residual, p, searchFrom);
        if (score < 0.5) {
            *error = tracks[i].path + " is not in the output";
            all = false;
            break;
        }
        heard.push_back(place(residual, p, start));
        decodes.push_back(&p.decoded);
        searchFrom = start + 1;
    }
    measureLeftovers(output, residual, decodes, heard);
    return all;
}

bool findTracksInAnyOrder(const Audio& output, const std::vector<TrackSpec>& tracks, std::vector<Heard>& heard,
                          std::string* error) {
    std::vector<Prepared> prepared(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i)
        if (!prepare(tracks[i], output, prepared[i], error)) return false;
    Audio residual = output;
    heard.assign(tracks.size(), Heard{});
    std::vector<bool> found(tracks.size(), false);
    // The clearest match first: a track whose start lies under the end of another matches
    // well only once that other one is taken out.
    for (size_t round = 0; round < tracks.size(); ++round) {
        size_t best = tracks.size();
        std::pair<int64_t, double> bestMatch{0, 0.5};
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (found[i]) continue;
            const auto match = locate(residual, prepared[i], 0);
            if (match.second >= bestMatch.second) best = i, bestMatch = match;
        }
        if (best == tracks.size()) {
            for (size_t i = 0; i < tracks.size(); ++i)
                if (!found[i]) {
                    *error = tracks[i].path + " is not in the output";
                    break;
                }
            return false;
        }
        heard[best] = place(residual, prepared[best], bestMatch.first);
        found[best] = true;
    }
    std::vector<const Audio*> decodes;
    for (const Prepared& p : prepared) decodes.push_back(&p.decoded);
    measureLeftovers(output, residual, decodes, heard);
    return true;
}

std::vector<std::pair<int64_t, int64_t>> silences(const Audio& audio, int64_t minimum) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    int64_t start = -1;
    const int64_t frames = audio.frames();
    for (int64_t i = 0; i <= frames; ++i) {
        bool silent = i < frames;
        for (uint32_t c = 0; silent && c < audio.channels; ++c)
            silent = audio.samples[size_t(i * audio.channels + c)] == 0;
        if (silent && start < 0) start = i;
        if (!silent && start >= 0) {
            if (i - start >= minimum) runs.emplace_back(start, i - start);
            start = -1;
        }
    }
    return runs;
}

}  // namespace kw::heard
