// How the service opens a request's file: once, without blocking and without following a link
// in the final name (links the user made are resolved first), and only a regular file.
#include "service/KWMetaInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

TEST(KWOpenReadableFile, OnlyRegularFilesOpenAndNothingBlocks) {
    char dirTemplate[] = "/tmp/kwmeta-open-XXXXXX";
    std::string dir = ::mkdtemp(dirTemplate);
    std::string file = dir + "/song.kwt", fifo = dir + "/pipe.kwt", toFile = dir + "/link.kwt",
                toFifo = dir + "/pipe-link.kwt", sub = dir + "/folder";
    std::ofstream(file) << "Title\ts\tx\n";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(file.c_str(), toFile.c_str()), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {file, true},    {toFile, true},  // a link the user made
        {fifo, false},                    // would block a reader until a writer came
        {toFifo, false}, {sub, false},   {"/dev/null", false}, {dir + "/missing.kwt", false},
    };
    for (auto& c : cases) {
        int fd = KWOpenReadableFile(c.path.c_str());
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) {
            char first = 0;
            EXPECT_EQ(::pread(fd, &first, 1, 0), 1) << c.path;
            EXPECT_EQ(first, 'T') << c.path;
            ::close(fd);
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
