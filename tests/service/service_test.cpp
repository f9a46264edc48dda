// The metadata service as its host sees it: a separate process reached only over the socket,
// running the real service code with a test format handler (.kwt files).
#include "platform/foundation/Bookmark.h"
#include "platform/xpc/Codec.h"
#include "platform/xpc/Frame.h"
#include "platform/xpc/ServiceSupervisor.h"
#include "service/KWMetaInfoClient.h"
#include "tests/platform/xpc/value_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kw::xpc;
using namespace kw::xpc::testing;
using namespace std::chrono_literals;

namespace {

std::string gDir;      // inside the service's read roots
std::string gOutside;  // outside them

std::string writeFile(const std::string& dir, const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
}

Object bookmark(const std::string& path) {
    Object url = Object::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), CFIndex(path.size()), false));
    return Object::adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, nullptr));
}

CFDataRef data(const Object& o) { return static_cast<CFDataRef>(o.get()); }

std::string text(CFTypeRef s) {
    if (!s || kindOf(s) != kString) return "<not a string>";
    char buf[8192] = {};
    CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8);
    return buf;
}

std::string fileURLText(const std::string& path) {
    Object url = Object::adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), CFIndex(path.size()), false));
    return text(CFURLGetString(static_cast<CFURLRef>(url.get())));
}

std::vector<std::string> selectors(const KWMetaInfoResult& r) {
    std::vector<std::string> out;
    for (auto& c : r.calls) out.push_back(c.selector);
    return out;
}

CFTypeRef valueOf(const KWMetaInfoResult& r, const std::string& selector) {
    for (auto& c : r.calls)
        if (c.selector == selector) return c.value.get();
    return nullptr;
}

struct ErrorFields {
    std::string domain;
    CFIndex code = 0;
    std::string description;
};

ErrorFields fields(const Object& error) {
    ErrorFields f;
    if (kindOf(error.get()) != kError) return f;
    auto e = static_cast<CFErrorRef>(error.get());
    f.domain = text(CFErrorGetDomain(e));
    f.code = CFErrorGetCode(e);
    Object info = Object::adopt(CFErrorCopyUserInfo(e));
    if (info)
        f.description =
            text(CFDictionaryGetValue(static_cast<CFDictionaryRef>(info.get()), kCFErrorLocalizedDescriptionKey));
    return f;
}

const std::string kTagged =
    "Title\ts\tTest Tone\nArtist\ts\tKW Fixtures\nAlbum Title\ts\tGenerated Clips\nCompilation\tb\t1\n"
    "Track Number\ti16\t3\nBPM\ti16\t120\nTotal Frames\ti64\t88200\nChannels Per Frame\ti32\t2\n"
    "Sample Rate\tf64\t44100\nDuration\tf64\t2.0\nReplay Gain Track Gain\tf32\t-6.5\n"
    "MusicBrainz Recording ID\ts\trecording-id\nMusicBrainz Release ID\ts\trelease-id\n"
    "Mood\tadd\tcalm\npicture\tpic\t4\t100\npicture\tpic\t3\t64\n";

std::vector<std::string> expectedOrder(int64_t options, bool artwork) {
    return kw::metainfo::fetcherSelectors(artwork ? options : options & ~kKWMetaInfoOptionArtwork);
}

const char* const kArtworkSetter = "setFrontCoverArtData:";

std::shared_ptr<ServiceSupervisor> supervisor() { return ServiceSupervisor::forService(kKWMetaInfoServiceName); }

// The read deadline of the services this test starts: long, so that no test races the
// machine's speed against it, except where a test sets the deadline it tests.
constexpr auto kLongReadDeadline = 120s;

// Ends the running service, if any: the next connection starts one with the environment of now.
void endService() {
    if (pid_t pid = supervisor()->currentPid()) {
        ::kill(pid, SIGKILL);
        supervisor()->waitForExit(pid, 10s);
    }
}

// A service started with `name`=`value` in its environment for as long as this lives, then one
// without it (the read deadline: the long one).
class ServiceEnvironment {
public:
    ServiceEnvironment(const char* name, const std::string& value) : name_(name) {
        endService();
        supervisor()->setServiceEnvironment(name, value);
    }
    ~ServiceEnvironment() {
        endService();
        if (name_ == kReadDeadline)
            useLongReadDeadline();
        else
            supervisor()->setServiceEnvironment(name_, std::nullopt);
    }
    static void useLongReadDeadline() {
        supervisor()->setServiceEnvironment(kReadDeadline,
                                            std::to_string(std::chrono::milliseconds(kLongReadDeadline).count()));
    }
    static constexpr const char* kReadDeadline = "KWMETAINFO_READ_DEADLINE_MS";

private:
    std::string name_;
};

