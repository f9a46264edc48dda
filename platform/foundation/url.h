// A URL: a local file (file://) or a network resource (http, https, ...). Objects are shared and
// compared by identity where the system compares "the same URL object"; isEqual compares text.
#pragma once

#include "platform/foundation/object.h"

#include <optional>

namespace kw {

class URL;
using URLRef = std::shared_ptr<URL>;

class URL final : public Object {
public:
    // A file URL for an absolute path (a relative one is taken from the working folder);
    // characters outside the unreserved set are percent-encoded in the text. Null for "".
    static URLRef fileURLWithPath(const std::string& path);
    // Parses "scheme:[//authority]path[?query][#fragment]". Null when there is no valid scheme
    // or the text holds spaces or control characters.
    static URLRef URLWithString(const std::string& text);

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    std::string path() const;  // percent-decoded
    const std::string& query() const { return query_; }
    const std::string& fragment() const { return fragment_; }
    bool isFileURL() const { return scheme_ == "file"; }
    std::string lastPathComponent() const;
    std::string pathExtension() const;  // without the dot; "" when none

    bool isEqual(const URL& other) const { return text_ == other.text_; }
    std::string description() const override { return text_; }

private:
    std::string text_, scheme_, host_, rawPath_, query_, fragment_;
    std::optional<int> port_;
};

// Percent-decoding; malformed escapes are kept as they stand.
std::string percentDecode(const std::string& text);

}  // namespace kw
