// kwheard: what was heard in a recorded output (the WAV a file output device wrote). Given the
// tracks that were played, it finds where each one starts in the output by comparing the output
// with the track's own decode (made by the ffmpeg command, independent of the engine), and tells
// how long each overlap with the track before, or each silence between tracks, was, and how
// closely the output follows the decode. Without tracks it lists the silences.
//
//   kwheard OUTPUT.wav [FILE | --span START:LENGTH FILE]...
//
// Exit codes: 0, 1 when a file cannot be read, a track is not found or not surely in its
// place, or the tracks were named out of order; 2 for bad usage. `kwheard --help` tells it all.
#include "tools/kwheard/heard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: kwheard OUTPUT.wav [FILE | --span START:LENGTH FILE]...\n";

constexpr const char* kSpanUsage = "--span takes START:LENGTH, each a number of seconds from 0 to 1e7";

// A span's seconds: no file is longer than 1e7 s, and any number up to it counts frames of any
// rate without overflow.
bool inRange(double seconds) { return std::isfinite(seconds) && seconds >= 0 && seconds <= 1e7; }

int usage(const char* error) {
    if (error) std::fprintf(stderr, "kwheard: %s\n", error);
    std::fputs(kUsage, stderr);
    return 2;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(R"(
Tells what a recorded output holds (the WAV the "File Output" device wrote, KWAUDIO_FILE_OUTPUT).
Given the tracks that were played, in the order they were played, it finds each one in the
output by comparing the output with the track's own decode (made by the ffmpeg command,
independent of the engine) and prints, for each track in the order the output plays them:

  where it starts and ends, its level (1.000: as decoded) and the largest difference between
  the output and the decodes there (0: sample for sample);
  how long it overlaps the track before it, or what lies between them: a silence (every
  sample 0), or sound no track named accounts for;

then every silence of at least 10 ms, and where it lies among the tracks. Tracks named in an
order other than the output plays them are told as such, not read as silences.

  --span START:LENGTH FILE   the part of FILE played: START and LENGTH in seconds (0 to
                             1e7), a LENGTH of 0 to its end
  -h, --help                 print this help

Without tracks it lists the silences only. Exit status: 0; 1 when a file cannot be read, a
track is not in the output, its place is in doubt or the tracks were named out of order;
2 for bad usage.
)",
               stdout);
    return 0;
}

std::string timeText(int64_t frames, double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", double(frames) / rate);
    return text;
}

std::string framesText(int64_t frames) { return std::to_string(frames) + " frames"; }

// Frames of [from, to) that are 0 on every channel: all of them, and those in runs of at least
// `minimum` frames (what the list of silences counts).
std::pair<int64_t, int64_t> silentFrames(const kw::heard::Audio& audio, int64_t from, int64_t to, int64_t minimum) {
    int64_t all = 0, inRuns = 0, run = 0;
    for (int64_t i = std::max<int64_t>(from, 0); i <= std::min(to, audio.frames()); ++i) {
        bool zero = i < std::min(to, audio.frames());
        for (uint32_t c = 0; zero && c < audio.channels; ++c) zero = audio.samples[size_t(i * audio.channels + c)] == 0;
        if (zero) {
            ++all, ++run;
            continue;
        }
        if (run >= minimum) inRuns += run;
        run = 0;
    }
    return {all, inRuns};
}