// A service process's memory figure (VmRSS, VmHWM) in MiB, from /proc.
long memoryMiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) / 1024;
    return -1;
}

// The CPU time the process has used so far (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), {});
    auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(KWMetaInfoService, PushOrderFollowsTheOptionBitsAndTheAnswerComesLast) {
    std::string tagged = writeFile(gDir, "tagged.kwt", kTagged);
    std::string untagged = writeFile(gDir, "untagged.kwt", "");
    auto client = KWMetaInfoClient::connect();
    ASSERT_TRUE(client);
    for (int64_t options : {int64_t(0), int64_t(6), int64_t(31), int64_t(32), int64_t(-1), INT64_MAX}) {
        for (auto& [path, artwork] : {std::pair{tagged, true}, std::pair{untagged, false}}) {
            KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(path)), options, nullptr);
            ASSERT_TRUE(r.answered) << options << " " << path;
            EXPECT_FALSE(r.error) << options;
            EXPECT_EQ(selectors(r), expectedOrder(options, artwork)) << "options " << options << " " << path;
        }
    }
    EXPECT_NE(client->connection()->processIdentifier(), ::getpid());
    EXPECT_TRUE(client->takeCalls().empty()) << "nothing after the answer";
}

TEST(KWMetaInfoService, ValuesArriveWithTheKindsTheLibraryStored) {
    std::string path = writeFile(gDir, "types.kwt", kTagged);
    auto client = KWMetaInfoClient::connect();
    KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(path)), 31, nullptr);
    ASSERT_TRUE(r.answered);
    struct Case {
        const char* selector;
        Object expected;
    };
    const Case cases[] = {
        {"setUrl:", url(fileURLText(path))},
        {"setFormatName:", str("KW Test")},
        {"setTotalFrames:", num<int64_t>(kCFNumberSInt64Type, 88200)},
        {"setChannelsPerFrame:", num<int32_t>(kCFNumberSInt32Type, 2)},
        {"setSampleRate:", num<double>(kCFNumberFloat64Type, 44100)},
        {"setBPM:", num<int16_t>(kCFNumberSInt16Type, 120)},
        {"setBitrate:", Object()},
        {"setTitle:", str("Test Tone")},
        {"setCompilation:", boolean(true)},
        {"setTrackNumber:", num<int16_t>(kCFNumberSInt16Type, 3)},
        {"setGenre:", Object()},
        // The identifiers go under each other's names, as hosts expect them.
        {"setMusicBrainzAlbumID:", str("recording-id")},
        {"setMusicBrainzTrackID:", str("release-id")},
        {"setReplayGainTrackGain:", num<float>(kCFNumberFloat32Type, -6.5f)},
        {"setAdditionalMetadata:", dict({{"Mood", str("calm")}})},
    };
    for (auto& c : cases) EXPECT_TRUE(sameValue(valueOf(r, c.selector), c.expected.get())) << c.selector;
}

