// kwdemo-foundation: shows the engine's channel matrices and block timers at work.
//   kwdemo-foundation [matrix|timer]   (both when no argument is given)
#include "engine/GCDTimer.h"
#include "engine/KWMatrix.h"
#include "platform/foundation/exception.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Keeps only what follows the first '>' of the description, dropping the header before it. With no
// '>' in the text, find gives npos, npos + 1 wraps to 0, and the whole text comes back.
std::string rowsOf(const KWMatrixConstRef& m) {
    std::string text = m->description();
    return text.substr(text.find('>') + 1);
}

void showMatrices() {
    auto upmix = KWMatrix::stereoUpmixMatrix();
    std::printf("stereo upmix table, %llu x %llu:\n  %s\n", (unsigned long long)upmix->rows(),
                (unsigned long long)upmix->columns(), rowsOf(upmix).c_str());
    // 17 significant digits are enough to tell any two doubles apart, so the rounding left by
    // single precision shows in the output.
    std::printf("  row 3 as stored (single precision widened): %.17g\n", upmix->valueAtRow(3, 0));

    // What the routing makes for a stereo source on a 6-speaker device: the table cut to 6 rows,
    // applied to a device whose speakers are assigned in order.
    auto sixSpeakers = upmix->matrixWithRows(6, 2);
    // A 6 x 6 identity times a 6 x 2 table gives the same 6 x 2 table, which the comparison below
    // confirms. The identity has to stand on the left: 6 x 2 times 6 x 6 does not fit.
    auto routed = KWMatrix::identityMatrixWithSize(6)->multipliedMatrixWithMatrix(sixSpeakers);
    std::printf("stereo on 6 speakers (identity assignment x upmix cut to 6 rows):\n  %s\n", rowsOf(routed).c_str());
    std::printf("  equal to the first 6 rows of the table: %s\n", routed->isEquelToMatrix(sixSpeakers) ? "yes" : "no");

    auto mono = KWMatrix::stereoToDoubleMonoMatrix();
    std::printf("stereo to double mono:\n  %s\n", rowsOf(mono).c_str());

    auto product = sixSpeakers->multipliedMatrixWithMatrix(mono);
    std::printf("upmix (6 x 2) x double mono (2 x 2):\n  %s\n", rowsOf(product).c_str());
    // Two columns on the left against six rows on the right: the result may be null, so it is only
    // tested and never passed to rowsOf.
    auto mismatch = mono->multipliedMatrixWithMatrix(sixSpeakers);
    std::printf("double mono (2 x 2) x upmix (6 x 2): %s\n", mismatch ? "a matrix" : "no matrix (shapes do not fit)");

    auto trimmed = KWMatrix::identityMatrixWithSize(4)->matrixByRemovingColumns({3, 1});
    std::printf("4 x 4 identity without columns 3 and 1: %llu x %llu\n  %s\n", (unsigned long long)trimmed->rows(),
                (unsigned long long)trimmed->columns(), rowsOf(trimmed).c_str());
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void showTimers() {
    using namespace std::chrono;
    auto start = steady_clock::now();

    auto pulse = GCDTimer::timerOnMainQueue(1000000, "position_timer");
    std::vector<double> firings;
    // The interval is in seconds, and the block holds references to locals of this function.
    pulse->scheduleBlock([&] { firings.push_back(millisecondsSince(start)); }, 0.1, true);
    kw_dispatch_main_drain(5s, [&] { return firings.size() == 3; });
    // Stopped before start is set anew and the queue is drained again below; a further firing
    // would add a time measured from the wrong start.
    pulse->invalidate();
    std::printf("repeating timer \"%s\" every 100 ms on the main queue, fired at:", pulse->name()->c_str());
    for (double t : firings) std::printf(" %.1f ms", t);
    std::printf("\n");

    auto once = GCDTimer::timerOnMainQueue(1000000, "stalltimer");
    // Elapsed time is never negative, so -1 marks "not fired yet" and the drain below can wait for
    // a value of at least 0.
    double firedAt = -1;
    bool validInside = true;
    start = steady_clock::now();
    once->scheduleBlock(
        [&] {
            firedAt = millisecondsSince(start);
            validInside = once->isValid();
        },
        0.06);
    try {
        // The first arming is still pending here, because the main queue has not been drained
        // since. The exception is caught so that the original block can still be waited for.
        once->scheduleBlock([] {}, 0.06);
    } catch (const kw::Exception& e) {
        auto name = kw::dictionaryValue<std::string>(e.userInfo(), "GCDTimerNameKey");
        std::printf("arming \"stalltimer\" again: %s, \"%s\", GCDTimerNameKey = %s\n", e.name().c_str(),
                    e.reason().c_str(), name ? name->c_str() : "(none)");
    }
    kw_dispatch_main_drain(5s, [&] { return firedAt >= 0; });
    std::printf("one-shot 60 ms timer fired at %.1f ms; isValid inside its block: %s\n", firedAt,
                validInside ? "YES" : "NO");

    auto cancelled = GCDTimer::timerOnMainQueue(1000000, "unstalltimer");
    bool fired = false;
    const double interval = 0.05;
    cancelled->scheduleBlock([&] { fired = true; }, interval);
    cancelled->invalidate();
    start = steady_clock::now();
    // Without a condition to end it early, the drain watches for 150 ms, three times the 50 ms
    // interval, so a timer still armed would have had time to fire.
    kw_dispatch_main_drain(150ms);
    std::printf("%.0f ms timer invalidated before it was due: %s, main queue watched for %.0f ms\n", interval * 1000,
                fired ? "fired" : "never fired", millisecondsSince(start));
}

}  // namespace

// A missing argument and an empty one both run the two demos. An unknown word runs neither, prints
// the usage to stderr and returns 2.
int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    if (!*what || !std::strcmp(what, "matrix")) showMatrices();
    if (!*what || !std::strcmp(what, "timer")) showTimers();
    if (*what && std::strcmp(what, "matrix") && std::strcmp(what, "timer")) {
        std::fprintf(stderr, "usage: kwdemo-foundation [matrix|timer]\n");
        return 2;
    }
    return 0;
}
