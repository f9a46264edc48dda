// Devices on the real clock in a test program that otherwise runs on the fast one: the clock
// (KWAUDIO_CLOCK=fast) is read when a device is opened, and some cases are timed on the wall
// clock, such as a loopback server that answers late or the length of a silence heard.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace kw::test {

// Unsets KWAUDIO_CLOCK for its life, and then puts back what was there.
class RealTimeClock {
public:
    RealTimeClock() {
        if (const char* clock = std::getenv("KWAUDIO_CLOCK")) saved_ = clock;
        unsetenv("KWAUDIO_CLOCK");
    }
    ~RealTimeClock() {
        if (saved_) setenv("KWAUDIO_CLOCK", saved_->c_str(), 1);
    }
    RealTimeClock(const RealTimeClock&) = delete;
    RealTimeClock& operator=(const RealTimeClock&) = delete;

private:
    std::optional<std::string> saved_;
};

// A fixture's cases with the devices its SetUp opens on the real clock.
template <class Fixture>
class InRealTime : public Fixture {
protected:
    void SetUp() override {
        clock_.emplace();
        Fixture::SetUp();
    }
    void TearDown() override {
        Fixture::TearDown();
        clock_.reset();
    }

private:
    std::optional<RealTimeClock> clock_;
};

}  // namespace kw::test