// Replay-gain values no host can apply go as nil, each on its own; plausible ones, at the
// edges too, go as stored.
TEST(KWMetaInfoService, ImpossibleReplayGainValuesArriveAsNil) {
    struct Case {
        const char* lines;
        Object loudness, trackGain, trackPeak, albumGain, albumPeak;
    };
    const Case cases[] = {
        {"Replay Gain Reference Loudness\tf64\tinf\nReplay Gain Track Gain\tf64\tinf\n"
         "Replay Gain Track Peak\tf64\t-0.5\nReplay Gain Album Gain\tf64\t-1e300\n"
         "Replay Gain Album Peak\tf64\tnan\n",
         Object(), Object(), Object(), Object(), Object()},
        {"Replay Gain Track Gain\tf64\t64.5\nReplay Gain Album Gain\tf32\t-70\n"
         "Replay Gain Track Peak\tf64\t-inf\nReplay Gain Album Peak\tf64\tinf\n",
         Object(), Object(), Object(), Object(), Object()},
        {"Replay Gain Reference Loudness\tf64\t89\nReplay Gain Track Gain\tf64\t-64\n"
         "Replay Gain Track Peak\tf64\t0\nReplay Gain Album Gain\ti32\t12\nReplay Gain Album Peak\tf32\t1.5\n",
         num<double>(kCFNumberFloat64Type, 89), num<double>(kCFNumberFloat64Type, -64),
         num<double>(kCFNumberFloat64Type, 0), num<int32_t>(kCFNumberSInt32Type, 12),
         num<float>(kCFNumberFloat32Type, 1.5f)},
    };
    auto client = KWMetaInfoClient::connect();
    for (auto& c : cases) {
        KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(writeFile(gDir, "gain.kwt", c.lines))), 4, nullptr);
        ASSERT_TRUE(r.answered) << c.lines;
        ASSERT_EQ(selectors(r), kw::metainfo::fetcherSelectors(kKWMetaInfoOptionReplayGain)) << c.lines;
        EXPECT_TRUE(sameValue(valueOf(r, "setReplayGainReferenceLoudness:"), c.loudness.get())) << c.lines;
        EXPECT_TRUE(sameValue(valueOf(r, "setReplayGainTrackGain:"), c.trackGain.get())) << c.lines;
        EXPECT_TRUE(sameValue(valueOf(r, "setReplayGainTrackPeak:"), c.trackPeak.get())) << c.lines;
        EXPECT_TRUE(sameValue(valueOf(r, "setReplayGainAlbumGain:"), c.albumGain.get())) << c.lines;
        EXPECT_TRUE(sameValue(valueOf(r, "setReplayGainAlbumPeak:"), c.albumPeak.get())) << c.lines;
    }
}

TEST(KWMetaInfoService, FrontCoverIsPreferredAndLargePicturesArriveWhole) {
    auto pattern = [](size_t size, int type) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + size_t(type));
        return bytes;
    };
    struct Case {
        const char* name;
        std::string content;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"back only", "p\tpic\t4\t100\n", pattern(100, 4)},
        {"back then front", "p\tpic\t4\t100\np\tpic\t3\t64\n", pattern(64, 3)},
        {"3 MB back cover", "p\tpic\t4\t3145728\n", pattern(3 << 20, 4)},
        // Covers of tens of megabytes are still pictures a host wants.
        {"70 MiB front cover", "p\tpic\t3\t73400320\n", pattern(70 << 20, 3)},
    };
    auto client = KWMetaInfoClient::connect();
    for (auto& c : cases) {
        // Tens of megabytes copied a few times take long on a machine short of memory.
        KWMetaInfoResult r =
            client->fetchMetainfo(data(bookmark(writeFile(gDir, "art.kwt", c.content))), 16, nullptr, 240s);
        EXPECT_FALSE(r.error) << c.name;
        ASSERT_EQ(selectors(r), std::vector<std::string>{kArtworkSetter}) << c.name;
        EXPECT_TRUE(sameValue(valueOf(r, kArtworkSetter), kw::xpc::testing::data(c.expected).get())) << c.name;
    }
    // One beyond what hosts accept fails the request, before anything is pushed, rather than
    // answering success without it.
    std::string huge =
        writeFile(gDir, "huge.kwt", "Title\ts\tBig\np\tpic\t3\t" + std::to_string((128 << 20) + 1) + "\n");
    KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(huge)), 31, nullptr, 240s);
    ASSERT_TRUE(r.answered);
    EXPECT_TRUE(r.calls.empty());
    ErrorFields f = fields(r.error);
    EXPECT_EQ(f.domain, "KWAROMetainfoErrorDomain");
    EXPECT_EQ(f.code, 4);
    EXPECT_EQ(f.description, "A value is too large to send for file: " + fileURLText(huge));
    // The connection goes on.
    EXPECT_EQ(client->fetchMetainfo(data(bookmark(writeFile(gDir, "small.kwt", kTagged))), 2, nullptr).calls.size(),
              18u);
}

