/*
 * Turns audio library error codes into names and texts, passes alerts and modifier-key queries to
 * hooks the host installs, and answers small questions about channels, character codes and the
 * machine. Error lookups share one table. The error check takes the caller's code or else the
 * library's last one, builds the text and sends it to the alert hook, or to the log when no hook
 * is set. The hooks and the model file path are globals behind one mutex, which is released before
 * a hook is called or the file is read.
 */
#include "engine/KWBassUtils.h"

#include "platform/audio/audiolib.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/foundation/log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <mutex>
#include <string_view>

namespace {

struct ErrorEntry {
    uint32_t code;
    const char* name;
    const char* text;  // null: the generic "%u code"
};

// The codes have gaps: one that is not listed, such as 10, is reported by its number. Code 46 has
// a name but no text, so it reads as "BASS_ERROR_BUSY" in one form and "46 code" in the other. The
// last entry is -1 seen as unsigned, which is how the casts below deliver it.
constexpr std::array kErrors{
    ErrorEntry{0, "BASS_OK", "No Error"},
    ErrorEntry{1, "BASS_ERROR_MEM", "Memory"},
    ErrorEntry{2, "BASS_ERROR_FILEOPEN", "File Open"},
    ErrorEntry{3, "BASS_ERROR_DRIVER", "Driver"},
    ErrorEntry{4, "BASS_ERROR_BUFLOST", "Buffer Lost"},
    ErrorEntry{5, "BASS_ERROR_HANDLE", "Handle"},
    ErrorEntry{6, "BASS_ERROR_FORMAT", "Format"},
    ErrorEntry{7, "BASS_ERROR_POSITION", "Position"},
    ErrorEntry{8, "BASS_ERROR_INIT", "Iinitialization"},
    ErrorEntry{9, "BASS_ERROR_START", "Start"},
    ErrorEntry{14, "BASS_ERROR_ALREADY", "Already"},
    ErrorEntry{18, "BASS_ERROR_NOCHAN", "No Channel"},
    ErrorEntry{19, "BASS_ERROR_ILLTYPE", "Illegal Type"},
    ErrorEntry{20, "BASS_ERROR_ILLPARAM", "Illegal Parameters"},
    ErrorEntry{21, "BASS_ERROR_NO3D", "No 3D"},
    ErrorEntry{22, "BASS_ERROR_NOEAX", "No EAX"},
    ErrorEntry{23, "BASS_ERROR_DEVICE", "Device"},
    ErrorEntry{24, "BASS_ERROR_NOPLAY", "No Play"},
    ErrorEntry{25, "BASS_ERROR_FREQ", "Frequency"},
    ErrorEntry{27, "BASS_ERROR_NOTFILE", "Not File"},
    ErrorEntry{29, "BASS_ERROR_NOHW", "No Hardware"},
    ErrorEntry{31, "BASS_ERROR_EMPTY", "Empty"},
    ErrorEntry{32, "BASS_ERROR_NONET", "No Network"},
    ErrorEntry{33, "BASS_ERROR_CREATE", "Create"},
    ErrorEntry{34, "BASS_ERROR_NOFX", "No Effects"},
    ErrorEntry{37, "BASS_ERROR_NOTAVAIL", "Not Available"},
    ErrorEntry{38, "BASS_ERROR_DECODE", "Decode"},
    ErrorEntry{39, "BASS_ERROR_DX", "DirectX"},
    ErrorEntry{40, "BASS_ERROR_TIMEOUT", "Timeout"},
    ErrorEntry{41, "BASS_ERROR_FILEFORM", "File Format"},
    ErrorEntry{42, "BASS_ERROR_SPEAKER", "Speaker"},
    ErrorEntry{43, "BASS_ERROR_VERSION", "Version"},
    ErrorEntry{44, "BASS_ERROR_CODEC", "Codec"},
    ErrorEntry{45, "BASS_ERROR_ENDED", "Codec"},
    ErrorEntry{46, "BASS_ERROR_BUSY", nullptr},
    ErrorEntry{0xFFFFFFFFu, "BASS_ERROR_UNKNOWN", "Unknown"},
};

// A linear search, because the gaps keep a code from serving as an index. The result points into
// static storage and stays valid; null means the code is not listed.
const ErrorEntry* findError(uint32_t code) {
    auto it = std::find_if(kErrors.begin(), kErrors.end(), [&](const ErrorEntry& e) { return e.code == code; });
    return it == kErrors.end() ? nullptr : &*it;
}

// Guards the three variables below. It is not recursive, so a hook that installs another hook
// would deadlock if it were called with this held.
std::mutex g_hooksMutex;
KWBassUtils::AlertPresenter g_alertPresenter;
KWBassUtils::ModifierFlagsProvider g_modifierFlags;
std::string g_hardwareModelPath;

constexpr uint64_t kDeviceIndependentModifiersMask = 0xFFFF0000;
constexpr uint64_t kShiftKeyMask = 0x20000;
constexpr const char* kDefaultHardwareModelPath = "/sys/class/dmi/id/product_name";

// Walks the text one sequence at a time, decoding each code point to check its range. An empty
// text is valid.
bool isValidUtf8(std::string_view s) {
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // Continuation bytes announced by the lead byte: 0x41 gives 0, 0xC3 gives 1, 0xE2 gives 2,
        // 0xF0 gives 3. The value 4 marks a byte that cannot lead, such as a stray 0x80 or 0xF8.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        // The last byte of the sequence, at i + extra, must lie inside the text: a lone 0xC3 gives
        // 0 + 1 >= 1 and fails. For a single byte the added 1 keeps the test from firing.
        if (extra == 4 || i + extra >= s.size() + (extra == 0)) return false;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
        // bytes. 0xC3 0xA9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, values beyond Unicode and surrogates. 0xC0 0x80 decodes to 0,
        // below the two-byte minimum of 0x80.
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" std::string NSStringFromBassError(uint32_t code) {
    if (const ErrorEntry* e = findError(code)) return e->name;
    return "Error code: " + std::to_string(code);
}

extern "C" std::string NSStringHumanReadebleFromBassError(uint32_t code) {
    const ErrorEntry* e = findError(code);
    if (e && e->text) return e->text;
    return std::to_string(code) + " code";
}

extern "C" double TUIViewAnimationSlowMotionMultiplier() {
    // The low 16 bits are masked off before the comparison, so 0x20002 still counts as Shift,
    // while 0x30000 carries a second modifier and gives 1.0.
    return (KWBassUtils::currentModifierFlags() & kDeviceIndependentModifiersMask) == kShiftKeyMask ? 5.0 : 1.0;
}

void KWBassUtils::setAlertPresenter(AlertPresenter presenter) {
    std::lock_guard lock(g_hooksMutex);
    g_alertPresenter = std::move(presenter);
}

void KWBassUtils::presentAlert(const std::string& title, const std::string& message) {
    // Copied under the lock and called after it: a modal presenter may block for long, and
    // meanwhile other threads can still use the hooks.
    AlertPresenter presenter;
    {
        std::lock_guard lock(g_hooksMutex);
        presenter = g_alertPresenter;
    }
    if (presenter)
        presenter(title, message);
    else
        kw::logLine(title + ": " + message);
}

void KWBassUtils::setModifierFlagsProvider(ModifierFlagsProvider provider) {
    std::lock_guard lock(g_hooksMutex);
    g_modifierFlags = std::move(provider);
}

uint64_t KWBassUtils::currentModifierFlags() {
    ModifierFlagsProvider provider;
    {
        std::lock_guard lock(g_hooksMutex);
        provider = g_modifierFlags;
    }
    return provider ? provider() : 0;
}

bool KWBassUtils::checkBASSErrorWithAlert(bool alert, int32_t forceError) {
    uint32_t code = static_cast<uint32_t>(forceError);
    // A forced code other than 0 wins and the library is not asked. With 0, the library's last
    // error on the calling thread decides, so the check must run on the thread that made the
    // failing call, before another library call replaces the code.
    if (code == 0) {
        code = static_cast<uint32_t>(BASS_ErrorGetCode());
        if (code == 0) return true;
    }
    if (!alert) return false;
    KWBassUtils::presentAlert("Error", NSStringHumanReadebleFromBassError(code) + " Error");
    return false;
}

bool KWBassUtils::checkBASSErrorWithAlert(bool alert) { return checkBASSErrorWithAlert(alert, 0); }

std::string KWBassUtils::bassError() { return NSStringFromBassError(static_cast<uint32_t>(BASS_ErrorGetCode())); }

uint32_t KWBassUtils::getDefaultDeviceID() {
    AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    AudioDeviceID device = 0;
    UInt32 size = sizeof(device);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr) {
        kw::logLine("Error occured in default audio device getter");
        return 0;
    }
    return device;
}

