// kwplay --overview and --overview-png on a generated file of two seconds of silence and two of
// a loud tone: the row of bars and the picture show silence, then full level.
#include "tests/platform/audio/audio_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs a shell command line; its standard output (a pipe, not a terminal) and exit code.
Outcome run(const std::string& command) {
    // The status stays -1 when the shell cannot be started or ends by a signal, so it never equals
    // the 0, 1 or 2 the tests compare with.
    Outcome r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The callers put this path in single quotes for the shell, so a KWPLAY that holds a single quote
// itself would break their command lines.
std::string kwplay() { return std::getenv("KWPLAY") ? std::getenv("KWPLAY") : "kwplay"; }

const std::string& silenceThenTone() {
    // Written on the first call only; later calls in the same process get the same path.
    static const std::string path = [] {
        std::string p = (kw::test::scratchDir() / "silence-then-tone.wav").string();
        // Counted in frames: 2 s are 88200 of them. The vector holds 4 * 88200 = 352800 samples,
        // two halves of two channels, and the tone fills frames 88200 to 176399.
        const size_t half = 2 * 44100;
        std::vector<float> s(4 * half, 0.0f);
        for (size_t i = half; i < 2 * half; i++)
            s[2 * i] = s[2 * i + 1] = 0.9f * float(std::sin(2 * M_PI * 440 * double(i) / 44100));
        kw::test::writeWav(p, 44100, 2, s);
        return p;
    }();
    return path;
}

// The characters of a UTF-8 line, each as its own string.
std::vector<std::string> characters(const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        // The lead byte gives the length, so `i` must stand on one: the full block is E2 96 88,
        // and E2 & F0 is E0, hence 3 bytes.
        size_t n = (uint8_t(line[i]) & 0x80) == 0      ? 1
                   : (uint8_t(line[i]) & 0xE0) == 0xC0 ? 2
                   : (uint8_t(line[i]) & 0xF0) == 0xE0 ? 3
                                                       : 4;
        out.push_back(line.substr(i, n));
        i += n;
    }
    return out;
}

TEST(KwplayOverview, PrintsOneBarPerColumnFromBlankToFullBlock) {
    Outcome r = run("COLUMNS=40 '" + kwplay() + "' --overview '" + silenceThenTone() + "' 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    ASSERT_EQ(r.out.back(), '\n');
    std::vector<std::string> bars = characters(r.out.substr(0, r.out.size() - 1));
    ASSERT_EQ(bars.size(), 40u) << r.out;
    // Over 4 s each of the 40 columns covers 0.1 s, so the tone begins at column 20. Columns 18 to
    // 21 beside that edge, and the last one, are left unchecked.
    for (size_t i = 0; i < 18; i++) EXPECT_EQ(bars[i], " ") << "silence at " << i;
    for (size_t i = 22; i < 39; i++) EXPECT_EQ(bars[i], "\u2588") << "full level at " << i;
}

TEST(KwplayOverview, DrawsThePictureOfTheLevels) {
    const std::string png = (kw::test::scratchDir() / "overview.png").string();
    Outcome r = run("'" + kwplay() + "' --overview-png '" + silenceThenTone() + "' '" + png + "' 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    // Decoded by the ffmpeg command: 400 bars of two pixels with a pixel between, 160 high.
    Outcome pixels = run("ffmpeg -nostdin -v error -i '" + png + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    ASSERT_EQ(pixels.status, 0);
    constexpr size_t kWidth = 1200, kHeight = 160;
    // 1200 * 160 * 3 = 576000 bytes. This must hold before `pixel` is used, which reads without a
    // bounds check.
    ASSERT_EQ(pixels.out.size(), kWidth * kHeight * 3);
    auto pixel = [&](size_t x, size_t y) {
        const auto* p = reinterpret_cast<const uint8_t*>(pixels.out.data()) + (y * kWidth + x) * 3;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    const uint32_t bar = 0x5ab4e6, background = 0x1c1f24;
    // Each of the 400 bars covers 10 ms, so the tone begins at bar 200; bar 20 lies at 0.2 s and
    // starts at x = 60.
    for (size_t barIndex : {20u, 100u, 180u}) {
        EXPECT_EQ(pixel(barIndex * 3, 10), background) << "silent bar " << barIndex;
        EXPECT_EQ(pixel(barIndex * 3, 150), background) << "silent bar " << barIndex;
    }
    for (size_t barIndex : {220u, 300u, 380u}) {
        // Row 10 is near the top edge and row 150 near the bottom, so a loud bar has to span
        // almost the whole height.
        EXPECT_EQ(pixel(barIndex * 3, 10), bar) << "loud bar " << barIndex;
        EXPECT_EQ(pixel(barIndex * 3 + 1, 150), bar) << "loud bar " << barIndex;
        EXPECT_EQ(pixel(barIndex * 3 + 2, 10), background) << "the gap after bar " << barIndex;
    }
}

TEST(KwplayOverview, AFileThatIsNoAudioOrAWrongCallFails) {
    // Status 1 is expected for a file that cannot be opened, 2 for a command line that is itself
    // wrong.
    EXPECT_EQ(run("'" + kwplay() + "' --overview /nonexistent/file.flac 2>/dev/null").status, 1);
    EXPECT_EQ(run("'" + kwplay() + "' --overview-png /nonexistent/file.flac /dev/null 2>/dev/null").status, 1);
    EXPECT_EQ(run("'" + kwplay() + "' --overview 2>/dev/null").status, 2);
    EXPECT_EQ(run("'" + kwplay() + "' --no-such-option x 2>/dev/null").status, 2);
}

}  // namespace
