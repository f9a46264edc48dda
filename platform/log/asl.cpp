/*
 * Collects string keys in a message, formats log text and delivers the resulting record to one
 * destination. asl_log copies the message's record, fills in level and text, and passes it to
 * Write. Write appends it to the active capture or, failing that, renders a line for syslog or
 * standard error. gLock guards the capture buffer alone.
 */
#include "platform/log/asl.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

struct __asl_msg {
    kw::asl::Record record;
};

namespace kw::asl {
namespace {

std::mutex gLock;
// Null means no capture is active; an empty vector is an active one with no records yet.
std::vector<Record>* gCapture = nullptr;  // guarded by gLock

const char* LevelName(int level) {
    static const char* names[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};
    return level >= 0 && level <= 7 ? names[level] : "Unknown";
}

// Level 3 with Facility "net", message "lost", File "a.cpp" and Line "12" gives "Error [net]: lost
// (a.cpp:12)". A Line without a File is left out.
std::string Format(const Record& r) {
    std::string text = LevelName(r.level);
    if (const std::string* facility = r.get("Facility")) text += " [" + *facility + "]";
    text += ": " + r.message;
    const std::string* function = r.get("Function");
    const std::string* file = r.get("File");
    const std::string* line = r.get("Line");
    if (function || file) {
        text += " (";
        if (function) text += *function;
        if (file) {
            text += function ? " " : "";
            text += *file;
            if (line) text += ":" + *line;
        }
        text += ")";
    }
    return text;
}

void Write(const Record& r) {
    {
        // Test and append share one lock, so the capture cannot be deleted between them. The lock
        // is released before the slower sink output.
        std::lock_guard guard(gLock);
        if (gCapture) {
            gCapture->push_back(r);
            return;
        }
    }
    const std::string text = Format(r);
    if (DefaultSink() == Sink::Syslog) {
        // The level is clamped to 0..7 because higher bits would spill into the facility. Passing
        // the text through "%s" keeps its percent signs literal.
        syslog(LOG_USER | (r.level < 0 ? 0 : r.level > 7 ? 7 : r.level), "%s", text.c_str());
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

}  // namespace

const std::string* Record::get(const std::string& key) const {
    for (const auto& kv : keys)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

Sink DefaultSink() {
    // Runs once, on first use, so later changes to KW_LOG_SINK have no effect. An unrecognised
    // value falls through to the socket test.
    static const Sink sink = [] {
        if (const char* env = std::getenv("KW_LOG_SINK")) {
            if (std::strcmp(env, "stderr") == 0) return Sink::Stderr;
            if (std::strcmp(env, "syslog") == 0) return Sink::Syslog;
        }
        struct stat st;
        return stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode) ? Sink::Syslog : Sink::Stderr;
    }();
    return sink;
}

Capture::Capture() {
    std::lock_guard guard(gLock);
    // Two captures would share one buffer, and the first destructor would delete it under the
    // other.
    if (gCapture) {
        std::fprintf(stderr, "log: a capture is already active\n");
        std::abort();
    }
    gCapture = new std::vector<Record>();
}

Capture::~Capture() {
    std::lock_guard guard(gLock);
    delete gCapture;
    gCapture = nullptr;
}

std::vector<Record> Capture::records() const {
    std::lock_guard guard(gLock);
    return *gCapture;
}

void Capture::clear() {
    std::lock_guard guard(gLock);
    gCapture->clear();
}

}  // namespace kw::asl

aslmsg asl_new(std::uint32_t type) { return type == ASL_TYPE_MSG ? new __asl_msg() : nullptr; }

int asl_set(aslmsg msg, const char* key, const char* value) {
    if (!msg || !key || !value) return -1;
    for (auto& kv : msg->record.keys) {
        // Replacing in place keeps keys unique and in their original order.
        if (kv.first == key) {
            kv.second = value;
            return 0;
        }
    }
    msg->record.keys.emplace_back(key, value);
    return 0;
}

// The returned pointer belongs to the message and is good until that key is set again or the
// message is freed.
const char* asl_get(aslmsg msg, const char* key) {
    if (!msg || !key) return nullptr;
    const std::string* value = msg->record.get(key);
    return value ? value->c_str() : nullptr;
}

int asl_log(aslclient, aslmsg msg, int level, const char* format, ...) {
    if (!format) return -1;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    // The extra byte is for vsnprintf's terminator and is cut off below: "42" needs a buffer of 3.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));

    kw::asl::Record record = msg ? msg->record : kw::asl::Record{};
    record.level = level;
    record.message = std::move(text);
    kw::asl::Write(record);
    return 0;
}

void asl_free(aslmsg msg) { delete msg; }
