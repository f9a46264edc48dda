// kwplay: plays music with the engine. Its arguments are files, spans of files and http or https
// URLs, played in order; the options are in one table below. Every report the engine sends is
// printed as one line "report NAME key=value ..." on standard output. Exit codes: 0 when the
// last track finished (or playing was stopped), 1 when a track could not be played (the others
// still are), 2 for bad usage.
#include "engine/KWBass.h"
#include "tools/kwplay/overview.h"
#include "tools/kwplay/player.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <strings.h>

namespace {

using kw::play::Settings;

// A number of the whole argument, finite; none otherwise.
std::optional<double> number(const char* text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

// "START:LENGTH" in seconds.
std::optional<std::pair<double, double>> span(const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return std::nullopt;
    const auto start = number(std::string(text, colon).c_str());
    const auto length = number(colon + 1);
    if (!start || !length) return std::nullopt;
    return std::make_pair(*start, *length);
}

// A track argument: an http or https URL, else a path (relative to the working folder).
std::optional<std::string> addTrack(Settings& settings, const std::string& argument, double start = 0,
                                    double length = 0, bool isSpan = false) {
    kw::play::Track track;
    track.argument = argument;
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
    settings.tracks.push_back(std::move(track));
    return std::nullopt;
}

// "PREAMP:G1,...,G10" in dB.
std::optional<std::string> equaliser(Settings& settings, const char* text) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return "--eq takes PREAMP:G1,...,G10";
    const auto preamp = number(std::string(text, colon).c_str());
    if (!preamp) return "--eq: the preamp is not a number";
    std::vector<double> gains;
    for (const char* at = colon + 1;;) {
        const char* comma = std::strchr(at, ',');
        const std::string item = comma ? std::string(at, comma) : std::string(at);
        const auto gain = number(item.c_str());
        if (!gain) return "--eq: not a gain: \"" + item + "\"";
        gains.push_back(*gain);
        if (!comma) break;
        at = comma + 1;
    }
    if (gains.size() != 10) return "--eq takes ten gains, one per band (" + std::to_string(gains.size()) + " given)";
    settings.eqPreamp = float(*preamp);
    settings.eqGains = std::move(gains);
    return std::nullopt;
}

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
    const char* name;
    const char* arguments;
    int count;
    const char* help;
    Apply apply;      // a playing option
    Command command;  // or a command run on its own
};

void printUsage(FILE* out);

std::optional<std::string> seconds(const char* option, const char* text, double& out, bool negativeAllowed) {
    const auto value = number(text);
    if (!value || (!negativeAllowed && *value < 0))
        return std::string(option) + " takes " + (negativeAllowed ? "" : "non-negative ") + "seconds, not \"" + text +
               "\"";
    out = *value;
    return std::nullopt;
}

