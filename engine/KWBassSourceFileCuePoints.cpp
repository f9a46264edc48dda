// Cue-point detection of the file source: where the sound of the file starts and ends, found
// by decoding the source's own channel block by block, forwards from the start and backwards
// from the end.
#include "engine/KWBassSourceFile.h"

#include "platform/audio/audiolib.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kFloorDB = -90;
constexpr double kShortestBlock = 0.1, kLongestBlock = 30;

// `value` held within [low, high]; a value that is no number takes `low`.
double held(double value, double low, double high) { return !(value >= low) ? low : std::min(value, high); }

// The threshold of a level in dB as a linear amplitude: -90 dB at the least, 0 dB at the most.
double threshold(double dB) { return std::pow(10.0, std::min(held(dB, kFloorDB, INFINITY), 0.0) / 20); }

// The level of the frame of `c` samples that starts at byte `offset` of the block.
float frameLevel(const std::vector<float>& block, DWORD offset, DWORD c) {
    float level = 0;
    for (DWORD k = 0; k < c; k++) level = std::max(level, std::fabs(block[offset / 4 + k]));
    return level;
}

// Reads up to one block at the channel's position; the bytes read, 0 when nothing came.
DWORD readBlock(DWORD channel, std::vector<float>& block) {
    const DWORD got = BASS_ChannelGetData(channel, block.data(), DWORD(block.size() * 4));
    return got == DWORD(-1) ? 0 : got;
}

}  // namespace

bool a4(const float* samples, int64_t i, int64_t j, int64_t c) {
    const float* x = samples + i;
    const float* y = samples + j;
    if (c < 2) return x[0] >= 0 && y[0] <= 0;
    for (int k = 0; k < 2; k++)
        if ((x[k] >= 0 && y[k] <= 0) || (x[k] < 0 && y[k] > 0)) return true;
    return false;
}

bool KWBassSourceFile::detectCuePointsWithBlockSize(double blockSize, double* cueInPos, double* cueOutPos, double dBIn,
                                                    double dBOut, int64_t findZeroCrossing) {
    const DWORD ch = sourceHandle();
    if (!ch) return false;
    const QWORD remembered = BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(ch, &info) || !(info.flags & BASS_STREAM_DECODE)) return false;
    // The scans read the samples as 32-bit floats: a channel of 16-bit samples (the tags-only
    // channel) would be misread.
    if (!(info.flags & BASS_SAMPLE_FLOAT) || info.chans == 0) return false;
    // Without a length (an endless stream) neither scan has an end to stop at.
    const QWORD length = BASS_ChannelGetLength(ch, BASS_POS_BYTE);
    if (length == 0 || length == QWORD(-1)) return false;

    const double thIn = threshold(dBIn), thOut = threshold(dBOut);
    const QWORD blockBytes = BASS_ChannelSeconds2Bytes(ch, held(blockSize, kShortestBlock, kLongestBlock));
    const DWORD c = info.chans, frame = 4 * c;
    if (blockBytes == QWORD(-1) || blockBytes < frame) return false;
    std::vector<float> block(blockBytes / 4);

    // Forward: the first frame at or above thIn.
    QWORD cueIn = 0;
    if (BASS_ChannelSetPosition(ch, 0, BASS_POS_BYTE)) {
        for (QWORD u = 0; u < length;) {
            const DWORD n = readBlock(ch, block);
            if (n == 0) break;
            DWORD t = 0;
            while (t + frame <= n && frameLevel(block, t, c) < thIn) t += frame;
            if (t + frame <= n) {
                if (u + t < length) {
                    if (findZeroCrossing == 1) {
                        while (t > 0 && !a4(block.data(), t / 4, (t - frame) / 4, c)) t -= frame;
                    } else if (findZeroCrossing == 2) {
                        while (t > 0 && frameLevel(block, t, c) > thIn / 2) t -= frame;
                    }
                    cueIn = u + t;
                }
                break;
            }
            u += n;
        }
    }

    // Backward: the end of the last frame at or above thOut.
    QWORD cueOut = length;
    for (QWORD end = length; end > 0;) {
        const QWORD start = end > blockBytes ? end - blockBytes : 0;
        if (!BASS_ChannelSetPosition(ch, start, BASS_POS_BYTE)) break;
        const DWORD n = readBlock(ch, block) / frame * frame;
        if (n == 0) break;
        DWORD t = n;
        while (t > 0 && frameLevel(block, t - frame, c) < thOut) t -= frame;
        if (t > 0) {
            if (findZeroCrossing == 1) {
                while (t + frame <= n && !a4(block.data(), (t - frame) / 4, t / 4, c)) t += frame;
            } else if (findZeroCrossing == 2) {
                while (t + frame <= n && frameLevel(block, t, c) > thOut / 2) t += frame;
            }
            cueOut = std::min(start + t, length);
            break;
        }
        end = start;
    }

    if (cueInPos) *cueInPos = BASS_ChannelBytes2Seconds(ch, cueIn);
    if (cueOutPos) *cueOutPos = BASS_ChannelBytes2Seconds(ch, cueOut);
    if (remembered != QWORD(-1)) BASS_ChannelSetPosition(ch, remembered, BASS_POS_BYTE);
    return true;
}
