/*
 * Copies tag fields between a plain record and TagLib's item map, in both directions. One table
 * pairs each text field with its item key and drives the loops of Fetch and Store alike; number
 * pairs, tempo, the compilation flag and artwork follow one by one. Store acts on the whole record
 * and an absent field normally deletes its item, so a caller that wants to keep values it does not
 * set has to Fetch first. Genre departs from this pattern, because the File is asked whether the
 * file's genre is text or numeric.
 */
#include "Metadata/MP4File/MP4Tags.h"

#include "Metadata/MP4File/MP4File.h"

#include <taglib/mp4atom.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

namespace kw::mp4 {
namespace {

using TextField = std::optional<std::string> Tags::*;

struct TextKey {
    TextField field;
    const char* key;
};

// The octal escape ends after three digits, so "\251alb" is the byte 0xA9 and then "alb"; a hex
// escape would also swallow the "a".
constexpr TextKey kTextKeys[] = {
    {&Tags::name, "\251nam"},         {&Tags::artist, "\251ART"},   {&Tags::albumArtist, "aART"},
    {&Tags::album, "\251alb"},        {&Tags::grouping, "\251grp"}, {&Tags::composer, "\251wrt"},
    {&Tags::comments, "\251cmt"},     {&Tags::genre, "\251gen"},    {&Tags::releaseDate, "\251day"},
    {&Tags::lyrics, "\251lyr"},       {&Tags::sortName, "sonm"},    {&Tags::sortArtist, "soar"},
    {&Tags::sortAlbumArtist, "soaa"}, {&Tags::sortAlbum, "soal"},   {&Tags::sortComposer, "soco"},
};

// Keys are Latin-1 in TagLib (the © of "©nam" is one byte 0xA9).
TagLib::String Key(const char* key) { return TagLib::String(key, TagLib::String::Latin1); }

// A missing item gives nullopt, while a stored 0/0 gives a pair of zeros. Each int keeps its low
// 16 bits: 65537 would become 1.
std::optional<TagPair> Pair(const TagLib::MP4::Tag& tag, const char* key) {
    if (!tag.contains(Key(key))) return std::nullopt;
    TagLib::MP4::Item::IntPair p = tag.item(Key(key)).toIntPair();
    return TagPair{static_cast<std::uint16_t>(p.first), static_cast<std::uint16_t>(p.second)};
}

// Undefined leaves the switch and becomes Unknown.
TagLib::MP4::CoverArt::Format FormatOf(ArtworkType type) {
    switch (type) {
    case ArtworkType::BMP: return TagLib::MP4::CoverArt::BMP;
    case ArtworkType::GIF: return TagLib::MP4::CoverArt::GIF;
    case ArtworkType::JPEG: return TagLib::MP4::CoverArt::JPEG;
    case ArtworkType::PNG: return TagLib::MP4::CoverArt::PNG;
    case ArtworkType::Undefined: break;
    }
    return TagLib::MP4::CoverArt::Unknown;
}

ArtworkType TypeOf(TagLib::MP4::CoverArt::Format format) {
    switch (format) {
    case TagLib::MP4::CoverArt::BMP: return ArtworkType::BMP;
    case TagLib::MP4::CoverArt::GIF: return ArtworkType::GIF;
    case TagLib::MP4::CoverArt::JPEG: return ArtworkType::JPEG;
    case TagLib::MP4::CoverArt::PNG: return ArtworkType::PNG;
    default: return ArtworkType::Undefined;
    }
}

}  // namespace

// The reset drops what an earlier Fetch left; without it artwork would pile up, since pictures are
// appended.
void Tags::Fetch(const File& file) {
    *this = Tags{};
    const TagLib::MP4::Tag& tag = file.tag();
    for (const TextKey& k : kTextKeys) {
        if (!tag.contains(Key(k.key))) continue;
        // TagLib shows a numeric genre as text; the record keeps only a genre stored as text.
        if (k.field == &Tags::genre && (file.HasNumericGenreOnly() || file.TextGenre())) {
            // Without a text genre the field stays absent although TagLib has an item; Store then
            // asks the file again before it removes anything.
            if (file.TextGenre()) genre = *file.TextGenre();
            continue;
        }
        // Only the first string is kept, and Store writes back that one alone. An empty list
        // leaves the field absent.
        TagLib::StringList values = tag.item(Key(k.key)).toStringList();
        if (!values.isEmpty()) this->*k.field = values.front().to8Bit(true);
    }
    track = Pair(tag, "trkn");
    disk = Pair(tag, "disk");
    if (tag.contains("tmpo")) tempo = static_cast<std::uint16_t>(tag.item("tmpo").toInt());
    // A stored false becomes 0, not nullopt, so Store writes it back instead of removing the item.
    if (tag.contains("cpil")) compilation = tag.item("cpil").toBool() ? 1 : 0;
    if (tag.contains("covr"))
        for (const TagLib::MP4::CoverArt& art : tag.item("covr").toCoverArtList()) {
            const TagLib::ByteVector data = art.data();  // a copy per call: take it once
            artwork.push_back({Bytes(data.begin(), data.end()), TypeOf(art.format())});
        }
}

// A read-only file is refused before any item is touched.
bool Tags::Store(File& file) const {
    if (!file.IsModifiable()) return false;
    TagLib::MP4::Tag& tag = file.tag();
    for (const TextKey& k : kTextKeys) {
        const std::optional<std::string>& value = this->*k.field;
        if (value) {
            tag.setItem(Key(k.key), TagLib::StringList(TagLib::String(*value, TagLib::String::UTF8)));
            if (k.field == &Tags::genre) file.ForgetNumericGenre();
        } else if (k.field != &Tags::genre) {
            tag.removeItem(Key(k.key));
        } else if (!file.HasNumericGenreOnly()) {
            // A numeric genre alone is not the record's to remove: it stays in the file. Beside
            // a text genre it cannot stay, since TagLib holds the two as one item.
            tag.removeItem(Key(k.key));
            file.ForgetNumericGenre();
        }
    }
    // Only nullopt removes the item; a 0/0 pair is still written.
    auto storePair = [&](const char* key, const std::optional<TagPair>& p) {
        if (p)
            tag.setItem(key, TagLib::MP4::Item(int{p->index}, int{p->total}));
        else
            tag.removeItem(key);
    };
    storePair("trkn", track);
    storePair("disk", disk);
    if (tempo)
        tag.setItem("tmpo", TagLib::MP4::Item(int{*tempo}));
    else
        tag.removeItem("tmpo");
    // The comparison yields a bool, which picks TagLib's boolean item; a bare uint8_t would pick
    // its byte item.
    if (compilation)
        tag.setItem("cpil", TagLib::MP4::Item(*compilation != 0));
    else
        tag.removeItem("cpil");
    if (artwork.empty()) {
        tag.removeItem("covr");
    } else {
        // The new list replaces the whole item, in the record's order.
        TagLib::MP4::CoverArtList list;
        for (const Artwork& art : artwork)
            list.append(TagLib::MP4::CoverArt(FormatOf(art.type),
                                              TagLib::ByteVector(reinterpret_cast<const char*>(art.data.data()),
                                                                 static_cast<unsigned>(art.data.size()))));
        tag.setItem("covr", TagLib::MP4::Item(list));
    }
    // Set even when the stored values equal the old ones, as nothing is compared.
    file.MarkChanged();
    return true;
}

}  // namespace kw::mp4