bool KWBassUtils::needsMultiChannelWithLeft(uint64_t left, uint64_t right) {
    if (left == right) return false;
    if (left == right + 1 && left % 2 == 0) return false;
    return true;
}

// Rounds the higher channel up to an even number: 1 and 3 give 4, 2 and 4 stay at 4.
uint64_t KWBassUtils::getMaxChannelWithLeft(uint64_t left, uint64_t right) {
    uint64_t m = std::max(left, right);
    return m % 2 ? m + 1 : m;
}

std::optional<std::string> KWBassUtils::osTypeToFourCharCode(uint32_t code) {
    std::string text;
    // The lowest byte comes first: 0x64636261 reads "abcd", and 0x00006261 stops at the zero byte
    // as "ab". Code 0 gives an empty text, not nullopt.
    for (int shift = 0; shift < 32; shift += 8) {
        char c = static_cast<char>((code >> shift) & 0xFF);
        if (c == 0) break;
        text.push_back(c);
    }
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

std::string KWBassUtils::hardwareModel() {
    std::string path;
    {
        std::lock_guard lock(g_hooksMutex);
        path = g_hardwareModelPath.empty() ? kDefaultHardwareModelPath : g_hardwareModelPath;
    }
    std::ifstream in(path);
    std::string model;
    // Only the first line counts. A file that cannot be opened leaves the model empty, like a
    // blank line, and both take the fallback below.
    if (in) std::getline(in, model);
    // An empty answer stands for a machine that does not name itself.
    return model.empty() ? "Just an Apple Computer" : model;
}

void KWBassUtils::setHardwareModelPath(std::string path) {
    std::lock_guard lock(g_hooksMutex);
    g_hardwareModelPath = std::move(path);
}

bool KWBassUtils::isMacbook() {
    std::string model = hardwareModel();
    // Lowercased so that the search ignores case. The fallback name does not contain "macbook", so
    // an unknown machine answers false.
    std::transform(model.begin(), model.end(), model.begin(), [](unsigned char c) { return std::tolower(c); });
    return model.find("macbook") != std::string::npos;
}
