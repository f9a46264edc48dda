/*
 * Stores an exception's parts and joins name and reason once, so what() need not allocate.
 */
#include "platform/foundation/exception.h"

namespace kw {

// what_ is declared last, so it is built from the finished members, not the moved-from parameters.
Exception::Exception(std::string name, std::string reason, Dictionary userInfo)
    : name_(std::move(name)),
      reason_(std::move(reason)),
      userInfo_(std::move(userInfo)),
      what_(name_ + ": " + reason_) {}

}  // namespace kw
