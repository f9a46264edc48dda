#pragma once
// The system log: records with a level, a message and string keys, written to syslog
// (where a syslog socket exists) or standard error, or captured in memory for tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct __asl_msg;
using aslmsg = __asl_msg*;
struct __asl_client;
using aslclient = __asl_client*;

enum : int {
    ASL_LEVEL_EMERG = 0,
    ASL_LEVEL_ALERT = 1,
    ASL_LEVEL_CRIT = 2,
    ASL_LEVEL_ERR = 3,
    ASL_LEVEL_WARNING = 4,
    ASL_LEVEL_NOTICE = 5,
    ASL_LEVEL_INFO = 6,
    ASL_LEVEL_DEBUG = 7,
};
enum : std::uint32_t { ASL_TYPE_MSG = 0 };

// Well-known keys.
#define ASL_KEY_MSG "Message"
#define ASL_KEY_LEVEL "Level"
#define ASL_KEY_FACILITY "Facility"

aslmsg asl_new(std::uint32_t type);
// Sets (or replaces) a key; 0 on success.
int asl_set(aslmsg msg, const char* key, const char* value);
const char* asl_get(aslmsg msg, const char* key);
// Sends the record with the level and the formatted text as its message. A null client
// is the process's default one. 0 on success.
int asl_log(aslclient client, aslmsg msg, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
void asl_free(aslmsg msg);

namespace kw::asl {

struct Record {
    int level = 0;
    std::string message;
    std::vector<std::pair<std::string, std::string>> keys;  // in the order they were set

    // The value of a key, or null when the record has none.
    const std::string* get(const std::string& key) const;
};

enum class Sink { Syslog, Stderr };
// The sink of records outside a capture: KW_LOG_SINK=syslog|stderr, else syslog when the
// machine has a syslog socket, else standard error.
Sink DefaultSink();

// While a capture exists, records go to it instead of the sink (one capture at a time).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    void clear();
};

}  // namespace kw::asl
