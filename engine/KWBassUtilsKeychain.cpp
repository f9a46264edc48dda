// Generic passwords on the freedesktop Secret Service (the store of the user's desktop session):
// items carry the service and account as attributes and the password as their secret, so
// nothing is ever written in the clear by us.
#include "engine/KWBassUtils.h"

#include <libsecret/secret.h>

namespace {

const SecretSchema* passwordSchema()
{
    static const SecretSchema schema = {
        "com.tressow.kwbass.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

void dropError(GError* error)
{
    if (error) g_error_free(error);
}

}  // namespace

void KWBassUtils::addKeychainServiceName(const std::string& service, const std::string& account,
                                         const std::string& password)
{
    GError* error = nullptr;
    // Storing under attributes that an item already has replaces that item's password.
    std::string label = service + " (" + account + ")";
    secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                               &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    dropError(error);
}

void KWBassUtils::removeKeychainServiceName(const std::string& service, const std::string& account)
{
    GError* error = nullptr;
    secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    dropError(error);
}

std::optional<std::string> KWBassUtils::getKeychainPasswordForServiceName(const std::string& service,
                                                                          const std::string& account)
{
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(passwordSchema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    dropError(error);
    if (!secret) return std::string();
    std::string text(secret);
    secret_password_free(secret);
    // The service hands back the bytes it was given; anything that is not UTF-8 is no text.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}
