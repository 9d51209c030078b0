/*
 * Turns named commands with string arguments into calls on one AccountClient, created on first use
 * and kept in the Context. A command that reaches the server reads account.json again and checks
 * its URL before sending anything, then hands the outcome back as JSON. A successful sign-up or
 * login saves the e-mail and server, marks the client signed in, and may then go on to a
 * second-factor step whose failure does not undo the sign-in. Local and transport failures travel
 * as error text, while a refusal by the server is still an ordinary answer.
 */
#include "src/account/account_commands.hpp"

#include "src/account/account_client.hpp"
#include "src/account/account_file.hpp"
#include "src/account/mfa.hpp"
#include "src/account/server_url.hpp"
#include "src/commands/registry.hpp"

namespace commands::account {

namespace {

using Json = nlohmann::json;

// Goes through text because ordered_json and json are different types. The replace handler swaps
// invalid UTF-8 for U+FFFD, where dump would otherwise throw. Field order is lost: success, error
// comes out as error, success, since json sorts its keys.
Json plain(const nlohmann::ordered_json& o) {
    return Json::parse(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The server of this command, read afresh. A stored plain-http URL to another machine is
// refused here too, since account.json may have been edited by hand.
std::expected<std::string, std::string> server_for_use(AccountClient& c, AccountFile& file) {
    file = load_account_file(c.data_dir());
    std::string base = base_url_of(file);
    if (auto ok = check_server_url(base); !ok) return std::unexpected(ok.error());
    return base;
}

// Saves before touching the client, so a failed write leaves the signed-in state as it was. Base
// is the URL in effect, so signing in with no server stored writes the default into account.json,
// and later loads no longer depend on the build's default.
Answer record_sign_in(AccountClient& c, const std::string& base, const std::string& email) {
    AccountFile file = load_account_file(c.data_dir());
    file.email = email;
    file.server_url = base;
    if (auto r = save_account_file(c.data_dir(), file); !r) return std::unexpected(r.error().message);
    c.set_signed_in(base, email);
    return Json();
}

}  // namespace

// Sends no request. The e-mail comes from the file and logged_in from the client's memory, so
// after a restart an address can be shown with logged_in false.
Answer account_get_status(AccountClient& c) {
    AccountFile file = load_account_file(c.data_dir());
    bool stored_password = false;
    if (file.email) {
        auto pw = c.keychain().get(kPasswordService, *file.email);
        // Two layers: the first test is false when the keychain failed, the second when it holds
        // no entry. Both are reported as no stored password.
        stored_password = pw && pw->has_value();
    }
    nlohmann::ordered_json o;
    o["server_url"] = base_url_of(file);
    o["email"] = file.email ? nlohmann::ordered_json(*file.email) : nlohmann::ordered_json(nullptr);
    o["logged_in"] = c.server_url().has_value();
    o["stored_password"] = stored_password;
    return plain(o);
}

// The URL is normalised first, so the check, the file and the answer all see the same text. Blank
// input therefore stores the default server. Loading the file before saving keeps the remembered
// e-mail.
Answer account_set_server_url(AccountClient& c, const std::string& url) {
    std::string normal = effective_server_url(url);
    if (auto ok = check_server_url(normal); !ok) return std::unexpected(ok.error());
    AccountFile file = load_account_file(c.data_dir());
    file.server_url = normal;
    if (auto r = save_account_file(c.data_dir(), file); !r) return std::unexpected(r.error().message);
    return normal;
}

Answer account_save_password(AccountClient& c, const std::string& email, const std::string& password) {
    auto r = c.keychain().set(kPasswordService, email, password);
    if (!r) {
        bool unaddressable = r.error().kind == platform::keychain::Failure::Kind::cannot_address;
        return std::unexpected((unaddressable ? "keyring entry: " : "keyring set: ") + r.error().message);
    }
    return Json();
}

Answer account_mfa_save_secret(AccountClient& c, const std::string& email, const std::string& secret) {
    // The code itself is thrown away. Making one proves the secret is usable, so a secret that
    // yields none is refused before anything is stored.
    if (auto code = totp_code_now(secret, c.clock()); !code) return std::unexpected(code.error());
    if (auto r = set_mfa_secret(c, email, secret); !r) return std::unexpected(r.error());
    return Json();
}

Answer account_mfa_has_secret(AccountClient& c, const std::string& email) {
    return get_mfa_secret(c, email).has_value();
}

Answer account_forget(AccountClient& c, const std::string& email) {
    auto r = c.keychain().remove(kPasswordService, email);
    // An entry that cannot be addressed counts as already gone, since account_save_password fails
    // for that kind too. Any other failure returns here, before the MFA secret and the file are
    // touched.
    if (!r && r.error().kind != platform::keychain::Failure::Kind::cannot_address)
        return std::unexpected("keyring delete: " + r.error().message);
    delete_mfa_secret(c, email);
    AccountFile file = load_account_file(c.data_dir());
    // The comparison is exact, including case. Forgetting some other address leaves the remembered
    // one in place, and the server choice is kept either way.
    if (file.email && *file.email == email) {
        file.email.reset();
        if (auto s = save_account_file(c.data_dir(), file); !s) return std::unexpected(s.error().message);
    }
    return Json();
}

// Clears only the in-memory sign-in. The remembered e-mail and stored password stay, so
// account_silent_relogin can still use them.
Answer account_logout(AccountClient& c) {
    c.clear_signed_in();
    return Json();
}

// The token is what signup, login, verify and resend expect back as csrfToken, so the view calls
// this before them.
Answer account_get_csrf(AccountClient& c) {
    AccountFile file;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto token = fetch_csrf(c, *base);
    if (!token) return std::unexpected(token.error());
    return *token;
}

namespace {

Answer sign_in(AccountClient& c, const std::string& path, const std::string& email, const std::string& password,
               const std::string& csrf, bool signup) {
    AccountFile file;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto reply = post_credentials(c, *base, path, email, password, csrf);
    if (!reply) return std::unexpected(reply.error());
    // A refusal, such as a wrong password, goes back as a value with success false, and nothing is
    // recorded.
    if (!reply->success) return plain(reply->to_json());
    if (auto r = record_sign_in(c, *base, email); !r) return r;
    if (signup) {
        bool verification = reply->code == "VERIFICATION_REQUIRED" || reply->code == "EMAIL_VERIFICATION_REQUIRED";
        // The optional also passes when it is absent: no code and no mfa_required leads to
        // enrolment, while mfa_required true or either verification code skips it.
        if (!verification && reply->mfa_required != true) {
            if (auto e = enrol_totp(c, *base, email); !e)
                c.write_stderr_line("[account] auto-enrol TOTP failed (non-fatal): " + e.error());
        }
    } else {
        (void)silent_mfa_verify(c, *base, email);
    }
    // The answer is the reply to the credentials, whatever the step above gave.
    return plain(reply->to_json());
}

}  // namespace

Answer account_signup(AccountClient& c, const std::string& email, const std::string& password,
                      const std::string& csrf) {
    return sign_in(c, "/auth/email/signup", email, password, csrf, true);
}

Answer account_login(AccountClient& c, const std::string& email, const std::string& password, const std::string& csrf) {
    return sign_in(c, "/auth/email/login", email, password, csrf, false);
}

// Answers false when there is nothing to sign in with or the server refuses the credentials, and
// an error when the keychain or a request fails.
Answer account_silent_relogin(AccountClient& c) {
    AccountFile file = load_account_file(c.data_dir());
    if (!file.email) return false;
    auto pw = c.keychain().get(kPasswordService, *file.email);
    if (!pw) {
        if (pw.error().kind == platform::keychain::Failure::Kind::cannot_address) return false;
        return std::unexpected("keyring get: " + pw.error().message);
    }
    if (!*pw) return false;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto csrf = fetch_csrf(c, *base);
    if (!csrf) return std::unexpected(csrf.error());
    // The double star opens the keychain result and then the optional inside it; the two checks
    // above make both valid.
    auto reply = post_credentials(c, *base, "/auth/email/login", *file.email, **pw, *csrf);
    if (!reply) return std::unexpected(reply.error());
    if (!reply->success) return false;
    // Nothing is saved here, because the e-mail was itself read from account.json.
    c.set_signed_in(*base, *file.email);
    (void)silent_mfa_verify(c, *base, *file.email);
    return true;
}

Answer account_verify(AccountClient& c, const std::string& email, const std::string& code, const std::string& csrf) {
    AccountFile file;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto reply = verify_email_code(c, *base, email, code, csrf);
    if (!reply) return std::unexpected(reply.error());
    // A successful verification changes no local state; the reply is only passed on.
    return plain(reply->to_json());
}

Answer account_resend(AccountClient& c, const std::string& email, const std::string& csrf) {
    AccountFile file;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto reply = resend_verification(c, *base, email, csrf);
    if (!reply) return std::unexpected(reply.error());
    return plain(reply->to_json());
}

Answer account_mfa_verify(AccountClient& c, const std::string& code) {
    AccountFile file;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto reply = submit_mfa_code(c, *base, code);
    if (!reply) return std::unexpected(reply.error());
    return plain(reply->to_json());
}

Answer account_mfa_silent_verify(AccountClient& c) {
    AccountFile file = load_account_file(c.data_dir());
    // With no remembered e-mail the answer is false and the server is not contacted.
    // account_mfa_enroll treats the same case as an error.
    if (!file.email) return false;
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    auto ok = silent_mfa_verify(c, *base, *file.email);
    if (!ok) return std::unexpected(ok.error());
    return *ok;
}

Answer account_mfa_enroll(AccountClient& c) {
    AccountFile file = load_account_file(c.data_dir());
    if (!file.email) return std::unexpected("No remembered email — sign in first.");
    auto base = server_for_use(c, file);
    if (!base) return std::unexpected(base.error());
    if (auto r = enrol_totp(c, *base, *file.email); !r) return std::unexpected(r.error());
    return Json();
}

namespace {

// Later commands in the same Context get the same client, which is how a sign-in by one is seen by
// the next. If creation fails the slot stays null and the next command tries again. The Context
// keeps ownership of the returned pointer.
AccountClient* client_of(Context& ctx) {
    if (!ctx.account) ctx.account = AccountClient::create();
    return ctx.account.get();
}

using Body = std::function<Answer(AccountClient&, const std::vector<std::string>&)>;

// A command whose arguments are the named strings, decoded before the body runs.
void add(const std::string& name, std::vector<std::string> keys, Body body) {
    // The lambda owns its name, keys and body because it outlives this call. Values are pushed in
    // key order, so keys email, password arrive as a[0] and a[1].
    register_command(
        name, [name, keys = std::move(keys), body = std::move(body)](const Json& args, Context& ctx) -> CommandResult {
            std::vector<std::string> values;
            for (const auto& k : keys) {
                // The first argument that fails to decode ends the command, before a client is
                // created for it.
                auto v = string_arg(args, k, name);
                if (!v) return std::unexpected(v.error());
                values.push_back(std::move(*v));
            }
            AccountClient* c = client_of(ctx);
            if (!c) return std::unexpected(std::string("account client unavailable"));
            return body(*c, values);
        });
}

}  // namespace

// Each a[i] must match its key list by position, and the index is not range-checked. In
// account_login a[2] is csrfToken; a key inserted before it would shift it to a[3].
void register_account_commands() {
    using V = const std::vector<std::string>&;
    add("account_get_status", {}, [](AccountClient& c, V) { return account_get_status(c); });
    add("account_set_server_url", {"url"}, [](AccountClient& c, V a) { return account_set_server_url(c, a[0]); });
    add("account_save_password", {"email", "password"},
        [](AccountClient& c, V a) { return account_save_password(c, a[0], a[1]); });
    add("account_mfa_save_secret", {"email", "secret"},
        [](AccountClient& c, V a) { return account_mfa_save_secret(c, a[0], a[1]); });
    add("account_mfa_has_secret", {"email"}, [](AccountClient& c, V a) { return account_mfa_has_secret(c, a[0]); });
    add("account_forget", {"email"}, [](AccountClient& c, V a) { return account_forget(c, a[0]); });
    add("account_logout", {}, [](AccountClient& c, V) { return account_logout(c); });
    add("account_get_csrf", {}, [](AccountClient& c, V) { return account_get_csrf(c); });
    add("account_signup", {"email", "password", "csrfToken"},
        [](AccountClient& c, V a) { return account_signup(c, a[0], a[1], a[2]); });
    add("account_login", {"email", "password", "csrfToken"},
        [](AccountClient& c, V a) { return account_login(c, a[0], a[1], a[2]); });
    add("account_silent_relogin", {}, [](AccountClient& c, V) { return account_silent_relogin(c); });
    add("account_verify", {"email", "code", "csrfToken"},
        [](AccountClient& c, V a) { return account_verify(c, a[0], a[1], a[2]); });
    add("account_resend", {"email", "csrfToken"}, [](AccountClient& c, V a) { return account_resend(c, a[0], a[1]); });
    add("account_mfa_verify", {"code"}, [](AccountClient& c, V a) { return account_mfa_verify(c, a[0]); });
    add("account_mfa_silent_verify", {}, [](AccountClient& c, V) { return account_mfa_silent_verify(c); });
    add("account_mfa_enroll", {}, [](AccountClient& c, V) { return account_mfa_enroll(c); });
}

}  // namespace commands::account