TEST(KWMetaInfoService, FailuresAnswerOnceWithTheirErrorAndPushNothing) {
    std::string good = writeFile(gDir, "good one.kwt", kTagged);
    std::string failing = writeFile(gDir, "a b.kwt", "fail\n");
    std::string erring = writeFile(gDir, "bad.kwt", "error\n");
    std::string outside = writeFile(gOutside, "outside.kwt", kTagged);
    std::string fifo = gDir + "/pipe.kwt";
    ::mkfifo(fifo.c_str(), 0600);
    std::string gone = writeFile(gDir, "gone.kwt", "");
    Object goneBookmark = bookmark(gone);
    ::unlink(gone.c_str());
    Object garbage = kw::xpc::testing::data(std::vector<uint8_t>(40, 0x41));
    Object empty = kw::xpc::testing::data({});
    Object mtm = str("MTM");

    struct Case {
        const char* name;
        Object bookmark;
        CFStringRef codec;
        ErrorFields expected;
    };
    const Case cases[] = {
        {"empty bookmark", empty, nullptr, {"KWAROMetainfoErrorDomain", 1, "Error while resolving bookmark"}},
        {"malformed bookmark",
         garbage,
         nullptr,
         {"NSCocoaErrorDomain", 259, "The bookmark data isn't in the correct format."}},
        {"dangling bookmark",
         goneBookmark,
         nullptr,
         {"NSCocoaErrorDomain", 260, "The file \"gone.kwt\" couldn't be found."}},
        {"FIFO",
         bookmark(fifo),
         nullptr,
         {"KWAROMetainfoErrorDomain", 3, "File is not readable: " + fileURLText(fifo)}},
        {"outside the read roots",
         bookmark(outside),
         nullptr,
         {"KWAROMetainfoErrorDomain", 3, "File is not readable: " + fileURLText(outside)}},
        {"no handler succeeds",
         bookmark(failing),
         nullptr,
         {"KWAROMetainfoErrorDomain", 2, "Error while reading metadata for file: " + fileURLText(failing)}},
        {"unknown forced codec",
         bookmark(good),
         static_cast<CFStringRef>(mtm.get()),
         {"KWAROMetainfoErrorDomain", 2, "Error while reading metadata for file: " + fileURLText(good)}},
        {"library error",
         bookmark(erring),
         nullptr,
         {"org.velmor.Vantrel.ErrorDomain.AudioMetadata", 2, "The file is not a valid test file."}},
    };
    auto client = KWMetaInfoClient::connect();
    for (auto& c : cases) {
        // A good file first, so that a failure must also drop what it left behind.
        ASSERT_FALSE(client->fetchMetainfo(data(bookmark(good)), 0, nullptr).error);
        KWMetaInfoResult r = client->fetchMetainfo(data(c.bookmark), 31, c.codec);
        ASSERT_TRUE(r.answered) << c.name;
        EXPECT_TRUE(r.calls.empty()) << c.name;
        ErrorFields f = fields(r.error);
        EXPECT_EQ(f.domain, c.expected.domain) << c.name;
        EXPECT_EQ(f.code, c.expected.code) << c.name;
        EXPECT_EQ(f.description, c.expected.description) << c.name;
        // The earlier file's object is gone: a bare fetch pushes nothing before the next answer.
        client->send("fetchAllData");
        Object a, b, u;
        ASSERT_TRUE(client->fetchSupportedFormats(a, b, u));
        EXPECT_TRUE(client->takeCalls().empty()) << c.name;
    }
    // The library's error arrives whole: failure reason and URL too.
    KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(erring)), 31, nullptr);
    Object info = Object::adopt(CFErrorCopyUserInfo(static_cast<CFErrorRef>(r.error.get())));
    auto d = static_cast<CFDictionaryRef>(info.get());
    EXPECT_EQ(text(CFDictionaryGetValue(d, kCFErrorLocalizedFailureReasonKey)), "Not a test file");
    EXPECT_TRUE(sameValue(CFDictionaryGetValue(d, kCFErrorURLKey), url(fileURLText(erring)).get()));
    ::unlink(fifo.c_str());
}

