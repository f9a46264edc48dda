// Names and short texts of the status codes of the audio unit and graph calls.
#include "platform/audiotoolbox/OSStatusError.h"

#include <cctype>
#include <cstdio>

#include "platform/audiotoolbox/AUGraph.h"

namespace {

// Turns status codes into text. OSStatusErrorText searches a constant table from the top, then
// tries to read the code as four characters, and otherwise gives a fixed phrase;
// OSStatusErrorDescription wraps that result together with the decimal code. A new status code
// needs only a new row in the table to be named by both.
struct Entry {
    OSStatus code;
    const char* name;
    const char* text;
};

// The first row with a matching code wins, so each code should appear once.
constexpr Entry kEntries[] = {
    {noErr, "noErr", "no error"},
    {kAudio_ParamError, "kAudio_ParamError", "invalid parameter"},
    {kAudioUnitErr_InvalidProperty, "kAudioUnitErr_InvalidProperty", "the unit has no such property"},
    {kAudioUnitErr_InvalidParameter, "kAudioUnitErr_InvalidParameter", "the unit has no such parameter"},
    {kAudioUnitErr_InvalidElement, "kAudioUnitErr_InvalidElement", "the unit has no such bus"},
    {kAudioUnitErr_NoConnection, "kAudioUnitErr_NoConnection",
     "an input has neither a connection nor a render callback"},
    {kAudioUnitErr_FailedInitialization, "kAudioUnitErr_FailedInitialization", "the unit could not be initialized"},
    {kAudioUnitErr_TooManyFramesToProcess, "kAudioUnitErr_TooManyFramesToProcess",
     "more frames than the maximum frames per slice"},
    {kAudioUnitErr_FormatNotSupported, "kAudioUnitErr_FormatNotSupported", "the stream format is not supported"},
    {kAudioUnitErr_Uninitialized, "kAudioUnitErr_Uninitialized", "the unit is not initialized"},
    {kAudioUnitErr_InvalidScope, "kAudioUnitErr_InvalidScope", "the property does not exist in this scope"},
    {kAudioUnitErr_PropertyNotWritable, "kAudioUnitErr_PropertyNotWritable", "the property is read-only"},
    {kAudioUnitErr_CannotDoInCurrentContext, "kAudioUnitErr_CannotDoInCurrentContext",
     "the call cannot be made in the current state"},
    {kAudioUnitErr_InvalidPropertyValue, "kAudioUnitErr_InvalidPropertyValue", "invalid property value or size"},
    {kAudioUnitErr_Initialized, "kAudioUnitErr_Initialized", "the unit is initialized"},
    {kAUGraphErr_NodeNotFound, "kAUGraphErr_NodeNotFound", "the graph has no such node"},
    {kAUGraphErr_InvalidConnection, "kAUGraphErr_InvalidConnection", "the connection cannot be made"},
    {kAUGraphErr_InvalidAudioUnit, "kAUGraphErr_InvalidAudioUnit", "no audio unit for the node"},
};

}  // namespace

std::string OSStatusErrorText(OSStatus status) {
    for (const Entry& e : kEntries)
        if (e.code == status) return std::string(e.name) + ": " + e.text;
    // Going through unsigned gives plain byte values for negative codes too. For example
    // 0x77686F3F yields 'who?', while -1 is 0xFFFFFFFF and fails on its first byte.
    UInt32 code = UInt32(status);
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) {
        // isprint needs a value in the range of unsigned char; a plain char could be negative
        // here.
        unsigned char c = (code >> shift) & 0xFF;
        // A single unprintable byte rejects the whole code: 1 has a zero top byte and so gives
        // "unknown error".
        if (!std::isprint(c)) return "unknown error";
        chars += char(c);
    }
    return "'" + chars + "'";
}

std::string OSStatusErrorDescription(OSStatus status) {
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char code[16];
    std::snprintf(code, sizeof code, "%d", int(status));
    // The number is printed even when the text is not known, so status 1 still shows as Code=1
    // "unknown error".
    return std::string("Error Domain=NSOSStatusErrorDomain Code=") + code + " \"" + OSStatusErrorText(status) + "\"";
}
