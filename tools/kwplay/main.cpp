// kwplay: plays music with the engine. Its arguments are files, spans of files and http or https
// URLs, played in order; the options are in one table below. In a pipe (or with --reports) every
// report the engine sends is printed as one line "report NAME key=value ..." on standard output;
// on a terminal, one line per track. Exit codes: 0 when the last track finished (or playing was
// stopped), 1 when a track could not be played (the others still are), 2 for bad usage.
#include "engine/KWBass.h"
#include "platform/audio/audiolib.h"
#include "tools/kwplay/overview.h"
#include "tools/kwplay/play.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <strings.h>

#ifndef KWPLAY_VERSION
#define KWPLAY_VERSION "1.0"
#endif

namespace {

using kw::play::Settings;

// A number of the whole argument, finite; none otherwise.
std::optional<double> number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    // Each test refuses a different input: end == text an empty or non-numeric one, *end a
    // trailing rest as in "12x", ERANGE a value such as 1e999, and isfinite the words "inf" and
    // "nan", which strtod accepts.
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

// "START:LENGTH" in seconds, each from 0 to 1e7 (as --start; no file is that long, and the engine takes them as
// 32-bit floats).
std::optional<std::pair<double, double>> span(const char* text) {
    // Splits at the first colon, so "1:2:3" leaves "2:3" as the length, which number() refuses. An
    // empty side, as in ":5", is refused the same way.
    const char* colon = std::strchr(text, ':');
    if (!colon) return std::nullopt;
    const auto start = number(std::string(text, colon).c_str());
    const auto length = number(colon + 1);
    auto inRange = [](const std::optional<double>& seconds) { return seconds && *seconds >= 0 && *seconds <= 1e7; };
    if (!inRange(start) || !inRange(length)) return std::nullopt;
    return std::make_pair(*start, *length);
}

// A track argument: an http or https URL, else a path (relative to the working folder).
std::optional<std::string> addTrack(Settings& settings, const std::string& argument, double start = 0,
                                    double length = 0, bool isSpan = false) {
    kw::play::Track track;
    track.argument = argument;
    // The text "://" anywhere in the argument decides that it is a URL; a scheme other than the
    // two allowed ones is then an error and is not tried as a path.
    if (argument.find("://") != std::string::npos) {
        track.url = kw::URL::URLWithString(argument);
        if (!track.url || (track.url->scheme() != "http" && track.url->scheme() != "https"))
            return "not an http or https URL: " + argument;
        if (isSpan) return "--span takes a file, not a URL: " + argument;
    } else {
        track.url = kw::URL::fileURLWithPath(argument);
        if (!track.url) return "an empty file name";
    }
    track.start = float(start);
    track.length = float(length);
    track.span = isSpan;
    // Reached only after every check, so a refused argument leaves the track list as it was.
    // Appending here is what makes the playing order the order of the command line.
    settings.tracks.push_back(std::move(track));
    return std::nullopt;
}

// "PREAMP:G1,...,G10" in dB.
std::optional<std::string> equaliser(Settings& settings, const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return "--eq takes PREAMP:G1,...,G10";
    const auto preamp = number(std::string(text, colon).c_str());
    if (!preamp) return "--eq: the preamp is not a number";
    if (std::fabs(*preamp) > kw::play::kMaxEqGain) return "--eq: a preamp beyond \u00b160 dB";
    std::vector<double> gains;
    // The loop ends after the item that has no comma behind it, not at the end of the text. For
    // "0:1,2," the last item is therefore the empty string, which number() refuses, so a trailing
    // comma is an error rather than being ignored.
    for (const char* at = colon + 1;;) {
        const char* comma = std::strchr(at, ',');
        const std::string item = comma ? std::string(at, comma) : std::string(at);
        const auto gain = number(item.c_str());
        if (!gain) return "--eq: not a gain: \"" + item + "\"";
        if (std::fabs(*gain) > kw::play::kMaxEqGain) return "--eq: a gain of " + item + " dB is beyond \u00b160 dB";
        gains.push_back(*gain);
        if (!comma) break;
        at = comma + 1;
    }
    // The count is checked once the whole list is read, so the message can say how many gains were
    // given. The settings are written only below this point: a bad list changes neither the preamp
    // nor the gains.
    if (gains.size() != 10) return "--eq takes ten gains, one per band (" + std::to_string(gains.size()) + " given)";
    settings.eqPreamp = float(*preamp);
    settings.eqGains = std::move(gains);
    return std::nullopt;
}

// Takes a mode by its word, in upper or lower case, or by its digit: "Mono" and "1" both give
// kChannelsDoubleMono. The error text mentions only the words.
std::optional<std::string> channels(Settings& settings, const char* text) {
    static const std::pair<const char*, int64_t> kModes[] = {
        {"normal", kw::play::kChannelsNormal},       {"0", kw::play::kChannelsNormal},
        {"mono", kw::play::kChannelsDoubleMono},     {"1", kw::play::kChannelsDoubleMono},
        {"crossfeed", kw::play::kChannelsCrossfeed}, {"2", kw::play::kChannelsCrossfeed},
    };
    for (const auto& [name, mode] : kModes)
        if (strcasecmp(text, name) == 0) {
            settings.channels = mode;
            return std::nullopt;
        }
    return "--channels takes normal, mono or crossfeed";
}

// What an option does with its arguments: none, or the error that makes it a usage error.
using Apply = std::function<std::optional<std::string>(Settings&, char** args)>;
// An option that runs on its own instead of playing (exit code).
using Command = std::function<int(char** args)>;

// The options: each a name, its arguments as shown in the usage, and what it does with exactly
// that many arguments.
struct Option {
    // Compared with the whole argument, so it includes the two dashes; main() accepts neither
    // abbreviations nor "--name=value".
    const char* name;
    // Only text for the usage and the "needs" message; it is not parsed. An empty string, not
    // null, stands for no arguments, because printUsage() reads its first character.
    const char* arguments;
    // How many argv elements follow the name. It must agree with the highest index that the
    // option's function reads, since main() checks the bounds with this number alone.
    int count;
    const char* help;
    // Each entry sets exactly one of apply and command. main() tests command first and otherwise
    // calls apply without a check, so an entry with neither would throw std::bad_function_call.
    Apply apply;      // a playing option
    Command command;  // or a command run on its own
};

// Declared ahead of the table because the --help entry calls it, while its definition walks the
// table.
void printUsage(FILE* out);

// Seconds up to `most` (and down to -`most` when negative values are allowed).
std::optional<std::string> seconds(const char* option, const char* text, double& out, bool negativeAllowed,
                                   double most) {
    // Writes `out` only when the value is accepted, and returns the error text otherwise. The
    // bounds themselves are allowed: with `most` at 10, both 10 and 0 pass, and -10 passes only
    // with negativeAllowed.
    const auto value = number(text);
    if (!value || (!negativeAllowed && *value < 0) || std::fabs(*value) > most) {
        char range[64];
        // The format without negative values uses only the first `most`; printf ignores the
        // surplus argument.
        std::snprintf(range, sizeof range, negativeAllowed ? "seconds from -%g to %g" : "seconds from 0 to %g", most,
                      most);
        return std::string(option) + " takes " + range + ", not \"" + text + "\"";
    }
    out = *value;
    return std::nullopt;
}

// Drives both the parsing in main() and the listing in printUsage(), in this order, so a new
// option needs only an entry here. Options are applied as they are met, so for one that stores a
// single value the last use wins.
const Option kOptions[] = {
    {"--device", "NAME", 1, "play on the output device of that name (as --list-devices prints it)",
     [](Settings& s, char** a) -> std::optional<std::string> {
         s.device = a[0];
         return std::nullopt;
     }},
    {"--crossfade", "SECONDS", 1, "overlap each track's end with the next track's start; negative: a silent gap",
     [](Settings& s, char** a) {
         // Parsed into a local first, so that a refused value does not touch the settings.
         double value = 0;
         auto error = seconds("--crossfade", a[0], value, true, kw::play::kMaxCrossfade);
         if (!error) s.crossfade = value;
         return error;
     }},
    {"--gap", "SECONDS", 1, "a silent gap between tracks (the same as --crossfade -SECONDS)",
     [](Settings& s, char** a) {
         double value = 0;
         auto error = seconds("--gap", a[0], value, false, kw::play::kMaxCrossfade);
         // A gap is stored as a negative crossfade: "--gap 2" gives -2. Both options write the
         // same field, so the later one on the command line replaces the earlier.
         if (!error) s.crossfade = -value;
         return error;
     }},
    {"--autopause", "", 0, "pause at the end of each track; space goes on (needs a terminal)",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.autopause = true;
         return std::nullopt;
     }},
    {"--volume", "PERCENT", 1, "volume from 0 to 200, 100 by default; above 100 amplifies",
     [](Settings& s, char** a) -> std::optional<std::string> {
         const auto value = number(a[0]);
         if (!value || *value < 0 || *value > kw::play::kMaxVolume) return "--volume takes a percentage from 0 to 200";
         s.volume = float(*value);
         return std::nullopt;
     }},
    {"--mute", "", 0, "start muted (m un-mutes)",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.mute = true;
         return std::nullopt;
     }},
    {"--pan", "PERCENT", 1, "balance from -100 (left) to 100 (right)",
     [](Settings& s, char** a) -> std::optional<std::string> {
         const auto value = number(a[0]);
         if (!value || *value < -100 || *value > 100) return "--pan takes a value from -100 to 100";
         s.pan = float(*value);
         return std::nullopt;
     }},
    {"--channels", "MODE", 1, "normal, mono (stereo as double mono) or crossfeed (lets --crossfeed run)",
     [](Settings& s, char** a) { return channels(s, a[0]); }},
    {"--crossfeed", "LEVEL", 1, "headphone crossfeed, level 1, 2 or 3 (sets --channels crossfeed)",
     [](Settings& s, char** a) -> std::optional<std::string> {
         // Compared as a number, so "2.0" is accepted like "2", while 1.5 is refused. The
         // conversion below is therefore exact.
         const auto value = number(a[0]);
         if (!value || (*value != 1 && *value != 2 && *value != 3)) return "--crossfeed takes 1, 2 or 3";
         s.crossfeed = uint64_t(*value);
         return std::nullopt;
     }},
    {"--eq", "PREAMP:G1,...,G10", 1,
     "graphic equaliser: preamp and ten band gains, -60 to 60 dB each (e toggles it);\n"
     "      bands at 32, 64, 128, 256, 512 Hz, 1, 2, 4, 8 and 16 kHz",
     [](Settings& s, char** a) { return equaliser(s, a[0]); }},
    {"--follow-rate", "", 0, "set the device to each track's sample rate",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.followRate = true;
         return std::nullopt;
     }},
    {"--start", "SECONDS", 1, "begin the first track that far in",
     [](Settings& s, char** a) { return seconds("--start", a[0], s.start, false, 1e7); }},
    {"--span", "START:LENGTH FILE", 2,
     "play that span of the file as one track (seconds, 0 to 1e7; LENGTH 0: to the end); it ends at its end: "
     "the next track follows at once, and after the last one kwplay stops",
     [](Settings& s, char** a) -> std::optional<std::string> {
         // The span is checked before the file, so with both wrong the error is about the span.
         // The track is added at once, which keeps spans and plain files in the order they were
         // given.
         const auto value = span(a[0]);
         if (!value) return "--span takes START:LENGTH in seconds from 0 to 1e7, not \"" + std::string(a[0]) + "\"";
         return addTrack(s, a[1], value->first, value->second, true);
     }},
    {"--quiet", "", 0, "no status line (the keys still work)",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.quiet = true;
         return std::nullopt;
     }},
    {"--reports", "", 0, "print the engine's reports as \"report NAME key=value ...\" lines, as in a pipe",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.reports = true;
         return std::nullopt;
     }},
    {"--list-devices", "", 0, "print the output devices' names, one a line", nullptr,
     [](char**) { return kw::play::listDevices(); }},
    {"--overview", "FILE", 1, "print the file's waveform overview as a row of level bars", nullptr,
     [](char** args) { return kw::play::printOverview(args[0]); }},
    {"--overview-png", "FILE OUT.png", 2, "draw the file's waveform overview into a PNG picture", nullptr,
     [](char** args) { return kw::play::writeOverviewPng(args[0], args[1]); }},
    {"--help", "", 0, "print this (also -h)", nullptr,
     [](char**) {
         printUsage(stdout);
         return 0;
     }},
    {"--version", "", 0, "print kwplay's version and the audio library's", nullptr,
     [](char**) {
         const DWORD library = BASS_GetVersion();
         std::printf("kwplay %s (audio library %u.%u)\n", KWPLAY_VERSION, unsigned(library >> 16),
                     unsigned(library & 0xFFFF));
         return 0;
     }},
};