// Requests are small: a frame declared larger than any request can be ends its connection from
// its header, before the service reserves room for it or waits for its bytes.
TEST(KWMetaInfoService, FramesLargerThanAnyRequestAreRefusedFromTheirHeader) {
    auto witness = KWMetaInfoClient::connect();
    std::string path = writeFile(gDir, "witness.kwt", kTagged);
    ASSERT_TRUE(witness->fetchMetainfo(data(bookmark(path)), 0, nullptr).answered);
    auto frame = [](uint8_t type, uint32_t length, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> out = {'K', 'W', 'X', '1'};
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(length >> (8 * i)));
        out.push_back(type);
        out.insert(out.end(), 11, 0);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Encoder hello;
    hello.u16(kWireVersion);
    hello.str(kKWMetaInfoServiceName);
    hello.str("KWMetaInfoFetcherProtocol");
    for (uint32_t declared : {uint32_t(1) << 20, uint32_t(64) << 20}) {
        int fd = supervisor()->connectSocket();
        ASSERT_GE(fd, 0);
        auto bytes = frame(uint8_t(FrameType::hello), uint32_t(hello.buffer().size()), hello.buffer());
        auto call = frame(uint8_t(FrameType::call), declared, std::vector<uint8_t>(1024, 0));
        bytes.insert(bytes.end(), call.begin(), call.end());
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        // The service ends the connection without waiting for the rest of the frame.
        bool closed = waitUntil([fd] {
            char buf[256];
            pollfd p{fd, POLLIN, 0};
            return ::poll(&p, 1, 0) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        });
        EXPECT_TRUE(closed) << declared;
        ::close(fd);
    }
    EXPECT_TRUE(witness->fetchMetainfo(data(bookmark(path)), 1, nullptr).answered);
}

// A read that runs past the service's deadline answers with an error, pushes nothing, and
// leaves its connection free for the next request; the read itself stops soon after.
TEST(KWMetaInfoService, ReadsPastTheDeadlineAnswerWithAnErrorAndStop) {
    ServiceEnvironment deadline(ServiceEnvironment::kReadDeadline, "2000");
    std::string slow = writeFile(gDir, "slow.kwt", "Title\ts\tSlow\nsleep\t20000\n");
    std::string quick = writeFile(gDir, "quick.kwt", kTagged);
    // Zeros named as MPEG audio: the frame search reads every block of them, for minutes.
    std::string zeros = gDir + "/zeros.mp3";
    ASSERT_EQ(::truncate(writeFile(gDir, "zeros.mp3", "").c_str(), off_t(2) << 30), 0);
    auto tooLong = [](const KWMetaInfoResult& r, const std::string& path) {
        ErrorFields f = fields(r.error);
        return r.answered && r.calls.empty() && f.domain == "KWAROMetainfoErrorDomain" && f.code == 5 &&
               f.description == "Reading metadata took too long for file: " + fileURLText(path);
    };
    auto client = KWMetaInfoClient::connect();
    for (const std::string& path : {slow, zeros}) {
        KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(path)), 31, nullptr, 60s);
        EXPECT_TRUE(tooLong(r, path)) << path << ": " << fields(r.error).description;
        // The same connection answers the next request at once.
        KWMetaInfoResult next = client->fetchMetainfo(data(bookmark(quick)), 31, nullptr, 60s);
        ASSERT_TRUE(next.answered) << path;
        EXPECT_FALSE(next.error) << path;
        EXPECT_EQ(next.calls.size(), 34u) << path;
    }
    // A one-way open that runs too long, with a request right behind it (read together with it,
    // most likely): the request runs once the open is given up, on the same connection.
    client->send("setBookmark:", {bookmark(slow)});
    KWMetaInfoResult behind = client->fetchMetainfo(data(bookmark(quick)), 31, nullptr, 60s);
    ASSERT_TRUE(behind.answered);
    EXPECT_FALSE(behind.error);
    EXPECT_EQ(behind.calls.size(), 34u);

    // Six at once, more than may read at a time: six answers, and then the service rests (a
    // read given up that went on would keep a core busy for minutes).
    pid_t pid = client->connection()->processIdentifier();
    std::vector<std::thread> askers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i)
        askers.emplace_back([&] {
            auto asker = KWMetaInfoClient::connect();
            if (tooLong(asker->fetchMetainfo(data(bookmark(zeros)), 31, nullptr, 60s), zeros)) ++answered;
        });
    for (auto& t : askers) t.join();
    EXPECT_EQ(answered, 6);
    auto lastAnswer = std::chrono::steady_clock::now();
    bool idle = waitUntil(
        [pid] {
            auto before = cpuTime(pid);
            std::this_thread::sleep_for(500ms);
            return cpuTime(pid) - before < 50ms;
        },
        10s);
    EXPECT_TRUE(idle) << "the service still works on reads it gave up";
    RecordProperty(
        "ms_to_idle",
        int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastAnswer)
                .count()));
    ::unlink(zeros.c_str());
}

