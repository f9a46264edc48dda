// kwheard: what was heard in a recorded output (the WAV a file output device wrote). Given the
// tracks that were played, it finds where each one starts in the output by comparing the output
// with the track's own decode (made by the ffmpeg command, independent of the engine), and tells
// how long each overlap with the track before, or each silence between tracks, was, and how
// closely the output follows the decode. Without tracks it lists the silences.
//
//   kwheard OUTPUT.wav [FILE | --span START:LENGTH FILE]...
//
// Exit codes: 0, 1 when a file cannot be read or a track is not found, 2 for bad usage.
#include "tools/kwheard/heard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage(const char* error) {
    if (error) std::fprintf(stderr, "kwheard: %s\n", error);
    std::fprintf(stderr, "usage: kwheard OUTPUT.wav [FILE | --span START:LENGTH FILE]...\n");
    return 2;
}

std::string timeText(int64_t frames, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", double(frames) / rate);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0) return usage(nullptr);
    std::vector<kw::heard::TrackSpec> tracks;
    for (int i = 2; i < argc; ++i) {
        kw::heard::TrackSpec track;
        if (std::strcmp(argv[i], "--span") == 0) {
            if (i + 2 >= argc) return usage("--span needs START:LENGTH FILE");
            char* end = nullptr;
            track.start = std::strtod(argv[i + 1], &end);
            if (*end != ':') return usage("--span takes START:LENGTH");
            const char* lengthText = end + 1;
            track.length = std::strtod(lengthText, &end);
            if (*end || end == lengthText || track.start < 0 || track.length < 0)
                return usage("--span takes START:LENGTH");
            track.path = argv[i + 2];
            i += 2;
        } else if (std::strncmp(argv[i], "--", 2) == 0) {
            return usage((std::string("no option ") + argv[i]).c_str());
        } else {
            track.path = argv[i];
        }
        tracks.push_back(track);
    }

    std::string error;
    auto output = kw::heard::readWav(argv[1], &error);
    if (!output) {
        std::fprintf(stderr, "kwheard: %s\n", error.c_str());
        return 1;
    }
    const double rate = output->rate;
    std::printf("output: %s, %u Hz, %u channels, %s\n", argv[1], output->rate, output->channels,
                timeText(output->frames(), rate).c_str());

    int status = 0;
    if (!tracks.empty()) {
        std::vector<kw::heard::Heard> heard;
        if (!kw::heard::findTracks(*output, tracks, heard, &error)) {
            std::fprintf(stderr, "kwheard: %s\n", error.c_str());
            status = 1;
        }
        for (size_t i = 0; i < heard.size(); ++i) {
            const kw::heard::Heard& h = heard[i];
            std::printf("track %zu (%s): starts at %s (frame %lld), ends at %s, level %.3f, largest difference %.6f\n",
                        i + 1, tracks[i].path.c_str(), timeText(h.start, rate).c_str(), static_cast<long long>(h.start),
                        timeText(h.start + h.frames, rate).c_str(), h.level, h.largestDifference);
            if (i == 0) {
                if (h.start > 0) std::printf("  after %s of silence\n", timeText(h.start, rate).c_str());
                continue;
            }
            const int64_t previousEnd = heard[i - 1].start + heard[i - 1].frames;
            if (h.start < previousEnd)
                std::printf("  overlaps track %zu by %s (%lld frames)\n", i,
                            timeText(previousEnd - h.start, rate).c_str(),
                            static_cast<long long>(previousEnd - h.start));
            else if (h.start > previousEnd)
                std::printf("  after a silence of %s (%lld frames)\n", timeText(h.start - previousEnd, rate).c_str(),
                            static_cast<long long>(h.start - previousEnd));
            else
                std::printf("  follows track %zu with no gap and no overlap\n", i);
        }
    }
    for (const auto& [start, frames] : kw::heard::silences(*output, int64_t(rate / 100)))
        std::printf("silence: from %s for %s\n", timeText(start, rate).c_str(), timeText(frames, rate).c_str());
    return status;
}
