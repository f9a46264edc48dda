/*
 * Reads a file through kw::FileHandle, sequentially and at given positions, and checks what a
 * closed or unopenable handle reports. The first test takes one handle over ten known bytes
 * through read, seek, end of file and close, so its expectations depend on the offset left by
 * earlier steps. The second covers opens that must yield no handle.
 */
#include "platform/foundation/file_handle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// The process id keeps parallel runs apart, but calls within one process share a path and the
// later one replaces the content. The temporary stream closes at the end of its statement, so the
// bytes are written before the path is returned.
std::string writeFile(const std::string& content) {
    auto path = std::filesystem::temp_directory_path() / ("kw-file-handle-" + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

TEST(FileHandle, SequentialAndPositionalReadsKeepTheirOwnOffsets) {
    const std::string path = writeFile("0123456789");
    auto handle = kw::FileHandle::fileHandleForReadingFromURL(kw::URL::fileURLWithPath(path));
    ASSERT_TRUE(handle);
    char buf[16] = {};
    EXPECT_EQ(handle->readData(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // A positional read from another thread leaves the handle's offset where it was.
    std::thread([&] {
        char other[3];
        EXPECT_EQ(handle->readDataAtOffset(7, other, 3), 3);
        EXPECT_EQ(std::string(other, 3), "789");
    }).join();
    EXPECT_EQ(handle->offsetInFile(), 4u);
    EXPECT_TRUE(handle->seekToFileOffset(8));
    // From offset 8 of 10 two bytes remain, so asking for 16 returns 2 rather than failing.
    EXPECT_EQ(handle->readData(buf, 16), 2);
    EXPECT_EQ(handle->readData(buf, 16), 0);  // the end
    EXPECT_TRUE(handle->probe());

    handle->closeFile();
    std::string error;
    EXPECT_FALSE(handle->probe(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(handle->readData(buf, 1), -1);
    EXPECT_EQ(handle->readDataAtOffset(0, buf, 1), -1);
    EXPECT_FALSE(handle->seekToFileOffset(0));
    EXPECT_EQ(handle->offsetInFile(), std::nullopt);
    std::remove(path.c_str());
}

TEST(FileHandle, OpeningFailsWithAReason) {
    std::string error;
    EXPECT_FALSE(kw::FileHandle::fileHandleForReadingAtPath("/nonexistent/kw-file", &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(
        kw::FileHandle::fileHandleForReadingFromURL(kw::URL::URLWithString("http://example.invalid/a"), &error));
    EXPECT_FALSE(kw::FileHandle::fileHandleForReadingFromURL(nullptr));
}

}  // namespace
