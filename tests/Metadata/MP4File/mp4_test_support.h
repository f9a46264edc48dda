#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kw::test {

/// A clip generated for the MPEG-4 tests ($KW_FIXTURES/mp4/NAME, or $KW_FIXTURES/NAME for
/// the shared clips).
std::filesystem::path Mp4Fixture(const std::string& name);
std::filesystem::path SharedFixture(const std::string& name);

/// A private copy of a clip, removed with the object, so that writing tests never touch the originals.
class TempCopy {
public:
    explicit TempCopy(const std::filesystem::path& source);
    ~TempCopy();
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

/// The file's tags as mutagen reads them (see mp4dump.py).
nlohmann::json ReadWithMutagen(const std::filesystem::path& file);

}  // namespace kw::test
