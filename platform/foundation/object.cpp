/*
 * Gives objects a readable name and description for logs, built from their dynamic type and
 * address.
 */
#include "platform/foundation/object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace kw {

std::string Object::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    // The result is allocated with malloc, hence the free below; on failure the mangled name is
    // used. "kw::URL" ends up as "URL".
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    // Namespaces are ours, not part of the name the logs show.
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string Object::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + className() + ": " + address + ">";
}

}  // namespace kw
