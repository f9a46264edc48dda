/*
 * Answers settings by key from three layers: values set in this process, then environment
 * variables, then a file of key=value lines. The typed getters convert the text that lookup()
 * finds, and the setters change only the in-process layer and never write the file. One mutex
 * guards the set values and the cached file, which is read again when its path, existence or
 * modification time changes.
 */
#include "platform/foundation/user_defaults.h"

#include <cstdlib>
#include <fstream>
#include <strings.h>

namespace kw {

namespace {

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    static auto* defaults = new UserDefaults;  // never destroyed: read from every thread until exit
    return *defaults;
}

std::filesystem::path UserDefaults::storePath() {
    if (const char* file = std::getenv("KW_DEFAULTS_FILE"); file && *file) return file;
    // A relative XDG_CONFIG_HOME is ignored and the home folder is used instead.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::filesystem::path(config) / "kw" / "defaults";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config" / "kw" / "defaults";
}

// The caller must hold mutex_, as lookup() does.
void UserDefaults::refreshFileLocked() {
    std::filesystem::path path = storePath();
    std::error_code error;
    // The error_code form reports a missing file without throwing; such a file simply counts as
    // empty.
    auto time = std::filesystem::last_write_time(path, error);
    bool exists = !error;
    if (path == filePath_ && exists == fileSeen_ && (!exists || time == fileTime_)) return;
    filePath_ = path;
    fileSeen_ = exists;
    fileTime_ = exists ? time : std::filesystem::file_time_type{};
    // Cleared before the existence check, so settings of a deleted file disappear.
    file_.clear();
    if (!exists) return;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits: "a = b=c" sets "a" to "b=c". A key that occurs twice keeps
        // its last value.
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;  // not a setting; the rest of the file still counts
        std::string key = trim(line.substr(0, equals));
        if (!key.empty()) file_[key] = trim(line.substr(equals + 1));
    }
}

std::optional<std::string> UserDefaults::lookup(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = set_.find(key); it != set_.end()) return it->second;
    // A variable that is set but empty still counts as found and hides the file's value.
    if (const char* value = std::getenv(key.c_str())) return std::string(value);
    refreshFileLocked();
    if (auto it = file_.find(key); it != file_.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) { return lookup(key); }

bool UserDefaults::boolForKey(const std::string& key) {
    auto value = lookup(key);
    if (!value || value->empty()) return false;
    const char* text = value->c_str();
    if (!strcasecmp(text, "yes") || !strcasecmp(text, "true") || !strcasecmp(text, "on")) return true;
    char* end = nullptr;
    double number = std::strtod(text, &end);
    // Text that is not a number leaves end at the start and gives false; "0" is false, "0.5" is
    // true.
    return end != text && number != 0;
}

long long UserDefaults::integerForKey(const std::string& key) {
    auto value = lookup(key);
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

double UserDefaults::doubleForKey(const std::string& key) {
    auto value = lookup(key);
    return value ? std::strtod(value->c_str(), nullptr) : 0.0;
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    set_[key] = value;
}

void UserDefaults::setBool(const std::string& key, bool value) { setString(key, value ? "YES" : "NO"); }

void UserDefaults::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Uncovers the value from the environment or the file, if there is one, so the key may still
    // be found afterwards.
    set_.erase(key);
}

}  // namespace kw
