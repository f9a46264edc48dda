/*
 * Builds a method table once, read-only afterwards, and finds its entries by selector through a
 * hash index.
 */
#include "platform/xpc/NSXPCInterface.h"

#include <algorithm>

namespace kw::xpc {

std::shared_ptr<const NSXPCInterface> NSXPCInterface::interfaceWithProtocol(std::string name,
                                                                            std::vector<Method> methods) {
    auto interface = std::shared_ptr<NSXPCInterface>(new NSXPCInterface);
    interface->name_ = std::move(name);
    interface->methods_ = std::move(methods);
    for (size_t i = 0; i < interface->methods_.size(); ++i) {
        const Method& m = interface->methods_[i];
        // Keys view the strings inside methods_, so that vector must be in place first and never
        // change later; of duplicate selectors, the first wins.
        interface->index_.emplace(m.selector, i);
        interface->maxMessageBytes_ = std::max(interface->maxMessageBytes_, m.maxBytes);
        if (m.answers) interface->maxReplyBytes_ = std::max(interface->maxReplyBytes_, m.maxReplyBytes);
    }
    return interface;
}

// The result points into methods_ and is valid only while the interface lives.
const Method* NSXPCInterface::method(std::string_view selector) const {
    auto it = index_.find(selector);
    return it == index_.end() ? nullptr : &methods_[it->second];
}

}  // namespace kw::xpc