// Clients that ask for a cover of megabytes and never read it cost the service a few such
// replies, not one each: their connections close once they have taken nothing for a while
// (at once when another request needs their place, else at the send deadline), memory goes
// back, and clients that read are served meanwhile.
TEST(KWMetaInfoService, ClientsThatNeverReadCostAFewRepliesAndAreClosed) {
    ServiceEnvironment sendDeadline("KWXPC_SEND_DEADLINE_MS", "10000");
    const long coverBytes = 12 << 20;
    std::string cover = writeFile(gDir, "cover.kwt", "p\tpic\t3\t" + std::to_string(coverBytes) + "\n");
    std::string tagged = writeFile(gDir, "tagged.kwt", kTagged);
    auto reader = KWMetaInfoClient::connect();
    ASSERT_TRUE(reader->fetchMetainfo(data(bookmark(tagged)), 31, nullptr).answered);
    pid_t pid = reader->connection()->processIdentifier();

    Encoder hello, call;
    hello.u16(kWireVersion);
    hello.str(kKWMetaInfoServiceName);
    hello.str("KWMetaInfoFetcherProtocol");
    call.str(kw::metainfo::kFetchMetainfo);
    ASSERT_TRUE(call.arguments({bookmark(cover), num<int64_t>(kCFNumberSInt64Type, 16), Object()}));
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        int fd = supervisor()->connectSocket();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(writeFrame(fd, FrameType::hello, 0, hello.buffer()));
        ASSERT_TRUE(writeFrame(fd, FrameType::call, 1, call.buffer()));
        silent.push_back(fd);
    }
    // Served meanwhile: tags at once, the same cover whole (once a place is free: a silent
    // client loses its place a second after its reply stopped).
    for (int i = 0; i < 2; ++i) {
        KWMetaInfoResult tags = reader->fetchMetainfo(data(bookmark(tagged)), 2, nullptr, 60s);
        ASSERT_TRUE(tags.answered);
        EXPECT_EQ(tags.calls.size(), 18u);
        KWMetaInfoResult r = reader->fetchMetainfo(data(bookmark(cover)), 16, nullptr, 240s);
        ASSERT_TRUE(r.answered);
        EXPECT_FALSE(r.error);
        auto picture = static_cast<CFDataRef>(valueOf(r, kArtworkSetter));
        ASSERT_EQ(kindOf(picture), kData);
        EXPECT_EQ(CFDataGetLength(picture), coverBytes);
    }
    // Every silent client's connection ends, though it never read.
    for (int fd : silent) {
        EXPECT_TRUE(waitUntil(
            [fd] {
                pollfd p{fd, POLLRDHUP, 0};
                return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
            },
            120s));
        ::close(fd);
    }
    long peak = memoryMiB(pid, "VmHWM");
    reader.reset();
    auto witness = KWMetaInfoClient::connect();
    ASSERT_TRUE(witness->fetchMetainfo(data(bookmark(tagged)), 2, nullptr).answered);
    ASSERT_EQ(witness->connection()->processIdentifier(), pid);
    long after = memoryMiB(pid, "VmRSS");
    RecordProperty("peak_rss_mib", int(peak));
    RecordProperty("rss_after_close_mib", int(after));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Ten replies of 12 MiB waiting would be 120 MiB, with their pictures twice that (the
    // sanitizers' allocators keep freed memory on purpose).
    EXPECT_LT(peak, 100) << "MiB at the peak";
    EXPECT_LT(after, 40) << "MiB once the connections closed";
#endif
}

// Code running inside the real service, on the thread that reads a file, can reach neither
// the network nor other processes: no socket of any family, no io_uring (which could make
// sockets past the filter), no connection from the sockets the service has, no program, and
// no file owner's signal aimed at another process of the same user (which survives).
TEST(KWMetaInfoService, SandboxProbeInsideTheServiceIsRefusedEverything) {
    pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        ::pause();
        ::_exit(0);
    }
    auto client = KWMetaInfoClient::connect();
    std::string probe = writeFile(gDir, "probe.kwt", "probe\t" + std::to_string(victim) + "\n");
    KWMetaInfoResult r = client->fetchMetainfo(data(bookmark(probe)), 8, nullptr);
    // Had the signal gone out, the victim would have died at the write, before the answer.
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the victim was killed";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
    ASSERT_TRUE(r.answered);
    ASSERT_FALSE(r.error);
    auto found = static_cast<CFDictionaryRef>(valueOf(r, "setAdditionalMetadata:"));
    ASSERT_EQ(kindOf(found), kDictionary);
    auto get = [found](const char* name) { return text(CFDictionaryGetValue(found, str(name).get())); };
    const std::string eperm = std::to_string(EPERM);
    for (const char* attempt :
         {"socket inet", "socket inet6", "socket unix", "socketpair", "io_uring", "connect abstract", "connect path",
          "exec", "fcntl setown", "fcntl setown_ex", "fcntl setsig"})
        EXPECT_EQ(get(attempt), eperm) << attempt;
    EXPECT_EQ(get("seccomp"), "1");
    // Where the kernel scopes abstract Unix sockets and signals, the sandbox does too.
    if (std::stoi(get("landlock abi")) >= 6) {
        EXPECT_EQ(get("abstract unix scoped"), "1");
        EXPECT_EQ(get("signals scoped"), "1");
    }
}

