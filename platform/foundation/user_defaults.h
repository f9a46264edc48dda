// The user's settings. Three layers, first match wins: values set by the program while it runs,
// the environment (a variable named like the key), and the user's file
// $XDG_CONFIG_HOME/kw/defaults (default ~/.config/kw/defaults; KW_DEFAULTS_FILE names another),
// which holds "key = value" lines, '#' starting a comment. The file is read again when it changes.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kw {

class UserDefaults final {
public:
    static UserDefaults& standardUserDefaults();

    std::optional<std::string> stringForKey(const std::string& key);
    // YES/true/on or a non-zero number are true; absent or anything else is false.
    bool boolForKey(const std::string& key);
    // The leading number of the value; 0 when absent or not a number.
    long long integerForKey(const std::string& key);
    double doubleForKey(const std::string& key);

    // For this process only: the file is left as it is.
    void setString(const std::string& key, const std::string& value);
    void setBool(const std::string& key, bool value);
    void removeObjectForKey(const std::string& key);

    // Where the user's file is looked for.
    static std::filesystem::path storePath();

private:
    std::optional<std::string> lookup(const std::string& key);
    void refreshFileLocked();

    std::mutex mutex_;
    std::map<std::string, std::string> set_;
    std::map<std::string, std::string> file_;
    std::filesystem::path filePath_;
    std::filesystem::file_time_type fileTime_{};
    bool fileSeen_ = false;
};

}  // namespace kw
