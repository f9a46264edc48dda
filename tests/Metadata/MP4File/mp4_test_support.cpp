/*
 * Gives the MPEG-4 tests their clips, private copies to write to, and an outside reading of the
 * result. Clip paths come from the environment, a TempCopy keeps one clip in a directory of its
 * own, and ReadWithMutagen runs a Python script and parses the JSON it prints. A missing variable
 * or a failed step throws.
 */
#include "tests/Metadata/MP4File/mp4_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kw::test {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) throw std::runtime_error(std::string(name) + " is not set");
    return v;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and opens them again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::filesystem::path Mp4Fixture(const std::string& name) {
    return std::filesystem::path(Env("KW_FIXTURES")) / "mp4" / name;
}
std::filesystem::path SharedFixture(const std::string& name) {
    return std::filesystem::path(Env("KW_FIXTURES")) / name;
}

TempCopy::TempCopy(const std::filesystem::path& source) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-mp4-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the buffer must be writable and holds the real name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    path_ = dir_ / source.filename();
    std::filesystem::copy_file(source, path_);
}

TempCopy::~TempCopy() {
    // The overload with an error code does not report failures by throwing, which a destructor
    // must not do.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

nlohmann::json ReadWithMutagen(const std::filesystem::path& file) {
    // Debian's Python modules load under the system interpreter, whatever python3 is first on PATH.
    std::string script = Env("KW_SOURCE_DIR") + "/tests/Metadata/MP4File/mp4dump.py";
    std::string command = "/usr/bin/python3 " + Quote(script) + " " + Quote(file.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The output is read to its end first; a child blocked on a full pipe would keep pclose
    // waiting.
    if (pclose(pipe) != 0) throw std::runtime_error("mutagen failed on " + file.string() + ": " + output);
    return nlohmann::json::parse(output);
}

}  // namespace kw::test
