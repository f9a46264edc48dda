/*
 * Lets the handler tests work on disposable copies of the fixtures and compare Core Foundation
 * values as ordinary C++ ones. A test copies a fixture into a ScratchDir, turns the path into a
 * URL for a handler, and then checks the resulting object through Text and Number, where an absent
 * value becomes nullopt. MutagenView reads the same file in a separate Python process, so a
 * mistake shared by writer and reader does not go unnoticed.
 */
#include "handler_test_support.h"

#include "Utils/CFWrapper.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace kw::test {

fs::path Fixture(const std::string& name) {
    const char* dir = std::getenv("KW_FIXTURES");
    return fs::path(dir ? dir : "fixtures") / name;
}

ScratchDir::ScratchDir() {
    // The counter separates folders within a process and the process id separates processes, as in
    // "kw-handlers-4711-0" and then "kw-handlers-4711-1".
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("kw-handlers-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path ScratchDir::copy(const std::string& fixture, const std::string& as) {
    // Without a new name "tags/id3v1.tta" is stored as "id3v1.tta". Giving another name is how
    // tests put one format's bytes under another's extension.
    const fs::path to = dir_ / (as.empty() ? fs::path(fixture).filename().string() : as);
    fs::copy_file(Fixture(fixture), to, fs::copy_options::overwrite_existing);
    return to;
}

CFURLRef CreateURL(const fs::path& path) {
    const std::string s = path.string();
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                                   static_cast<CFIndex>(s.size()), false);
}

std::optional<std::string> Text(const Trellum::Audio::Metadata& m, CFStringRef key) {
    CFStringRef s = m.GetStringValue(key);
    if (!s) return std::nullopt;
    return kw::cf::ToUTF8(s);
}

std::optional<std::pair<double, std::string>> Number(const Trellum::Audio::Metadata& m, CFStringRef key) {
    CFNumberRef n = m.GetNumberValue(key);
    if (!n) return std::nullopt;
    double value = 0;
    // A double holds integers exactly up to 2^53, far above the frame counts used here.
    CFNumberGetValue(n, kCFNumberDoubleType, &value);
    switch (CFNumberGetType(n)) {
    case kCFNumberSInt32Type: return std::make_pair(value, std::string("SInt32"));
    case kCFNumberSInt64Type: return std::make_pair(value, std::string("SInt64"));
    case kCFNumberFloat32Type: return std::make_pair(value, std::string("Float32"));
    case kCFNumberFloat64Type: return std::make_pair(value, std::string("Float64"));
    default: return std::make_pair(value, std::string("other"));
    }
}

std::string ErrorTexts(CFErrorRef error) {
    if (!error) return "(no error)";
    Trellum::CFWrapper<CFStringRef> d(CFErrorCopyDescription(error));
    Trellum::CFWrapper<CFStringRef> r(CFErrorCopyFailureReason(error));
    return kw::cf::ToUTF8(d) + " | " + kw::cf::ToUTF8(r);
}

std::string MutagenView(const fs::path& file) {
    // Each tag family keeps its own names; pictures are counted wherever the format keeps them.
    static const char script[] = R"PY(
import sys, mutagen
f = mutagen.File(sys.argv[1])
t = f.tags
def get(*names):
    if t is None:
        return ""
    for n in names:
        try:
            v = t.getall(n) if hasattr(t, "getall") else None
        except Exception:
            v = None
        if v:
            text = v[0].text
            return str(text[0] if isinstance(text, list) else text)
        if not hasattr(t, "getall"):
            for k in list(t.keys()):
                if k.lower() == n.lower():
                    x = t[k]
                    return str(x[0] if isinstance(x, list) else x)
    return ""
pics = 0
if hasattr(f, "pictures"):
    pics += len(f.pictures)
if t is not None and hasattr(t, "getall"):
    pics += len(t.getall("APIC"))
elif t is not None:
    for k in t.keys():
        if k.lower() == "metadata_block_picture":
            pics += len(t[k])
        elif k.lower() in ("cover art (front)", "cover art (back)"):
            pics += 1
        elif k == "covr":
            pics += len(t[k])
print("|".join([get("TIT2", "title", "\xa9nam"), get("TPE1", "artist", "\xa9ART"), get("TALB", "album", "\xa9alb"),
                get("USLT", "lyrics", "\xa9lyr"), str(pics)]))
)PY";
    // The shell receives the script in single quotes, so the Python text must not contain any. It
    // is a raw literal, so escapes such as \xa9 reach Python untouched.
    const std::string cmd = "/usr/bin/python3 -c '" + std::string(script) + "' '" + file.string() + "' 2>&1";
    std::string out;
    // If the pipe cannot be opened the result is an empty string, which matches no expected view.
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace kw::test
