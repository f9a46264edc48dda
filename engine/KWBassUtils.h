// Error names and texts of the audio library, and the small host-facing helpers of the engine:
// an error check that can alert, the default output device, channel-number rules, the user's
// password store, four-character-code text and the hardware model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The name of an audio library error code ("BASS_ERROR_MEM"), or "Error code: %u".
extern "C" std::string NSStringFromBassError(uint32_t code);
// The short text of an error code ("Memory"), or "%u code".
extern "C" std::string NSStringHumanReadebleFromBassError(uint32_t code);
// 5.0 while exactly Shift is held among the device-independent modifiers, else 1.0.
extern "C" double TUIViewAnimationSlowMotionMultiplier();

class KWBassUtils final {
public:
    KWBassUtils() = delete;

    // Where alerts go: the default writes "title: message" to the log. A host with a window
    // system installs a presenter that shows the alert modally and returns when dismissed.
    using AlertPresenter = std::function<void(const std::string& title, const std::string& message)>;
    static void setAlertPresenter(AlertPresenter presenter);  // empty restores the default
    // Tells the user through the presenter: `title` is the alert's message, `message` its
    // informative text. Returns once the presenter returns.
    static void presentAlert(const std::string& title, const std::string& message);
    // The current keyboard modifier flags (Shift is 0x20000); the default reports none.
    using ModifierFlagsProvider = std::function<uint64_t()>;
    static void setModifierFlagsProvider(ModifierFlagsProvider provider);  // empty restores the default
    static uint64_t currentModifierFlags();

    // YES when there is no error (code 0 means the library's last error); otherwise NO, after an
    // alert "<text> Error" titled "Error" when `alert`.
    static bool checkBASSErrorWithAlert(bool alert, int32_t forceError);
    static bool checkBASSErrorWithAlert(bool alert);
    // The name of the library's last error on this thread.
    static std::string bassError();
    // The system's default output device, 0 (with a log line) when it cannot be read.
    static uint32_t getDefaultDeviceID();
    static bool needsMultiChannelWithLeft(uint64_t left, uint64_t right);
    static uint64_t getMaxChannelWithLeft(uint64_t left, uint64_t right);

    // Generic passwords in the user's secret store (the desktop's Secret Service). Adding an
    // item that exists replaces its password. Failures are silent; a missing item reads as "".
    static void addKeychainServiceName(const std::string& service, const std::string& account,
                                       const std::string& password);
    static void removeKeychainServiceName(const std::string& service, const std::string& account);
    static std::optional<std::string> getKeychainPasswordForServiceName(const std::string& service,
                                                                        const std::string& account);

    // The code's bytes from the least to the most significant, up to a zero byte; none when
    // they are not valid UTF-8.
    static std::optional<std::string> osTypeToFourCharCode(uint32_t code);
    // Whether the hardware model names a laptop of the "macbook" family.
    static bool isMacbook();
    // The hardware model as the firmware names it; the file is replaceable for tests.
    static std::string hardwareModel();
    static void setHardwareModelPath(std::string path);  // empty restores the default
};
