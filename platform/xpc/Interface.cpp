/*
 * Builds an immutable, shared description of an interface and looks its methods up by selector
 * through an index of positions in the method list.
 */
#include "platform/xpc/Interface.h"

namespace kwxpc {

std::shared_ptr<const NSXPCInterface> NSXPCInterface::interfaceWithProtocol(std::string name,
                                                                          std::vector<Method> methods) {
    auto interface = std::shared_ptr<NSXPCInterface>(new NSXPCInterface);
    interface->name_ = std::move(name);
    interface->methods_ = std::move(methods);
    for (size_t i = 0; i < interface->methods_.size(); ++i)
        interface->index_.emplace(interface->methods_[i].selector, i);
    return interface;
}

// Null for an unknown selector; otherwise the pointer leads into methods_, so it must not outlive
// the interface.
const Method* NSXPCInterface::method(std::string_view selector) const {
    auto it = index_.find(selector);
    return it == index_.end() ? nullptr : &methods_[it->second];
}

}  // namespace kwxpc