// What lies in the output between two tracks (or an end of the output), measured there.
std::string stretch(const kw::heard::Audio& audio, int64_t from, int64_t to) {
    const double rate = audio.rate;
    const auto [silent, inRuns] = silentFrames(audio, from, to, int64_t(rate / 100));
    const int64_t length = to - from;
    const std::string span = timeText(length, rate) + " (" + framesText(length) + ")";
    if (silent == length) return "a silence of " + span;
    if (inRuns == 0) return span + " of sound that no track named accounts for";
    return span + " that no track named accounts for, " + timeText(inRuns, rate) + " of it silent";
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return help();
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0) return usage(nullptr);
    std::vector<kw::heard::TrackSpec> tracks;
    for (int i = 2; i < argc; ++i) {
        kw::heard::TrackSpec track;
        if (std::strcmp(argv[i], "--span") == 0) {
            if (i + 2 >= argc) return usage("--span needs START:LENGTH FILE");
            char* end = nullptr;
            track.start = std::strtod(argv[i + 1], &end);
            if (*end != ':' || !inRange(track.start)) return usage(kSpanUsage);
            const char* lengthText = end + 1;
            track.length = std::strtod(lengthText, &end);
            if (*end || end == lengthText || !inRange(track.length)) return usage(kSpanUsage);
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
    const int64_t total = output->frames();
    std::printf("output: %s, %u Hz, %u channels, %s\n", argv[1], output->rate, output->channels,
                timeText(total, rate).c_str());

    int status = 0;
    std::vector<kw::heard::Heard> heard;
    std::vector<size_t> order;  // indices of `heard`, in the order the output plays them
    if (!tracks.empty()) {
        // A track is in its place when the tracks found account for nearly all of the output
        // where it plays; one found in the wrong place leaves most of the output there unexplained.
        auto placed = [&](const std::vector<kw::heard::Heard>& found) {
            return std::all_of(found.begin(), found.end(), [](const auto& h) { return h.accountedFor >= 0.9; });
        };
        auto explained = [&](const std::vector<kw::heard::Heard>& found) {
            double sum = 0;
            for (const auto& h : found) sum += h.accountedFor;
            return sum;
        };
        bool found = kw::heard::findTracks(*output, tracks, heard, &error);
        if (!found || !placed(heard)) {
            // Tracks named in another order than they were played, or with one left out, are
            // found only by looking for each anywhere: an order-bound search puts them where
            // they are not. The search that accounts for more of the output is told.
            std::vector<kw::heard::Heard> anywhere;
            std::string anywhereError;
            if (kw::heard::findTracksInAnyOrder(*output, tracks, anywhere, &anywhereError) &&
                (!found || explained(anywhere) > explained(heard))) {
                heard = std::move(anywhere);
                found = true;
            }
        }
        if (!found) {
            std::fprintf(stderr, "kwheard: %s\n", error.c_str());
            status = 1;
        }
        for (size_t i = 0; i < heard.size(); ++i) order.push_back(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return heard[a].start < heard[b].start; });
        if (!std::is_sorted(order.begin(), order.end())) {
            std::string played;
            for (size_t i : order) played += (played.empty() ? "" : ", ") + std::to_string(i + 1);
            std::printf("the tracks were named out of order: the output plays them as %s\n", played.c_str());
            std::fprintf(stderr, "kwheard: the tracks were named out of order (the output plays them as %s)\n",
                         played.c_str());
            status = 1;
        }
        for (size_t k = 0; k < order.size(); ++k) {
            const size_t i = order[k];
            const kw::heard::Heard& h = heard[i];
            std::printf("track %zu (%s): starts at %s (frame %lld), ends at %s, level %.3f, largest difference %.6f\n",
                        i + 1, tracks[i].path.c_str(), timeText(h.start, rate).c_str(), static_cast<long long>(h.start),
                        timeText(h.start + h.frames, rate).c_str(), h.level, h.largestDifference);
            if (h.accountedFor < 0.9) {
                std::printf("  in doubt: the tracks found account for only %.0f %% of the output there\n",
                            100 * h.accountedFor);
                status = 1;
            }
            const int64_t previousEnd = k == 0 ? 0 : heard[order[k - 1]].start + heard[order[k - 1]].frames;
            const size_t previous = k == 0 ? 0 : order[k - 1] + 1;
            if (k == 0) {
                if (h.start > 0) std::printf("  after %s from the start\n", stretch(*output, 0, h.start).c_str());
            } else if (h.start < previousEnd) {
                std::printf("  overlaps track %zu by %s (%s)\n", previous,
                            timeText(previousEnd - h.start, rate).c_str(), framesText(previousEnd - h.start).c_str());
            } else if (h.start > previousEnd) {
                std::printf("  after %s\n", stretch(*output, previousEnd, h.start).c_str());
            } else {
                std::printf("  follows track %zu with no gap and no overlap\n", previous);
            }
            if (k + 1 == order.size()) {
                const int64_t end = h.start + h.frames;
                if (end > total)
                    std::printf("  cut off by the end of the output, %s before its own end\n",
                                timeText(end - total, rate).c_str());
                else if (end < total)
                    std::printf("  then %s to the end of the output\n", stretch(*output, end, total).c_str());
            }
        }
    }
    for (const auto& [start, frames] : kw::heard::silences(*output, int64_t(rate / 100))) {
        // Where the silence lies among the tracks found: inside one (the track's own quiet, or
        // a track that dropped out), or between two of them.
        std::string where;
        if (!order.empty()) {
            // The silence's first frame where no track found plays, if any.
            int64_t x = start;
            for (bool moved = true; moved && x < start + frames;) {
                moved = false;
                for (const auto& h : heard)
                    if (h.start <= x && x < h.start + h.frames) x = h.start + h.frames, moved = true;
            }
            if (x >= start + frames) {
                for (size_t i : order)
                    if (heard[i].start <= start && start < heard[i].start + heard[i].frames) {
                        where = " (while track " + std::to_string(i + 1) + " plays)";
                        break;
                    }
            } else {
                std::string before, after;
                for (size_t i : order) {
                    if (heard[i].start + heard[i].frames <= x) before = std::to_string(i + 1);
                    if (heard[i].start > x && after.empty()) after = std::to_string(i + 1);
                }
                where = before.empty()  ? " (before track " + after + ")"
                        : after.empty() ? " (after the last track)"
                                        : " (between tracks " + before + " and " + after + ")";
            }
        }
        std::printf("silence: from %s for %s%s\n", timeText(start, rate).c_str(), timeText(frames, rate).c_str(),
                    where.c_str());
    }
    return status;
}
