/*
 * Parses URL text into its parts and builds file URLs from paths. Parsing cuts the text from the
 * outside in: scheme, then fragment, then query, then authority, and what remains is the path.
 * That path is stored still encoded and decoded each time it is asked for, while the original text
 * is kept unchanged for comparison and display. Building a file URL ends in the same parser, so
 * both ways give objects filled in alike.
 */
#include "platform/foundation/url.h"

#include <cctype>
#include <filesystem>

namespace kw {

namespace {

bool unreservedOrPathChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' ||
           c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
           c == ':' || c == '@';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" becomes "A", while "%4" and "%zz" are copied
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

URLRef URL::fileURLWithPath(const std::string& path) {
    if (path.empty()) return nullptr;
    std::string absolute = path[0] == '/' ? path : (std::filesystem::current_path() / path).string();
    std::string encoded;
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, so that bytes from 0x80 up give valid indexes into hex. A space (0x20) becomes
    // "%20"; '%', '?' and '#' are encoded too, so that a file name holding them is not taken for
    // an escape, a query or a fragment.
    for (unsigned char c : absolute) {
        if (unreservedOrPathChar(c) && c != ';' && c != '=') {
            encoded.push_back(char(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return URLWithString("file://" + encoded);
}

URLRef URL::URLWithString(const std::string& text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return nullptr;
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha((unsigned char)text[0])) return nullptr;
    auto url = std::make_shared<URL>();
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return nullptr;
        url->scheme_.push_back(char(std::tolower(c)));
    }
    std::string rest = text.substr(colon + 1);
    // The fragment must go before the query, since it may contain a '?': "p?a#b?c" has the query
    // "a" and the fragment "b?c".
    if (size_t hash = rest.find('#'); hash != std::string::npos) {
        url->fragment_ = rest.substr(hash + 1);
        rest.erase(hash);
    }
    if (size_t question = rest.find('?'); question != std::string::npos) {
        url->query_ = rest.substr(question + 1);
        rest.erase(question);
    }
    if (rest.rfind("//", 0) == 0) {
        size_t slash = rest.find('/', 2);
        std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? "" : rest.substr(slash);
        // The last '@' counts, so one inside the user part does not end up in the host.
        if (size_t at = authority.rfind('@'); at != std::string::npos)
            authority.erase(0, at + 1);  // credentials are not part of what we expose
        size_t portColon = authority.rfind(':');
        bool bracketed = !authority.empty() && authority[0] == '[';
        // In a bracketed host, only a colon after the bracket starts a port: "[a:b]" has none,
        // "[a:b]:80" has 80.
        if (portColon != std::string::npos && (!bracketed || authority.find(']') < portColon)) {
            std::string digits = authority.substr(portColon + 1);
            authority.erase(portColon);
            if (!digits.empty()) {
                // At most five digits, which also keeps stoi from overflowing; the range is
                // checked after it.
                if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return nullptr;
                int port = std::stoi(digits);
                if (port > 65535) return nullptr;
                url->port_ = port;
            }
        }
        for (char& c : authority) c = char(std::tolower((unsigned char)c));
        url->host_ = authority;
    } else if (url->isFileURL()) {
        return nullptr;  // a file URL without "//" is not one we make or accept
    }
    url->rawPath_ = rest;
    url->text_ = text;
    return url;
}

std::string URL::path() const { return percentDecode(rawPath_); }

// Decodes before splitting, so an encoded slash separates components as well. "/a/b/" gives "b",
// and "/" stays "/".
std::string URL::lastPathComponent() const {
    std::string p = path();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".profile" has none, "a.tar.gz" has
    // "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

}  // namespace kw
