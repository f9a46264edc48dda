// An exception with a name, a reason and user information, for the few places that raise.
#pragma once

#include "platform/foundation/object.h"

#include <exception>

namespace kw {

class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason, Dictionary userInfo = {});

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const Dictionary& userInfo() const { return userInfo_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string name_;
    std::string reason_;
    Dictionary userInfo_;
    std::string what_;
};

}  // namespace kw
