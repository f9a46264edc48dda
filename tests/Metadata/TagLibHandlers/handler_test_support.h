#pragma once
// Shared by the format-handler tests: fixture copies in a scratch folder, URLs, typed lookups in
// a metadata object, and what python3-mutagen reads from a file.

#include "Metadata/Core/AudioMetadata.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kw::test {

std::filesystem::path Fixture(const std::string& name);

/// A scratch folder removed with its contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    /// Copies a fixture into the folder under `as` (default: its own file name).
    std::filesystem::path copy(const std::string& fixture, const std::string& as = "");
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

CFURLRef CreateURL(const std::filesystem::path& path);  // caller releases

std::optional<std::string> Text(const Trellum::Audio::Metadata& m, CFStringRef key);
/// The number's value and storage type name ("SInt32", "SInt64", "Float32", "Float64").
std::optional<std::pair<double, std::string>> Number(const Trellum::Audio::Metadata& m, CFStringRef key);

/// Description and failure reason of an error record, joined by " | ".
std::string ErrorTexts(CFErrorRef error);

/// What mutagen reads: "title|artist|album|lyrics|pictures" (see the script in the .cpp), in
/// every format we write, MPEG-4 included.
std::string MutagenView(const std::filesystem::path& file);

}  // namespace kw::test
