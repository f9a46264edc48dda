// Interface tables: what a connection may receive and send. They stand in for the protocol
// records that a typed object system would carry: for every selector, the kinds each argument
// may have and, for methods that answer, the kinds of the reply's arguments. A message that
// does not match the receiver's exported interface ends that connection.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kw::xpc {

// Value kinds on the wire, as bits so that an argument can allow several.
enum Kind : uint16_t {
    kNil = 1 << 0,
    kBoolean = 1 << 1,
    kNumber = 1 << 2,
    kString = 1 << 3,
    kData = 1 << 4,
    kURL = 1 << 5,
    kArray = 1 << 6,
    kDictionary = 1 << 7,
    kError = 1 << 8,
    kNull = 1 << 9,  // the null object, distinct from nil
};

// The largest message body a method takes unless it says otherwise: requests and their
// answers are small, and a connection reserves no more for a frame than its interfaces allow.
inline constexpr uint32_t kSmallMessage = 64 * 1024;

struct Method {
    std::string selector;
    std::vector<uint16_t> arguments;  // allowed kinds per argument
    bool answers = false;             // takes a reply block
    std::vector<uint16_t> reply;      // allowed kinds per reply argument
    // Largest encoded body of a message (selector and arguments) and of its reply; larger
    // ones are neither sent nor accepted.
    uint32_t maxBytes = kSmallMessage;
    uint32_t maxReplyBytes = kSmallMessage;
};

class NSXPCInterface final {
public:
    static std::shared_ptr<const NSXPCInterface> interfaceWithProtocol(std::string name, std::vector<Method> methods);

    const std::string& name() const { return name_; }
    // The method with this selector, or null.
    const Method* method(std::string_view selector) const;
    // The largest message body of any method, and the largest reply of any answering one.
    uint32_t maxMessageBytes() const { return maxMessageBytes_; }
    uint32_t maxReplyBytes() const { return maxReplyBytes_; }

private:
    std::string name_;
    std::vector<Method> methods_;
    std::unordered_map<std::string_view, size_t> index_;
    uint32_t maxMessageBytes_ = 0;
    uint32_t maxReplyBytes_ = 0;
};

}  // namespace kw::xpc