const Option kOptions[] = {
    {"--device", "NAME", 1, "play on the output device of that name (as --list-devices prints it)",
     [](Settings& s, char** a) -> std::optional<std::string> {
         s.device = a[0];
         return std::nullopt;
     }},
    {"--crossfade", "SECONDS", 1, "overlap each track's end with the next track's start; negative: a silent gap",
     [](Settings& s, char** a) {
         double value = 0;
         auto error = seconds("--crossfade", a[0], value, true);
         if (!error) s.crossfade = value;
         return error;
     }},
    {"--gap", "SECONDS", 1, "a silent gap between tracks (the same as --crossfade -SECONDS)",
     [](Settings& s, char** a) {
         double value = 0;
         auto error = seconds("--gap", a[0], value, false);
         if (!error) s.crossfade = -value;
         return error;
     }},
    {"--autopause", "", 0, "pause at the end of each track (space goes on)",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.autopause = true;
         return std::nullopt;
     }},
    {"--volume", "PERCENT", 1, "volume, 100 by default; above 100 amplifies",
     [](Settings& s, char** a) -> std::optional<std::string> {
         const auto value = number(a[0]);
         if (!value || *value < 0) return "--volume takes a percentage of 0 or more";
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
         const auto value = number(a[0]);
         if (!value || (*value != 1 && *value != 2 && *value != 3)) return "--crossfeed takes 1, 2 or 3";
         s.crossfeed = uint64_t(*value);
         return std::nullopt;
     }},
    {"--eq", "PREAMP:G1,...,G10", 1, "graphic equaliser: preamp and ten band gains in dB (e toggles it)",
     [](Settings& s, char** a) { return equaliser(s, a[0]); }},
    {"--follow-rate", "", 0, "set the device to each track's sample rate",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.followRate = true;
         return std::nullopt;
     }},
    {"--start", "SECONDS", 1, "begin the first track that far in",
     [](Settings& s, char** a) { return seconds("--start", a[0], s.start, false); }},
    {"--span", "START:LENGTH FILE", 2, "play that span of the file as one track (seconds; LENGTH 0: to the end)",
     [](Settings& s, char** a) -> std::optional<std::string> {
         const auto value = span(a[0]);
         if (!value || value->first < 0 || value->second < 0)
             return "--span takes START:LENGTH in seconds, not \"" + std::string(a[0]) + "\"";
         return addTrack(s, a[1], value->first, value->second, true);
     }},
    {"--quiet", "", 0, "no status line",
     [](Settings& s, char**) -> std::optional<std::string> {
         s.quiet = true;
         return std::nullopt;
     }},
    {"--list-devices", "", 0, "print the output devices' names, one a line", nullptr,
     [](char**) { return kw::play::listDevices(); }},
    {"--overview", "FILE", 1, "print the file's waveform overview as a row of level bars", nullptr,
     [](char** args) { return kw::play::printOverview(args[0]); }},
    {"--overview-png", "FILE OUT.png", 2, "draw the file's waveform overview into a PNG picture", nullptr,
     [](char** args) { return kw::play::writeOverviewPng(args[0], args[1]); }},
    {"--help", "", 0, "print this", nullptr,
     [](char**) {
         printUsage(stdout);
         return 0;
     }},
};

void printUsage(FILE* out) {
    std::fprintf(out, "usage: kwplay [OPTION...] FILE|URL|--span START:LENGTH FILE ...\n");
    std::fprintf(out, "       kwplay --list-devices | --overview FILE | --overview-png FILE OUT.png | --help\n");
    for (const Option& option : kOptions)
        std::fprintf(out, "  %s%s%s\n      %s\n", option.name, *option.arguments ? " " : "", option.arguments,
                     option.help);
    std::fprintf(out,
                 "Tracks play in order; http and https URLs are network files or radio streams.\n"
                 "On a terminal: space pauses and resumes, q quits, left and right arrows seek 5 s,\n"
                 "+ and - change the volume, m mutes, e switches the equaliser on and off.\n"
                 "Exit code: 0 after the last track, 1 when a track could not be played, 2 for bad usage.\n");
}

// Bad usage: the reason and where to read more; without a reason, the whole usage.
int usage(const std::string& error = "") {
    if (error.empty()) {
        printUsage(stderr);
    } else {
        std::fprintf(stderr, "kwplay: %s\n", error.c_str());
        std::fprintf(stderr, "usage: kwplay [OPTION...] FILE|URL ... (kwplay --help lists the options)\n");
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const Option* command = nullptr;
    char** commandArgs = nullptr;
    for (int i = 1; i < argc;) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0) {
            for (++i; i < argc; ++i)
                if (auto error = addTrack(settings, argv[i])) return usage(*error);
            break;
        }
        if (std::strncmp(argument, "--", 2) != 0) {
            if (auto error = addTrack(settings, argument)) return usage(*error);
            ++i;
            continue;
        }
        const Option* option = nullptr;
        for (const Option& candidate : kOptions)
            if (std::strcmp(argument, candidate.name) == 0) option = &candidate;
        if (!option) return usage(std::string("no option ") + argument);
        if (i + option->count >= argc) return usage(std::string(option->name) + " needs " + option->arguments);
        if (option->command) {
            if (command) return usage(std::string(command->name) + " and " + option->name + " go alone");
            command = option;
            commandArgs = argv + i + 1;
        } else if (auto error = option->apply(settings, argv + i + 1)) {
            return usage(*error);
        }
        i += 1 + option->count;
    }
    if (command) {
        if (!settings.tracks.empty()) return usage(std::string(command->name) + " plays nothing");
        return command->command(commandArgs);
    }
    if (settings.tracks.empty()) return usage();
    if (settings.device && !kw::play::hasDevice(*settings.device))
        return usage("no output device is named \"" + *settings.device + "\" (kwplay --list-devices names them)");
    return kw::play::play(settings);
}
