/*
 * Checks that a LogCapture collects formatted and plain lines, including one logged on another
 * thread, and that an Exception keeps its name, reason and typed user info when caught by
 * reference.
 */
#include "platform/foundation/log.h"
#include "platform/foundation/exception.h"

#include <gtest/gtest.h>

using namespace kw;

TEST(Log, CaptureTakesLinesFromEveryThread) {
    LogCapture capture;
    logFormat("%s: Play track with playback url: %s", "playURL:userInfo:", "file:///a.mp3");
    // Joining before the lines are read fixes their order as well as their number: the formatted
    // line first, then the thread's.
    std::thread([] { logLine("from another thread"); }).join();
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"playURL:userInfo:: Play track with playback url: file:///a.mp3",
                                        "from another thread"}));
    EXPECT_TRUE(capture.contains("another"));
}

TEST(Exception, CarriesNameReasonAndUserInfo) {
    try {
        throw Exception("GCDTimerException", "Attempt to schedule block while timer is valid.",
                        {{"GCDTimerNameKey", std::string("stalltimer")}});
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "GCDTimerException");
        EXPECT_EQ(e.reason(), "Attempt to schedule block while timer is valid.");
        // This must be a fatal assertion, because the next line dereferences the same lookup.
        ASSERT_TRUE(dictionaryValue<std::string>(e.userInfo(), "GCDTimerNameKey"));
        EXPECT_EQ(*dictionaryValue<std::string>(e.userInfo(), "GCDTimerNameKey"), "stalltimer");
        EXPECT_NE(std::string(e.what()).find("Attempt to schedule"), std::string::npos);
    }
}
