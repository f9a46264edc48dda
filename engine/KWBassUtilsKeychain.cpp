// KWBassUtils: generic passwords for the host, kept in the user's secret store. The store's
// module is loaded the first time a host asks; without it the store is out of reach: nothing is
// stored and no password found.
#include "engine/KWBassUtils.h"

#include "platform/audio/core/modules.h"
#include "platform/security/Keychain.h"

namespace {

const kw::keychain::KeychainCalls* keychain() {
    static const auto* calls = kw::audio::loadModuleTable<kw::keychain::KeychainCalls>(kw::keychain::kKeychainModule,
                                                                                       kw::keychain::kKeychainEntry);
    return calls;
}

}  // namespace

void KWBassUtils::addKeychainServiceName(const std::string& service, const std::string& account,
                                         const std::string& password) {
    if (const auto* calls = keychain()) calls->add(service, account, password);
}

void KWBassUtils::removeKeychainServiceName(const std::string& service, const std::string& account) {
    if (const auto* calls = keychain()) calls->remove(service, account);
}

std::optional<std::string> KWBassUtils::getKeychainPasswordForServiceName(const std::string& service,
                                                                          const std::string& account) {
    const auto* calls = keychain();
    return calls ? calls->find(service, account) : std::string();
}
