/*
 * Opens an MPEG-4 file through TagLib, answers questions about its tracks and saves changed tags.
 * Every way of opening ends in the private Open, which parses the atoms, reads the tracks once and
 * notes which genre atoms exist. The track queries then work from that snapshot, though the bit
 * rate may go back to the file for sample sizes. Tag edits are made on TagLib's tag and must be
 * followed by MarkChanged, or Close skips the save.
 */
#include "Metadata/MP4File/MP4File.h"

#include "Metadata/MP4File/MP4Log.h"

// See MP4TrackAtoms.cpp: mp4atom.h goes before mp4file.h.
#include <taglib/mp4atom.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

namespace kw::mp4 {

// Members are destroyed in reverse order, so the order of declaration matters: the tracks point
// into the atoms, and the TagLib file uses the stream. The stream must therefore stay first.
struct File::Impl {
    std::unique_ptr<TagLib::IOStream> stream;  // null when the caller owns it
    std::unique_ptr<TagLib::MP4::File> file;
    std::unique_ptr<TagLib::MP4::Atoms> atoms;
    std::vector<TrackAtoms> tracks;
    bool writable = false;
    bool changed = false;
    bool numericGenreOnly = false;
    std::optional<std::string> textGenre;  // set when a numeric genre sits beside the text one
};

namespace {

// Cuts a dotted path into names, so "esds.decoderConfig" gives two parts and an empty path gives
// none. The parts are views into the argument and must not outlive its characters.
std::vector<std::string_view> Split(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        std::size_t dot = path.find('.');
        parts.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return parts;
}

bool NameIs(const TagLib::MP4::Atom* atom, std::string_view name) {
    return atom->name.size() == name.size() && std::string_view(atom->name.data(), atom->name.size()) == name;
}

// The first value of a text item: item header, then a "data" atom with type and locale.
std::optional<std::string> ReadTextItem(TagLib::File& file, const TagLib::MP4::Atom* item) {
    file.seek(item->offset);
    TagLib::ByteVector b = file.readBlock(static_cast<unsigned long>(item->length));
    // The value starts at byte 24: 8 bytes of item header, 8 of "data" header, 4 of type and 4 of
    // locale.
    if (b.size() < 24 || b.mid(12, 4) != "data") return std::nullopt;
    unsigned int size = b.toUInt(8, true);
    // The size counts the "data" atom from its own header. For "Rock" the item is 28 bytes and the
    // atom 20: 20 fits in 28 - 8, and 20 - 16 leaves 4 bytes of text. The length check above keeps
    // the subtraction from wrapping.
    if (size < 16 || size > b.size() - 8) return std::nullopt;
    return std::string(b.data() + 24, size - 16);
}

}  // namespace

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() = default;

namespace {

// Declared ahead because Read and Modify use it before its definition, which in turn calls
// OpenOwning.
std::unique_ptr<File> OpenPath(const char* path, bool forWriting);

}  // namespace

std::unique_ptr<File> File::Read(const char* path) { return OpenPath(path, false); }
std::unique_ptr<File> File::Modify(const char* path) { return OpenPath(path, true); }

namespace {

std::unique_ptr<File> OpenPath(const char* path, bool forWriting) {
    if (!path || !*path) return nullptr;
    auto stream = std::make_unique<TagLib::FileStream>(path, !forWriting);
    // FileStream quietly falls back to read-only when the file cannot be written.
    if (!stream->isOpen() || (forWriting && stream->readOnly())) {
        Log(LogLevel::Error, std::string("cannot open ") + path);
        return nullptr;
    }
    return File::OpenOwning(std::move(stream), forWriting);
}

}  // namespace

std::unique_ptr<File> File::OpenOwning(std::unique_ptr<TagLib::IOStream> stream, bool forWriting) {
    auto impl = std::make_unique<Impl>();
    // The raw pointer is taken before the move, which leaves the unique_ptr null. The Impl then
    // owns the stream, so a failed open also frees it.
    TagLib::IOStream* borrowed = stream.get();
    impl->stream = std::move(stream);
    return Open(std::move(impl), borrowed, forWriting);
}

std::unique_ptr<File> File::Open(TagLib::IOStream* stream, bool forWriting) {
    return Open(std::make_unique<Impl>(), stream, forWriting);
}

std::unique_ptr<File> File::Open(std::unique_ptr<Impl> impl, TagLib::IOStream* stream, bool forWriting) {
    if (!stream || !stream->isOpen() || (forWriting && stream->readOnly())) return nullptr;
    // The flag false skips TagLib's own audio properties; track data comes from ReadTrackAtoms
    // instead.
    impl->file = std::make_unique<TagLib::MP4::File>(stream, false);
    if (!impl->file->isValid()) {
        Log(LogLevel::Error, "not an MPEG-4 file");
        return nullptr;
    }
    impl->atoms = std::make_unique<TagLib::MP4::Atoms>(impl->file.get());
    impl->tracks = ReadTrackAtoms(*impl->file, *impl->atoms);
    impl->writable = forWriting;
    if (TagLib::MP4::Atom* ilst = impl->atoms->find("moov", "udta", "meta", "ilst")) {
        TagLib::MP4::Atom *numeric = nullptr, *text = nullptr;
        // Keeps the first atom of each kind; later duplicates are ignored.
        for (TagLib::MP4::Atom* item : ilst->children) {
            numeric = !numeric && NameIs(item, "gnre") ? item : numeric;
            text = !text && NameIs(item, "\251gen") ? item : text;
        }
        impl->numericGenreOnly = numeric && !text;
        // TagLib keeps whichever of the two comes first, as text; the record wants the text one.
        if (numeric && text) impl->textGenre = ReadTextItem(*impl->file, text);
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<File>(new File(std::move(impl)));
}

namespace {

// Saving moves the media data when the tags grow, and rewrites every chunk-offset table and
// fragment base offset it finds to follow. It trusts the entry count of each table; a count
// larger than the box that holds the table would have it write far past the box. Such a file
// is not written.
bool OffsetTablesFitTheirBoxes(TagLib::File& file, TagLib::MP4::Atoms& atoms) {
    const auto fits = [&](TagLib::MP4::Atom* atom, long entrySize) {
        if (atom->length < 16) return false;
        // Bytes 0 to 7 are the box header and 8 to 11 the version and flags, so the entry count is
        // at 12 and the entries start at 16.
        file.seek(atom->offset + 12);
        const TagLib::ByteVector count = file.readBlock(4);
        if (count.size() != 4) return false;
        // An stco box with 3 entries needs 16 + 3 * 4 = 28 bytes. The product is formed in 64
        // bits; in 32 bits, 0x40000000 entries of 4 bytes would wrap to 0 and pass.
        const unsigned long long need = 16ULL + count.toUInt(true) * static_cast<unsigned long long>(entrySize);
        return need <= static_cast<unsigned long long>(atom->length);
    };
    // A fragmented file has many top-level "moof" boxes, so each top-level atom is looked at
    // rather than the first match.
    for (const char* name : {"moov", "moof"}) {
        for (TagLib::MP4::Atom* top : atoms.atoms) {
            if (!NameIs(top, name)) continue;
            for (TagLib::MP4::Atom* stco : top->findall("stco", true))
                if (!fits(stco, 4)) return false;
            for (TagLib::MP4::Atom* co64 : top->findall("co64", true))
                if (!fits(co64, 8)) return false;
            // A fragment header whose flags announce a base offset holds it in bytes 16 to 23.
            for (TagLib::MP4::Atom* tfhd : top->findall("tfhd", true)) {
                // Version and flags share this word. Its lowest bit says that a base offset is
                // present, and that field needs the box to reach 24 bytes.
                file.seek(tfhd->offset + 8);
                const TagLib::ByteVector flags = file.readBlock(4);
                if (flags.size() != 4 || ((flags.toUInt(true) & 1) && tfhd->length < 24)) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool File::Close() {
    if (!impl_->writable || !impl_->changed) return true;
    impl_->changed = false;
    // Comes before the save, so that a refused file is left untouched on disk.
    if (!OffsetTablesFitTheirBoxes(*impl_->file, *impl_->atoms)) {
        Log(LogLevel::Error, "a chunk-offset table is larger than its box");
        return false;
    }
    if (!impl_->file->save()) {
        Log(LogLevel::Error, "writing the tags failed");
        return false;
    }
    return true;
}

bool File::IsModifiable() const { return impl_->writable; }
TagLib::MP4::Tag& File::tag() const { return *impl_->file->tag(); }
bool File::HasNumericGenreOnly() const { return impl_->numericGenreOnly; }
const std::optional<std::string>& File::TextGenre() const { return impl_->textGenre; }
// Clears both genre notes together, since each describes a numeric atom that is no longer to be
// considered.
void File::ForgetNumericGenre() {
    impl_->numericGenreOnly = false;
    impl_->textGenre.reset();
}
void File::MarkChanged() { impl_->changed = true; }

std::uint32_t File::NumberOfTracks(const char* type) const {
    std::uint32_t n = 0;
    for (const TrackAtoms& t : impl_->tracks) n += !type || t.handlerType == type;
    return n;
}

TrackId File::FindTrackId(std::uint16_t index, const char* type) const {
    for (const TrackAtoms& t : impl_->tracks) {
        if (type && t.handlerType != type) continue;
        // Only tracks of the wanted type count down the index. With soun, vide, soun and index 1,
        // the first track lowers it to 0, the second is skipped and the third is returned.
        if (index-- == 0) return t.id;
    }
    return kInvalidTrackId;
}

// Id 0 is refused up front because it stands for "no track". The pointer stays good while the File
// lives, as the track list is not changed after opening.
const TrackAtoms* File::Track(TrackId id) const {
    if (id == kInvalidTrackId) return nullptr;
    for (const TrackAtoms& t : impl_->tracks)
        if (t.id == id) return &t;
    return nullptr;
}

std::string File::TrackType(TrackId id) const {
    const TrackAtoms* t = Track(id);
    return t ? t->handlerType : std::string();
}

std::uint64_t File::TrackDuration(TrackId id) const {
    const TrackAtoms* t = Track(id);
    return t ? t->duration : 0;
}

std::uint32_t File::TrackTimeScale(TrackId id) const {
    const TrackAtoms* t = Track(id);
    return t ? t->timeScale : 0;
}

int File::TrackAudioChannels(TrackId id) const {
    const TrackAtoms* t = Track(id);
    // Only the first sample entry is consulted, and it must have been read as an audio entry.
    if (!t || t->handlerType != "soun" || t->sampleEntries.empty() || !t->sampleEntries[0].isAudio) return -1;
    const SampleEntry& entry = t->sampleEntries[0];
    // Encoders write 2 into an AAC entry whatever the stream holds; the decoder configuration
    // says what the decoder will produce.
    if (entry.type == "mp4a")
        if (auto esds = entry.Child("esds"))
            if (auto d = ParseEsds(*esds); d && d->channelConfiguration > 0 && d->channelConfiguration < 8)
                return d->channelConfiguration == 7 ? 8 : d->channelConfiguration;
    return entry.channels;
}

std::uint32_t File::TrackBitRate(TrackId id) const {
    const TrackAtoms* t = Track(id);
    if (!t) return 0;
    // The first positive average stated by any entry wins, and the samples are then not measured.
    for (const SampleEntry& entry : t->sampleEntries)
        if (auto esds = entry.Child("esds"))
            if (auto d = ParseEsds(*esds); d && d->avgBitrate > 0) return d->avgBitrate;
    // Guards the division below, and a time scale of 0 gives no length in seconds.
    if (t->timeScale == 0 || t->duration == 0) return 0;
    // 480000 bytes at time scale 48000 and duration 1440000 last 30 seconds, which gives 128000
    // bits per second.
    long double bits = static_cast<long double>(ReadSampleBytes(*impl_->file, *t)) * 8 * t->timeScale / t->duration;
    // Capped first, because converting a floating-point value that does not fit the integer type
    // is undefined.
    return bits > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bits);
}

// Finds the sample entry named in a path and hands back what follows it.
// "mdia.minf.stbl.stsd.mp4a.esds.decoderConfig" selects the "mp4a" entry and sets rest to
// "esds.decoderConfig". Without the stsd prefix rest is left as it was, so use it only when the
// result is not null.
const SampleEntry* File::Entry(const TrackAtoms& track, std::string_view path, std::string_view& rest) const {
    static constexpr std::string_view kStsd = "mdia.minf.stbl.stsd.";
    if (!path.starts_with(kStsd)) return nullptr;
    path.remove_prefix(kStsd.size());
    std::size_t dot = path.find('.');
    std::string_view type = path.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    for (const SampleEntry& e : track.sampleEntries)
        if (e.type == type) return &e;
    return nullptr;
}

bool File::HaveTrackAtom(TrackId id, std::string_view path) const {
    const TrackAtoms* t = Track(id);
    if (!t || path.empty()) return false;
    std::string_view rest;
    if (const SampleEntry* e = Entry(*t, path, rest)) {
        // Below an entry only its direct children are known.
        std::vector<std::string_view> parts = Split(rest);
        // No remaining names means that the path ended at the entry itself, which exists.
        return parts.empty() || (parts.size() == 1 && e->Child(parts[0]));
    }
    // The prefix matched but no entry did. The answer is no, without trying the atom tree below.
    if (path.starts_with("mdia.minf.stbl.stsd.")) return false;
    TagLib::MP4::Atom* atom = t->trak;
    // Descends one level per name into the first child that matches. It does not go back to try a
    // later sibling of the same name.
    for (std::string_view name : Split(path)) {
        TagLib::MP4::Atom* next = nullptr;
        for (TagLib::MP4::Atom* child : atom->children)
            if (NameIs(child, name)) {
                next = child;
                break;
            }
        if (!next) return false;
        atom = next;
    }
    return true;
}

std::optional<Bytes> File::TrackBytesProperty(TrackId id, std::string_view path) const {
    const TrackAtoms* t = Track(id);
    std::string_view rest;
    const SampleEntry* e = t ? Entry(*t, path, rest) : nullptr;
    if (!e) return std::nullopt;
    std::vector<std::string_view> parts = Split(rest);
    // Exactly a child name followed by "decoderConfig" is accepted; a deeper or shorter path
    // yields nothing.
    if (parts.size() != 2 || parts[1] != "decoderConfig") return std::nullopt;
    auto child = e->Child(parts[0]);
    if (!child) return std::nullopt;
    return Bytes(child->begin(), child->end());
}

std::optional<std::uint64_t> File::TrackIntegerProperty(TrackId id, std::string_view path) const {
    const TrackAtoms* t = Track(id);
    std::string_view rest;
    const SampleEntry* e = t ? Entry(*t, path, rest) : nullptr;
    // The three fields belong to audio entries, so an entry of another kind has no value here
    // rather than a zero.
    if (!e || !e->isAudio) return std::nullopt;
    if (rest == "sampleSize") return e->sampleSize;
    if (rest == "channels") return e->channels;
    if (rest == "sampleRate") return e->sampleRate;
    return std::nullopt;
}

}  // namespace kw::mp4
