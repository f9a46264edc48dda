/*
 * Lists, removes and adds free-form tag items, converting between TagLib's map and the ItmfItem
 * record. The mean and name are joined into one map key, so each pair has a single item holding a
 * list of values. Changes stay in memory: RemoveItem and AddItem mark the file as changed, and
 * Close writes it later.
 */
#include "Metadata/MP4File/MP4File.h"

#include <taglib/mp4atom.h>
#include <taglib/mp4item.h>
#include <taglib/mp4tag.h>

namespace kw::mp4 {
namespace {

// TagLib keeps one free-form item per "----:mean:name" key, values of one type together.
TagLib::String FreeFormKey(std::string_view mean, std::string_view name) {
    return TagLib::String("----:" + std::string(mean) + ":" + std::string(name), TagLib::String::UTF8);
}

// Copies the bytes, so the result does not depend on the argument's lifetime.
TagLib::ByteVector Vector(const std::vector<std::uint8_t>& b) {
    return TagLib::ByteVector(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
}

std::vector<std::uint8_t> Bytes(const TagLib::ByteVector& v) { return {v.begin(), v.end()}; }

ItmfItem ToItem(std::string mean, std::string name, const TagLib::MP4::Item& item) {
    ItmfItem result;
    result.mean = std::move(mean);
    result.name = std::move(name);
    // An item counts as text when it is typed UTF-8 or has string values. Its values are then
    // given type code 1, whatever type the item itself carries.
    if (item.atomDataType() == TagLib::MP4::TypeUTF8 || !item.toStringList().isEmpty()) {
        for (const TagLib::String& s : item.toStringList())
            result.dataList.push_back({1, Bytes(s.data(TagLib::String::UTF8))});
    } else {
        auto type = static_cast<std::uint8_t>(item.atomDataType());
        for (const TagLib::ByteVector& v : item.toByteVectorList()) result.dataList.push_back({type, Bytes(v)});
    }
    return result;
}

}  // namespace

std::vector<ItmfItem> File::ItemsByMeaning(std::string_view mean, std::string_view name) const {
    std::vector<ItmfItem> items;
    // The closing colon makes the mean match as a whole: "a.b" does not pick up items of "a.bc".
    const std::string prefix = "----:" + std::string(mean) + ":";
    for (const auto& [key, item] : tag().itemMap()) {
        std::string k = key.to8Bit(true);
        if (!k.starts_with(prefix)) continue;
        std::string itemName = k.substr(prefix.size());
        if (name.empty() || itemName == name) items.push_back(ToItem(std::string(mean), std::move(itemName), item));
    }
    return items;
}

bool File::RemoveItem(const ItmfItem& item) {
    if (!IsModifiable() || item.code != "----") return false;
    // Only the key matters here. The whole item goes with all its values, and the argument's
    // dataList is not compared.
    TagLib::String key = FreeFormKey(item.mean, item.name);
    if (!tag().contains(key)) return false;
    tag().removeItem(key);
    MarkChanged();
    return true;
}

bool File::AddItem(const ItmfItem& item) {
    // The key is split at ':' when written, so neither part may hold one.
    if (!IsModifiable() || item.code != "----" || item.mean.empty() || item.name.empty() || item.dataList.empty() ||
        item.mean.find(':') != std::string::npos || item.name.find(':') != std::string::npos)
        return false;
    // One key holds one type for all its values, so a mixed list is refused before anything is
    // touched.
    const std::uint8_t type = item.dataList.front().typeCode;
    for (const ItmfData& d : item.dataList)
        if (d.typeCode != type) return false;
    TagLib::String key = FreeFormKey(item.mean, item.name);
    // A default Item is invalid, which is how an absent key is told apart from one to be joined.
    TagLib::MP4::Item existing = tag().contains(key) ? tag().item(key) : TagLib::MP4::Item();
    const bool joins = existing.isValid();
    if (joins && ToItem(item.mean, item.name, existing).dataList.front().typeCode != type) return false;
    TagLib::MP4::Item updated;
    if (type == TagLib::MP4::TypeUTF8) {
        // Old values come first and new ones follow: "a" joined by "b" and "c" gives three values.
        // Repeats are not filtered out.
        TagLib::StringList values = joins ? existing.toStringList() : TagLib::StringList();
        for (const ItmfData& d : item.dataList) values.append(TagLib::String(Vector(d.value), TagLib::String::UTF8));
        updated = TagLib::MP4::Item(values);
    } else {
        TagLib::ByteVectorList values = joins ? existing.toByteVectorList() : TagLib::ByteVectorList();
        for (const ItmfData& d : item.dataList) values.append(Vector(d.value));
        updated = TagLib::MP4::Item(values);
    }
    // The Item was built afresh from its values and does not take over the type of the existing
    // one, so it is set again.
    updated.setAtomDataType(static_cast<TagLib::MP4::AtomDataType>(type));
    tag().setItem(key, updated);
    // Without this mark Close would return true and write nothing.
    MarkChanged();
    return true;
}

}  // namespace kw::mp4