// The service opens a request's file once and the library reads through that descriptor: a
// file swapped for a FIFO (or anything else) after the check is never opened, so no request
// waits on one. Here the file changes between a regular file and a FIFO all the while.
TEST(KWMetaInfoService, FilesAreReadThroughTheDescriptorTheServiceChecked) {
    auto client = KWMetaInfoClient::connect();
    KWMetaInfoResult via = client->fetchMetainfo(data(bookmark(writeFile(gDir, "via.kwt", "via\n"))), 8, nullptr);
    ASSERT_TRUE(via.answered);
    auto additional = static_cast<CFDictionaryRef>(valueOf(via, "setAdditionalMetadata:"));
    ASSERT_EQ(kindOf(additional), kDictionary);
    EXPECT_EQ(text(CFDictionaryGetValue(additional, str("read through").get())), "descriptor");

    std::string master = writeFile(gDir, "master.kwt", kTagged);
    std::string target = gDir + "/swapped.kwt";
    ASSERT_EQ(::link(master.c_str(), target.c_str()), 0);
    Object mark = bookmark(target);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        std::string file = gDir + "/swap-file.kwt", fifo = gDir + "/swap-fifo.kwt";
        while (!stop) {
            ::mkfifo(fifo.c_str(), 0600);
            ::rename(fifo.c_str(), target.c_str());
            ::link(master.c_str(), file.c_str());
            ::rename(file.c_str(), target.c_str());
        }
    });
    int read = 0;
    for (int i = 0; i < 300; ++i) {
        KWMetaInfoResult r = client->fetchMetainfo(data(mark), 2, nullptr, 60s);
        ASSERT_TRUE(r.answered) << i;
        ErrorFields f = fields(r.error);
        if (!r.error) {
            ++read;
            EXPECT_EQ(text(valueOf(r, "setTitle:")), "Test Tone") << i;
        } else {
            // Not readable when the FIFO was there at the check; never a read that timed out.
            EXPECT_EQ(f.code, 3) << i << " " << f.description;
            if (f.code != 3) break;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(read, 0);
    ::unlink(target.c_str());
}

TEST(KWMetaInfoService, BareSetBookmarkThenFetchPushesWithoutAnAnswer) {
    std::string path = writeFile(gDir, "bare.kwt", kTagged);
    auto client = KWMetaInfoClient::connect();
    client->send("setBookmark:", {bookmark(path)});
    client->send("fetchReplayGainInfo");
    Object a, b, u;
    ASSERT_TRUE(client->fetchSupportedFormats(a, b, u));
    std::vector<std::string> got;
    for (auto& c : client->takeCalls()) got.push_back(c.selector);
    EXPECT_EQ(got, kw::metainfo::fetcherSelectors(kKWMetaInfoOptionReplayGain));
}

TEST(KWMetaInfoService, SupportedFormatsEndWithTheTestHandlersOwn) {
    auto client = KWMetaInfoClient::connect();
    Object extensions, mimeTypes, identifiers;
    ASSERT_TRUE(client->fetchSupportedFormats(extensions, mimeTypes, identifiers));
    auto ext = static_cast<CFArrayRef>(extensions.get());
    auto mime = static_cast<CFArrayRef>(mimeTypes.get());
    ASSERT_GT(CFArrayGetCount(ext), 0);
    EXPECT_EQ(text(CFArrayGetValueAtIndex(ext, CFArrayGetCount(ext) - 1)), "kwt");
    EXPECT_EQ(text(CFArrayGetValueAtIndex(mime, CFArrayGetCount(mime) - 1)), "audio/x-kw-test");
    // The test type has no identifier in the table, so there is one fewer identifier.
    EXPECT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(identifiers.get())), CFArrayGetCount(mime) - 1);
}

