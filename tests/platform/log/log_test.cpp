/*
 * Sends records through the asl logging calls and checks what a Capture collects, or what reaches
 * stderr without one. A message object carries key and value pairs that go with each record logged
 * through it, while level and text are given per call. The tests cover key order, records from
 * several threads, and the line format of the stderr sink.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/log/asl.h"

namespace {

TEST(SystemLog, RecordsKeepLevelMessageAndKeysInOrder) {
    kw::asl::Capture capture;
    aslmsg msg = asl_new(ASL_TYPE_MSG);
    asl_set(msg, "Facility", "org.example");
    asl_set(msg, "Function", "void f()");
    asl_set(msg, "Facility", "org.example.Metadata");  // replaced in place
    EXPECT_STREQ(asl_get(msg, "Function"), "void f()");
    EXPECT_EQ(asl_get(msg, "Line"), nullptr);
    // The percent sign arrives as an argument, not in the format, so "%d" must come through
    // untouched.
    asl_log(nullptr, msg, ASL_LEVEL_WARNING, "%s", "100%d done");
    asl_log(nullptr, msg, ASL_LEVEL_ERR, "n=%d", 7);
    asl_free(msg);
    // A null message is allowed and gives a record without keys.
    asl_log(nullptr, nullptr, ASL_LEVEL_NOTICE, "bare");

    const auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 4);
    EXPECT_EQ(records[0].message, "100%d done");
    ASSERT_EQ(records[0].keys.size(), 2u);
    // Setting Facility again kept its place ahead of Function and did not add a third pair.
    EXPECT_EQ(records[0].keys[0], (std::pair<std::string, std::string>{"Facility", "org.example.Metadata"}));
    EXPECT_EQ(records[1].message, "n=7");
    EXPECT_TRUE(records[2].keys.empty());
    EXPECT_EQ(records[2].get("Facility"), nullptr);
}

TEST(SystemLog, CaptureTakesRecordsFromAnyThread) {
    kw::asl::Capture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < 50; ++k) asl_log(nullptr, nullptr, ASL_LEVEL_ERR, "x");
        });
    for (auto& t : threads) t.join();
    // Four threads log 50 records each, and joining them first makes 200 the exact count.
    EXPECT_EQ(capture.records().size(), 200u);
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(SystemLog, WithoutCaptureRecordsGoToTheSink) {
    // The machine has no syslog socket in CI, so the stderr sink is used; either way a
    // record leaves the process without error.
    testing::internal::CaptureStderr();
    aslmsg msg = asl_new(ASL_TYPE_MSG);
    asl_set(msg, "Facility", "org.example");
    asl_set(msg, "File", "a.cpp");
    asl_set(msg, "Line", "12");
    EXPECT_EQ(asl_log(nullptr, msg, ASL_LEVEL_ERR, "%s", "written"), 0);
    asl_free(msg);
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is compared just when stderr is the sink; with another sink the return value of 0
    // is what gets checked.
    if (kw::asl::DefaultSink() == kw::asl::Sink::Stderr) {
        EXPECT_EQ(err, "Error [org.example]: written (a.cpp:12)\n");
    }
}

}  // namespace
