/*
 * Stores, deletes and looks up passwords through libsecret's blocking calls. All three functions
 * use the same schema and the same service and account attributes, so what one stores the others
 * can match. A constant table holds their addresses, and the module's C entry point returns that
 * table.
 */
#include "platform/security/Keychain.h"

#include <libsecret/secret.h>

namespace kw::keychain {
namespace {

// With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it would hide items
// already stored. The null name ends the attribute list.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {
        "com.tressow.kwbass.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// True when there was no error; the error is freed either way.
bool succeeded(GError* error) {
    if (!error) return true;
    g_error_free(error);
    return false;
}

}  // namespace

bool addGenericPassword(const std::string& service, const std::string& account, const std::string& password) {
    GError* error = nullptr;
    // Storing under attributes that an item already has replaces that item's password.
    const std::string label = service + " (" + account + ")";
    // The attribute pairs are variadic, and the final null tells libsecret where they stop.
    const bool stored =
        secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(),
                                   nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    return succeeded(error) && stored;
}

bool deleteGenericPassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // The call also returns false when nothing matched, so the result is ignored and deleting an
    // absent item counts as success.
    secret_password_clear_sync(passwordSchema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    return succeeded(error);
}

std::optional<std::string> findGenericPassword(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(passwordSchema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    // Called just to free the error; a failed lookup leaves secret null and takes the same path as
    // a missing item.
    succeeded(error);
    if (!secret) return std::string();
    std::string text(secret);
    secret_password_free(secret);
    // The store hands back the bytes it was given; anything that is not UTF-8 is no text.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
    return text;
}

namespace {
const KeychainCalls kCalls = {KeychainCalls::kAbi, addGenericPassword, deleteGenericPassword, findGenericPassword};
}  // namespace

}  // namespace kw::keychain

// C linkage keeps the symbol name equal to kKeychainEntry, so it can be looked up by that string.
extern "C" __attribute__((visibility("default"))) const void* kw_keychain_calls() { return &kw::keychain::kCalls; }
