// kwmeta: asks the metadata service (started on demand) for files' metadata and prints what
// comes back, one JSON object per file:
//   {"file": PATH, "calls": [[SELECTOR, VALUE], ...], "error": null | {"domain", "code", "userInfo"}}
// or, with --flat, one object keyed by property name (flat.h); --cover OUT also writes the
// front cover. `kwmeta --formats` prints the supported extensions, MIME types and type
// identifiers; `kwmeta --help` tells all of it.
// Exit status: 0 when every file was read, 1 otherwise, 2 for usage errors.
#include "platform/foundation/Bookmark.h"
#include "service/KWMetaInfoClient.h"
#include "tools/kwmeta/flat.h"
#include "tools/kwmeta/requests.h"
#include "tools/kwmeta/values.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <malloc.h>
#include <string>
#include <vector>

using kw::kwmeta::dump;
using kw::kwmeta::errorJSON;
using kw::kwmeta::json;
using kw::kwmeta::toJSON;
using kw::xpc::Object;

namespace {

constexpr const char* kUsage =
    "usage: kwmeta [--flat] [--options N] [--codec NAME] [--cover OUT] FILE...\n"
    "       kwmeta --formats\n";

int usage(const char* error) {
    if (error) std::fprintf(stderr, "kwmeta: %s\n", error);
    std::fputs(kUsage, stderr);
    return 2;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs(R"(
Asks the metadata service (KWMetaInfo, started on demand) for each FILE's properties, tags,
replay gain, other fields and front cover, and prints one JSON object per file and line.

  --flat         one object keyed by property name (below) instead of the list of the
                 service's calls, {"file", "calls": [[SETTER, VALUE], ...], "error"}
  --options N    which groups to ask for, the sum of: 1 audio properties, 2 tags,
                 4 replay gain, 8 other tag fields, 16 front cover (default 31, all)
  --codec NAME   read the file as that format rather than choosing by its extension:
                 "OGG" reads it as Ogg Vorbis; WAV, MP1, MP2, MP3, AIFF, CA, AC3, ALAC,
                 MOD, IT, XM, S3M, WV, APE, AAC, FLAC, MPC, SPX, TTA and OPUS choose by
                 the extension as without it; any other name fails the request
  --cover OUT    also write the front cover's bytes (else the first picture) to OUT;
                 one FILE only; fails when the file has no picture
  --formats      print the extensions, MIME types and type identifiers the service reads
  -h, --help     print this help

Binary values in the call list are printed as {"length", "sha256"}.

)",
               stdout);
    std::fputs(kw::kwmeta::flatKeysHelp(), stdout);
    std::fputs("\nExit status: 0 when every file was read, 1 otherwise, 2 for usage errors.\n", stdout);
    return 0;
}