void printUsage(FILE* out) {
    std::fprintf(out, "usage: kwplay [OPTION...] FILE|URL|--span START:LENGTH FILE ...\n");
    std::fprintf(out,
                 "       kwplay --list-devices | --overview FILE | --overview-png FILE OUT.png | --help | --version\n");
    for (const Option& option : kOptions)
        std::fprintf(out, "  %s%s%s\n      %s\n", option.name, *option.arguments ? " " : "", option.arguments,
                     option.help);
    std::fprintf(out,
                 "Tracks play in order; http and https URLs are network files or radio streams.\n"
                 "On a terminal one line tells each track (title and artist from the metadata service),\n"
                 "and a status line what is playing; in a pipe, or with --reports, the engine's reports.\n"
                 "Keys: space pauses and resumes, q quits, > and < next and previous track,\n"
                 "left and right arrows seek 5 s, up and down arrows 60 s, + and - change the volume\n"
                 "(0 to 200), m mutes, e switches the equaliser on and off.\n"
                 "Exit code: 0 after the last track, 1 when a track could not be played, 2 for bad usage.\n");
}

// Bad usage: the reason and where to read more; without a reason, the whole usage.
int usage(const std::string& error = "") {
    // Goes to standard error in both forms, unlike --help, which prints to standard output. The
    // result is always the exit code 2, so callers can return this call directly.
    if (error.empty()) {
        printUsage(stderr);
    } else {
        std::fprintf(stderr, "kwplay: %s\n", error.c_str());
        std::fprintf(stderr, "usage: kwplay [OPTION...] FILE|URL ... (kwplay --help lists the options)\n");
    }
    return 2;
}

}  // namespace

