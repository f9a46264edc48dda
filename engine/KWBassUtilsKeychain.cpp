// KWBassUtils: generic passwords for the host, kept in the user's secret store.
#include "engine/KWBassUtils.h"

#include "platform/security/Keychain.h"

void KWBassUtils::addKeychainServiceName(const std::string& service, const std::string& account,
                                         const std::string& password) {
    kw::keychain::addGenericPassword(service, account, password);
}

void KWBassUtils::removeKeychainServiceName(const std::string& service, const std::string& account) {
    kw::keychain::deleteGenericPassword(service, account);
}

std::optional<std::string> KWBassUtils::getKeychainPasswordForServiceName(const std::string& service,
                                                                          const std::string& account) {
    return kw::keychain::findGenericPassword(service, account);
}
