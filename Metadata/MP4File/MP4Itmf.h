#pragma once
// Metadata items as the file's item list holds them, in particular the free-form ("----")
// items that carry replay gain and MusicBrainz identifiers, which the tag record does not name.

#include <cstdint>
#include <string>
#include <vector>

namespace kw::mp4 {

/// One value of a metadata item: its basic type (1 = UTF-8 text, 21 = integer, ...) and its
/// bytes, without terminator.
struct ItmfData {
    std::uint8_t typeCode = 1;
    std::vector<std::uint8_t> value;
};

/// A metadata item as the file holds it. Free-form items have the code "----" and are told
/// apart by their mean (a reverse-domain name) and name.
struct ItmfItem {
    std::string code = "----";
    std::string mean;
    std::string name;
    std::vector<ItmfData> dataList;
};

}  // namespace kw::mp4
