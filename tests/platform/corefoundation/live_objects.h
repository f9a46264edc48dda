#pragma once
// Every case must leave the live-object count where it found it: no leak, no
// over-release.

#include <gtest/gtest.h>

#include "platform/corefoundation/CoreFoundation.h"

class LiveObjectTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = kw::cf::LiveObjectCount(); }
    void TearDown() override { EXPECT_EQ(kw::cf::LiveObjectCount(), baseline_) << "objects leaked or over-released"; }

private:
    std::int64_t baseline_ = 0;
};

// Takes over a Create/Copy result for the length of a test.
template <class T>
struct Owned {
    explicit Owned(T object) : ref(object) {}
    ~Owned() { CFRelease(ref); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    operator T() const { return ref; }
    T ref;
};
