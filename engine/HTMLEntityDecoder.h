// Character references in the text lines that network servers send (HTTP and ICY response
// headers): "Rock &amp; Roll" reads as "Rock & Roll".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kw::engine {

// The text with its character references replaced: the named entities of HTML 4 (and "&apos;"),
// and decimal ("&#233;") and hexadecimal ("&#xE9;") references. A reference that names no
// character is kept as written. None when the text is not valid UTF-8.
std::optional<std::string> decodeHTMLEntities(std::string_view text);

}  // namespace kw::engine
