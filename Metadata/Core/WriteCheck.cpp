#include "Metadata/Core/WriteCheck.h"

#include "Metadata/Core/PictureImageInfo.h"

#include <cmath>
#include <map>

namespace Trellum::Audio {

namespace {

bool Same(CFTypeRef a, CFTypeRef b) { return a == b || (a && b && CFEqual(a, b)); }

bool Kept(CFStringRef key, TagFamily family) {
    switch (family) {
    case TagFamily::ID3v2:
        // No MCN frame; the reference loudness is implied by the gains, not stored.
        return !CFEqual(key, Metadata::kMCNKey) && !CFEqual(key, Metadata::kReferenceLoudnessKey);
    case TagFamily::MP4:
        return !CFEqual(key, Metadata::kRatingKey) && !CFEqual(key, Metadata::kISRCKey) &&
               !CFEqual(key, Metadata::kMCNKey);
    case TagFamily::VorbisComment:
    case TagFamily::APE: return true;
    }
    return true;
}

bool IsReplayGain(CFStringRef key) {
    for (CFStringRef k : {Metadata::kReferenceLoudnessKey, Metadata::kTrackGainKey, Metadata::kTrackPeakKey,
                          Metadata::kAlbumGainKey, Metadata::kAlbumPeakKey})
        if (CFEqual(key, k)) return true;
    return false;
}

// Half the last digit the writers keep ("%2.1f" for the loudness, "%+2.2f" for gains, "%1.8f"
// for peaks), plus what a 32-bit float loses.
double Tolerance(CFStringRef key, double value) {
    double half = 0.5e-8;
    if (CFEqual(key, Metadata::kReferenceLoudnessKey))
        half = 0.05;
    else if (CFEqual(key, Metadata::kTrackGainKey) || CFEqual(key, Metadata::kAlbumGainKey))
        half = 0.005;
    return half + 1e-6 * std::max(1.0, std::fabs(value));
}

double AsDouble(CFNumberRef number) {
    double value = 0;
    CFNumberGetValue(number, kCFNumberDoubleType, &value);
    return value;
}

bool NumberReadsBack(CFStringRef key, CFNumberRef written, CFNumberRef read) {
    const double value = AsDouble(written);
    if (!std::isfinite(value)) return true;  // never stored: a value that cannot be true
    if (IsReplayGain(key)) return read && std::fabs(AsDouble(read) - value) <= Tolerance(key, value);
    // Counts and ratings: only whole numbers in the range every family stores are compared (a
    // rating is one byte in an ID3v2 tag, a count 16 bits in an MPEG-4 one).
    const double largest = CFEqual(key, Metadata::kRatingKey) ? 255 : 32767;
    if (value != std::floor(value) || value < 1 || value > largest) return true;
    return read && AsDouble(read) == value;
}

bool ValueReadsBack(const Metadata::KeyDescription& d, const Metadata& written, const Metadata& readBack) {
    const CFStringRef key = *d.key;
    switch (d.kind) {
    case Metadata::ValueKind::String: {
        CFStringRef value = written.GetStringValue(key);
        // The tag libraries keep no empty value.
        if (!value || CFStringGetLength(value) == 0) return true;
        CFStringRef read = readBack.GetStringValue(key);
        // Genres and dates may come back in the family's own spelling (an ID3v2 genre written
        // as its number reads as its name): there, only that the value is kept counts.
        if (CFEqual(key, Metadata::kGenreKey) || CFEqual(key, Metadata::kReleaseDateKey))
            return read && CFStringGetLength(read) > 0;
        return Same(value, read);
    }
    case Metadata::ValueKind::Number: {
        CFNumberRef value = written.GetNumberValue(key);
        return !value || NumberReadsBack(key, value, readBack.GetNumberValue(key));
    }
    case Metadata::ValueKind::Boolean: {
        CFBooleanRef value = written.GetCompilation();
        CFBooleanRef read = readBack.GetCompilation();
        return !value || !CFBooleanGetValue(value) || (read && CFBooleanGetValue(read));
    }
    case Metadata::ValueKind::Dictionary: return true;  // names a family may refuse or respell; not compared
    }
    return true;
}

bool PicturesReadBack(const Metadata& written, const Metadata& readBack, TagFamily family) {
    const auto wanted = written.GetAttachedPictures();
    const auto read = readBack.GetAttachedPictures();
    // An APE tag holds one front and one back cover: the last of each type.
    std::map<int, CFDataRef> apeCovers;
    std::vector<CFDataRef> kept;
    for (const auto& picture : wanted) {
        CFDataRef data = picture->GetData();
        if (!data) continue;
        switch (family) {
        case TagFamily::APE:
            if (picture->GetType() == AttachedPicture::FrontCover || picture->GetType() == AttachedPicture::BackCover)
                apeCovers[picture->GetType()] = data;
            break;
        case TagFamily::ID3v2:
        case TagFamily::VorbisComment:
            if (TagMapping::ProbePicture(data))  // the writers skip bytes that are no image
                kept.push_back(data);
            break;
        case TagFamily::MP4: kept.push_back(data); break;
        }
    }
    for (const auto& [type, data] : apeCovers) kept.push_back(data);
    for (CFDataRef data : kept) {
        bool found = false;
        for (const auto& picture : read) found = found || Same(picture->GetData(), data);
        if (!found) return false;
    }
    return true;
}

}  // namespace

bool ReadsBackAsWritten(const Metadata& written, const Metadata& before, const Metadata& readBack, TagFamily family) {
    for (const auto& d : Metadata::KeyDescriptions()) {
        if (d.group == 0) {
            if (!CFEqual(*d.key, Metadata::kBitrateKey) && !Same(before.GetValue(*d.key), readBack.GetValue(*d.key)))
                return false;
        } else if (Kept(*d.key, family) && !ValueReadsBack(d, written, readBack)) {
            return false;
        }
    }
    return PicturesReadBack(written, readBack, family);
}

}  // namespace Trellum::Audio
