/*
 * Stores, finds and removes passwords through libsecret's blocking calls, with the service and
 * account names as search attributes. Each method refuses an empty account before calling
 * libsecret, then turns a GError into a Failure and the plain result into a value. One shared
 * object without state of its own serves the whole process.
 */
#include "src/platform/keychain.hpp"

#include <libsecret/secret.h>

namespace platform::keychain {

namespace {

const SecretSchema* schema() {
    // libsecret also matches on the schema name here, so changing it or the attribute names would
    // leave items already stored out of reach.
    static const SecretSchema s = {
        "org.quillmarsh.Password",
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
    return &s;
}

Failure unaddressable() {
    return {Failure::Kind::cannot_address, "an empty account name cannot be addressed"};
}

// Takes ownership of e: the message is copied out before the error is freed. A null e gives the
// generic text.
Failure from_gerror(GError* e) {
    Failure f{Failure::Kind::other, e && e->message ? e->message : "unknown Secret Service error"};
    if (e) g_error_free(e);
    return f;
}

class SecretService final : public Keychain {
   public:
    Outcome<std::optional<std::string>> get(const std::string& service, const std::string& account) override {
        if (account.empty()) return std::unexpected(unaddressable());
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
        if (err) return std::unexpected(from_gerror(err));
        // No error and no password means there is no such item.
        if (!pw) return std::optional<std::string>{};
        std::string out(pw);
        secret_password_free(pw);
        return std::optional<std::string>(std::move(out));
    }

    Outcome<void> set(const std::string& service, const std::string& account, const std::string& secret) override {
        if (account.empty()) return std::unexpected(unaddressable());
        GError* err = nullptr;
        std::string label = service + " " + account;
        gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                       &err, "service", service.c_str(), "account", account.c_str(), nullptr);
        // from_gerror accepts null, so a plain false without an error still gives a failure.
        if (err || !ok) return std::unexpected(from_gerror(err));
        return {};
    }

    Outcome<bool> remove(const std::string& service, const std::string& account) override {
        if (account.empty()) return std::unexpected(unaddressable());
        GError* err = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "account",
                                                      account.c_str(), nullptr);
        if (err) return std::unexpected(from_gerror(err));
        // FALSE without an error means nothing matched.
        return removed != FALSE;
    }
};

}  // namespace

std::shared_ptr<Keychain> system_keychain() {
    static auto k = std::make_shared<SecretService>();
    return k;
}

}  // namespace platform::keychain