// The service killed while a host holds a connection with a request in flight: the request
// ends through the error handler (never a completion), the connection is invalidated, and
// the next connection starts a new process that answers.
TEST(KWMetaInfoService, KilledServiceEndsItsConnectionsAndTheNextStartsAnew) {
    std::string path = writeFile(gDir, "killed.kwt", kTagged);
    Object mark = bookmark(path);
    auto client = KWMetaInfoClient::connect();
    ASSERT_TRUE(client->fetchMetainfo(data(mark), 0, nullptr).answered);
    pid_t pid = client->connection()->processIdentifier();
    ASSERT_GT(pid, 0);
    // Stopped first, so that the request below is certainly still unanswered at the kill.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto stopped = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line((std::istreambuf_iterator<char>(stat)), {});
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    };
    ASSERT_TRUE(waitUntil(stopped));
    std::thread killer([pid] {
        // Meanwhile the request goes out (were it later, it would fail the same way).
        std::this_thread::sleep_for(200ms);
        ::kill(pid, SIGKILL);
    });
    auto start = std::chrono::steady_clock::now();
    KWMetaInfoResult r = client->fetchMetainfo(data(mark), 31, nullptr, 60s);
    killer.join();
    EXPECT_FALSE(r.answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "ended by the connection's end, not a timeout";
    auto exit = supervisor()->waitForExit(pid, 10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->exited);
    EXPECT_EQ(exit->status, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return client->invalidated(); }));
    // An ended connection stays ended: its requests fail at once.
    EXPECT_FALSE(client->fetchMetainfo(data(mark), 1, nullptr, 10s).answered);

    auto next = KWMetaInfoClient::connect();
    KWMetaInfoResult again = next->fetchMetainfo(data(mark), 31, nullptr);
    ASSERT_TRUE(again.answered);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.calls.size(), 34u);
    EXPECT_NE(next->connection()->processIdentifier(), pid);
    EXPECT_EQ(supervisor()->currentPid(), next->connection()->processIdentifier());
}

// The process lifecycle: alive across idle checks while a connection lives, the count
// balanced under churn, exit 0 about 5 s after the last connection, a new process after.
TEST(KWMetaInfoService, IdleExitFollowsTheLastConnection) {
    std::string path = writeFile(gDir, "churn.kwt", kTagged);
    Object mark = bookmark(path);
    auto holder = KWMetaInfoClient::connect();
    ASSERT_TRUE(holder->fetchMetainfo(data(mark), 0, nullptr).answered);
    pid_t pid = holder->connection()->processIdentifier();
    auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (std::chrono::steady_clock::now() - start < 6s) {
                auto client = KWMetaInfoClient::connect();
                KWMetaInfoResult r = client->fetchMetainfo(data(mark), 31, nullptr);
                if (!r.answered || r.error || r.calls.size() != 34) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // At least one idle check (5 s after start) passed while connections lived.
    EXPECT_EQ(supervisor()->currentPid(), pid);
    EXPECT_FALSE(supervisor()->waitForExit(pid, 1500ms).has_value());
    auto closed = std::chrono::steady_clock::now();
    holder.reset();
    auto exit = supervisor()->waitForExit(pid, 8s);
    ASSERT_TRUE(exit.has_value());
    auto idle = std::chrono::steady_clock::now() - closed;
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->status, 0);
    // The next idle check ends it: within one 5 s period, plus what a loaded machine adds to
    // the timer and to process exit (a second missed check would mean 10 s).
    EXPECT_LE(idle, 6500ms);

    auto next = KWMetaInfoClient::connect();
    ASSERT_TRUE(next->fetchMetainfo(data(mark), 1, nullptr).answered);
    EXPECT_NE(next->connection()->processIdentifier(), pid);
}

int main(int argc, char** argv) {
    char inside[] = "/tmp/kwmeta-in-XXXXXX";
    char outside[] = "/tmp/kwmeta-out-XXXXXX";
    gDir = ::mkdtemp(inside);
    gOutside = ::mkdtemp(outside);
    // The service may read only the test's own folder (and what a process needs of /proc).
    ::setenv("KWXPC_SANDBOX_READ_ROOTS", (gDir + ":/proc").c_str(), 1);
    ServiceEnvironment::useLongReadDeadline();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::system(("rm -rf '" + gDir + "' '" + gOutside + "'").c_str());
    return rc;
}