bool writeCover(const std::vector<KWMetaInfoCall>& calls, const std::string& file, const std::string& out) {
    CFDataRef cover = nullptr;
    for (const KWMetaInfoCall& call : calls)
        if (call.selector == "setFrontCoverArtData:" && call.value &&
            CFGetTypeID(call.value.get()) == CFDataGetTypeID())
            cover = static_cast<CFDataRef>(call.value.get());
    if (!cover) {
        std::fprintf(stderr, "kwmeta: %s has no cover picture\n", file.c_str());
        return false;
    }
    FILE* f = std::fopen(out.c_str(), "wb");
    const size_t size = size_t(CFDataGetLength(cover));
    const bool written = f && std::fwrite(CFDataGetBytePtr(cover), 1, size, f) == size;
    if (!f || std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "kwmeta: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Each file's cover is received, copied into its value and freed again: the memory of one
    // stays for the next, rather than go back to the system and be faulted in anew per file.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    int64_t options = 31;
    std::string codec;
    std::string coverOut;
    bool haveCodec = false, formats = false, flat = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--options" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            options = std::strtoll(argv[++i], &end, 0);
            if (*end || errno || options < 0) return usage("--options takes a number, a sum of 1, 2, 4, 8 and 16");
        } else if (arg == "--codec" && i + 1 < argc) {
            codec = argv[++i];
            haveCodec = true;
        } else if (arg == "--cover" && i + 1 < argc) {
            coverOut = argv[++i];
        } else if (arg == "--flat") {
            flat = true;
        } else if (arg == "--formats") {
            formats = true;
        } else if (arg == "-h" || arg == "--help") {
            return help();
        } else if (arg.rfind("--", 0) == 0) {
            return usage(("no option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (formats == !files.empty()) return usage(nullptr);
    if (!coverOut.empty()) {
        if (files.size() != 1) return usage("--cover takes one FILE");
        options |= kKWMetaInfoOptionArtwork;
    }

    auto client = KWMetaInfoClient::connect();
    if (!client) {
        std::fprintf(stderr, "kwmeta: cannot reach the metadata service\n");
        return 1;
    }
    if (formats) {
        Object extensions, mimeTypes, identifiers;
        if (!client->fetchSupportedFormats(extensions, mimeTypes, identifiers)) {
            std::fprintf(stderr, "kwmeta: the metadata service did not answer\n");
            return 1;
        }
        std::cout << dump(json{{"extensions", toJSON(extensions.get())},
                               {"mimeTypes", toJSON(mimeTypes.get())},
                               {"typeIdentifiers", toJSON(identifiers.get())}})
                  << "\n";
        return 0;
    }

    Object codecString;
    if (haveCodec)
        codecString =
            Object::adopt(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(codec.data()),
                                                  CFIndex(codec.size()), kCFStringEncodingUTF8, false));
    // A file's line: its calls (for the plain form, whose digests of binary values are made
    // only then) and its error, from the service's answer.
    auto print = [&](const std::string& file, json error, KWMetaInfoResult* r) {
        std::vector<KWMetaInfoCall> calls;
        json out = {{"file", file}, {"calls", json::array()}, {"error", std::move(error)}};
        if (r) {
            if (!flat)
                for (auto& call : r->calls) out["calls"].push_back({call.selector, toJSON(call.value.get())});
            calls = std::move(r->calls);
            if (r->timedOut) {
                out["error"] =
                    errorJSON("NSPOSIXErrorDomain", ETIMEDOUT, "The metadata service did not answer in time.");
            } else if (!r->answered) {
                out["error"] = errorJSON("NSCocoaErrorDomain", 4099, "The connection to the metadata service ended.");
            } else if (r->error) {
                out["error"] = toJSON(r->error.get());
            }
        }
        bool failed = !out["error"].is_null();
        if (flat) {
            json object = {{"file", file}};
            object.update(kw::kwmeta::flatten(calls, options));
            object["error"] = out["error"];
            out = std::move(object);
        }
        std::cout << dump(out) << "\n" << std::flush;
        if (!coverOut.empty() && !failed && !writeCover(calls, file, coverOut)) failed = true;
        return failed;
    };

    // Files are asked for a few ahead of the one printed; a file that cannot be asked for
    // (no such file, no bookmark) waits its turn with its error.
    constexpr size_t kAhead = 8;
    kw::kwmeta::Requests requests(client, options, codecString);
    struct Queued {
        size_t index;
        bool asked;
        json error;  // why it was not asked for
    };
    std::deque<Queued> queue;
    size_t next = 0;
    int status = 0;
    while (next < files.size() || !queue.empty()) {
        while (next < files.size() && requests.inFlight() < kAhead) {
            const size_t index = next++;
            char absolute[PATH_MAX];
            if (!::realpath(files[index].c_str(), absolute)) {
                queue.push_back({index, false, errorJSON("NSPOSIXErrorDomain", errno, std::strerror(errno))});
                continue;
            }
            Object url = Object::adopt(CFURLCreateFromFileSystemRepresentation(
                kCFAllocatorDefault, reinterpret_cast<const UInt8*>(absolute), CFIndex(std::strlen(absolute)), false));
            CFErrorRef bookmarkError = nullptr;
            Object bookmark = Object::adopt(CFURLCreateBookmarkData(
                kCFAllocatorDefault, static_cast<CFURLRef>(url.get()), 0, nullptr, nullptr, &bookmarkError));
            Object error = Object::adopt(bookmarkError);
            if (bookmark) {
                requests.send(index, std::move(bookmark));
                queue.push_back({index, true, nullptr});
            } else {
                queue.push_back({index, false, error ? toJSON(error.get()) : json(nullptr)});
            }
        }
        Queued head = std::move(queue.front());
        queue.pop_front();
        KWMetaInfoResult result;
        if (head.asked) result = requests.take(head.index, std::chrono::seconds(30));
        if (print(files[head.index], std::move(head.error), head.asked ? &result : nullptr)) status = 1;
    }
    return status;
}