// Reads the arguments from left to right, filling the settings and stopping at the first error. A
// command such as --list-devices is only remembered on the way and runs after the loop, once the
// rest of the command line has proved valid. The checks that concern playing come last, just
// before play().
int main(int argc, char** argv) {
    // Display widths of names (wcwidth) need a UTF-8 locale; the C locale knows only ASCII.
    std::setlocale(LC_CTYPE, "");
    // Replaces a locale that is not UTF-8. Only LC_CTYPE is set, here and above: LC_NUMERIC stays
    // that of the C locale, so strtod and printf keep the point as decimal sign whatever the
    // user's language.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    Settings settings;
    const Option* command = nullptr;
    char** commandArgs = nullptr;
    for (int i = 1; i < argc;) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0) {
            // After "--" everything is a track, which is how a file whose name begins with two
            // dashes can be played.
            for (++i; i < argc; ++i)
                if (auto error = addTrack(settings, argv[i])) return usage(*error);
            break;
        }
        if (std::strcmp(argument, "-h") == 0) argument = "--help";
        // Only two dashes make an option. Apart from -h, an argument with a single dash, such as
        // "-x", is taken as a file name.
        if (std::strncmp(argument, "--", 2) != 0) {
            if (auto error = addTrack(settings, argument)) return usage(*error);
            ++i;
            continue;
        }
        const Option* option = nullptr;
        for (const Option& candidate : kOptions)
            if (std::strcmp(argument, candidate.name) == 0) option = &candidate;
        if (!option) return usage(std::string("no option ") + argument);
        // The last argument needed is at i + count and must lie below argc. With "kwplay
        // --volume", argc is 2 and i is 1, so 1 + 1 >= 2 reports the missing value before apply
        // could read past the arguments.
        if (i + option->count >= argc) return usage(std::string(option->name) + " needs " + option->arguments);
        if (option->command) {
            // A second command is refused even when it is the same one again, as there is room to
            // remember only one.
            if (command) return usage(std::string(command->name) + " and " + option->name + " go alone");
            command = option;
            // Points into argv, which lasts as long as the program, so nothing needs copying until
            // the command runs.
            commandArgs = argv + i + 1;
        } else if (auto error = option->apply(settings, argv + i + 1)) {
            return usage(*error);
        }
        // Steps over the name and its arguments: --span at 1 takes 2 and 3, and reading goes on at
        // 4. Arguments consumed this way are not examined as options, so "--crossfade -3" works.
        i += 1 + option->count;
    }
    if (command) {
        // Only tracks are refused beside a command. Playing options are still parsed, and an
        // invalid one is an error, but their settings go unused.
        if (!settings.tracks.empty()) return usage(std::string(command->name) + " plays nothing");
        return command->command(commandArgs);
    }
    if (settings.tracks.empty()) return usage();
    // Paused at each end, only a key goes on: without a terminal it would wait for ever.
    if (settings.autopause && !isatty(STDIN_FILENO))
        return usage("--autopause needs a terminal on standard input (space goes on after each track)");
    // Asked only when there is something to play, so that a wrong name is reported as bad usage
    // before playing begins.
    if (settings.device && !kw::play::hasDevice(*settings.device))
        return usage("no output device is named \"" + *settings.device + "\" (kwplay --list-devices names them)");
    return kw::play::play(settings);
}
