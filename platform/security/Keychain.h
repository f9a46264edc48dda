// Generic passwords in the user's secret store: the freedesktop Secret Service of the desktop
// session. Items carry the service and account as attributes and the password as their secret,
// so nothing is ever written in the clear by us.
//
// These calls live in a module of their own (libKWBass-keychain.so) that the engine loads the
// first time a host asks for a password: the store's client library and the desktop bus
// libraries under it are mapped by no process that never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kw::keychain {

// Stores the password of (service, account); an item with those attributes gets the new one.
// False when the store refused it.
bool addGenericPassword(const std::string& service, const std::string& account, const std::string& password);
// Deletes the item of (service, account); false when the store refused it.
bool deleteGenericPassword(const std::string& service, const std::string& account);
// The password of (service, account); "" for no such item (or an unreachable store), none when
// the stored bytes are not UTF-8 text.
std::optional<std::string> findGenericPassword(const std::string& service, const std::string& account);

// The module's table of these calls, answered by its one exported entry point.
inline constexpr char kKeychainModule[] = "libKWBass-keychain.so";
inline constexpr char kKeychainEntry[] = "kw_keychain_calls";
struct KeychainCalls {
    static constexpr uint32_t kAbi = 1;
    uint32_t abi;
    decltype(&addGenericPassword) add;
    decltype(&deleteGenericPassword) remove;
    decltype(&findGenericPassword) find;
};

}  // namespace kw::keychain
