#include "extensions/quillmarsh/web_account.hpp"

#include <nlohmann/json.hpp>

#include "common/json_strict.hpp"
#include "common/sql_quote.hpp"
#include "duckdb/common/http_util.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "extensions/quillmarsh/client_settings.hpp"
#include "extensions/quillmarsh/opaque-client/opaque_client.h"
#include "extensions/quillmarsh/quillmarsh_extension.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/server_url.hpp"

namespace duckdb {

namespace {

using json = nlohmann::json;

// Thrown by PostJson for any reply with status 429, in place of the server's own text.
constexpr const char* kReplayRefusal =
    "HTTP POST failed: HTTP 429 - Too Many Requests. This may be due to TOTP code replay protection. Please "
    "generate a fresh TOTP code and try again.";

// The two flows word their refusals alike but cut the server's text at different lengths.
struct Flow {
    const char* prefix;
    // Bytes of the body quoted when the status is outside 2xx.
    size_t status_excerpt;
    // Bytes of the body quoted when a reply cannot be used, for instance because it is not JSON.
    size_t preview;
};
constexpr Flow kRegistration{"quillmarsh_register_user", 500, 500};
// FetchCsrfToken recognises the login flow by the address of this constant, so a Flow has to be
// handed on by reference; a copy would be treated as registration.
constexpr Flow kLogin{"quillmarsh_login", 200, 100};

// A body of exactly the limit stays as it is: with limit 500, 500 bytes come back unchanged and
// 501 become the first 500 plus the marker.
std::string Marked(const std::string& body, size_t limit) {
    return body.size() > limit ? body.substr(0, limit) + "... (truncated)" : body;
}

// Value::ToString would turn a NULL into the word "NULL"; empty text instead fails the later
// checks as a missing argument should.
std::string TextOf(const Value& value) {
    return value.IsNull() ? std::string() : value.ToString();
}

// Gives nullopt for text that does not parse, so that each caller can name the step that failed.
std::optional<json> ParseReply(const std::string& body) {
    return qm::json::try_parse(body);
}

// True for a JSON true and nothing else: a missing member, 1 or the string "true" all count as
// false, so a reply has to state its success outright.
bool IsTrue(const json& root, const char* key) {
    if (!root.is_object()) return false;
    auto member = root.find(key);
    return member != root.end() && member->is_boolean() && member->get<bool>();
}

// The member's text; empty when absent or not a string.
std::string StringMember(const json& root, const char* key) {
    if (!root.is_object()) return {};
    auto member = root.find(key);
    return member != root.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// Tells a missing or wrongly typed member from an empty string, which StringMember reports alike.
bool HasStringMember(const json& root, const char* key) {
    if (!root.is_object()) return false;
    auto member = root.find(key);
    return member != root.end() && member->is_string();
}

// Writes one line without spaces, members in the order they were inserted. Bytes that are not
// valid UTF-8 are replaced; with the default handler dump would throw on them, and a password or
// e-mail can hold any bytes.
std::string Compact(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct PlainReply {
    uint16_t status = 0;
    std::string body;
    HTTPHeaders headers;
};

bool IsSuccess(uint16_t status) {
    return status >= 200 && status <= 299;
}

// The account pages' replies are small JSON documents.
constexpr idx_t kMaxAccountReply = 1048576;

// One attempt: a repeated sign-up or code check could be refused as a replay.
unique_ptr<HTTPParams> PlainParams(ClientContext& context, const std::string& url, const RequestDeadline& deadline) {
    auto& db = DatabaseInstance::GetDatabase(context);
    auto params = HTTPUtil::Get(db).InitializeParameters(db, url);
    // Puts both the time limit and the size limit on the request. The parameters can be null,
    // which the callers have to test before dereferencing them.
    if (params) deadline.Apply(*params, kMaxAccountReply);
    return params;
}

// Returns whatever status the server sent without judging it; FetchCsrfToken does that, since the
// two flows word the refusal differently.
PlainReply PlainGet(ClientContext& context, const std::string& url) {
    RequestDeadline deadline(DatabaseInstance::GetDatabase(context));
    auto params = PlainParams(context, url, deadline);
    if (!params) throw IOException("HTTP GET failed: Could not initialize HTTP parameters");
    PlainReply out;
    GetRequestInfo info(
        url, HTTPHeaders(), *params, [](const HTTPResponse&) { return true; },
        [&](const_data_ptr_t data, idx_t length) {
            out.body.append(const_char_ptr_cast(data), length);
            return true;
        });
    // Makes the HTTP layer hand back a failed request as a response instead of throwing, so the
    // check below can describe the failure through the deadline.
    info.try_request = true;
    auto response = HTTPUtil::Get(DatabaseInstance::GetDatabase(context)).Request(info);
    if (response->HasRequestError()) throw IOException("HTTP GET failed: %s", deadline.FailureOf(*response));
    out.status = static_cast<uint16_t>(response->status);
    return out;
}

// Posts JSON; a status outside 2xx is refused with the server's text cut to the flow's length.
std::string PostJson(ClientContext& context, const Flow& flow, const std::string& url, const std::string& body,
                     const std::string& cookie, HTTPHeaders* response_headers = nullptr) {
    RequestDeadline deadline(DatabaseInstance::GetDatabase(context));
    auto params = PlainParams(context, url, deadline);
    if (!params) throw IOException("HTTP POST failed: Could not initialize HTTP parameters");
    HTTPHeaders headers;
    headers.Insert("Content-Type", "application/json");
    // An empty cookie means no session yet, and then the header is left out altogether.
    if (!cookie.empty()) headers.Insert("Cookie", cookie);
    // Takes a pointer and a size, so the body must stay alive until the request has returned.
    PostRequestInfo info(url, headers, *params, const_data_ptr_cast(body.data()), body.size());
    info.try_request = true;
    auto response = HTTPUtil::Get(DatabaseInstance::GetDatabase(context)).Request(info);
    if (response->HasRequestError()) throw IOException("HTTP POST failed: %s", deadline.FailureOf(*response));
    // Login and RegisterUser ask for the headers because the session cookie is there and not in
    // the body.
    if (response_headers) *response_headers = response->headers;
    auto status = static_cast<uint16_t>(response->status);
    // Has to come before the general status check, which would otherwise report 429 with the
    // server's text.
    if (status == 429) throw IOException(kReplayRefusal);
    if (!IsSuccess(status)) {
        throw IOException("HTTP POST failed: HTTP %d - %s", status, Marked(info.buffer_out, flow.status_excerpt));
    }
    return info.buffer_out;
}

struct AccountUrl {
    std::string base;
    std::string email;
};

// Splits at the last "/" and checks the base the way every sign-in URL is checked, user
// information included, so that "http://localhost:1@elsewhere" cannot pass as local.
AccountUrl SplitAccountUrl(ClientContext& context, const std::string& url, const Flow& flow,
                           const std::string& format_refusal) {
    auto slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size()) throw InvalidInputException(format_refusal);
    AccountUrl out{url.substr(0, slash), url.substr(slash + 1)};
    if (!StringUtil::StartsWith(out.base, "http://") && !StringUtil::StartsWith(out.base, "https://")) {
        throw InvalidInputException("%s: URL must start with http:// or https://", flow.prefix);
    }
    // Called for its checks even where the result goes unused: it throws for user information and
    // for plain HTTP to a host that is not local.
    auto server = ParseServerEndpoint(out.base, flow.prefix);
    // Where IsQuillmarshTenant holds, the server must also match the configured one, and this is
    // settled before any request leaves.
    if (IsQuillmarshTenant(context)) RequireConfiguredServer(server, ConfiguredServerUrl(context), flow.prefix);
    return out;
}

// The C function returns 0 for an accepted password and is given the length in bytes, so six
// two-byte characters reach the minimum of 12.
bool PasswordAccepted(const std::string& password) {
    return registration_validate_password(reinterpret_cast<const uint8_t*>(password.data()), password.size()) == 0;
}

// Length is tested before content: "12345" gets the length refusal, "12a456" the digits one. The
// code stays text throughout, so leading zeros are kept.
void CheckCode(const std::string& code, const std::string& length_refusal, const std::string& digits_refusal) {
    if (code.size() != 6) throw InvalidInputException(length_refusal);
    for (char c : code) {
        if (c < '0' || c > '9') throw InvalidInputException(digits_refusal);
    }
}

// Turns a failed lookup into an exception, so callers can use the reference without a null test.
RestApiSecretStorage& StorageOf(ClientContext& context) {
    auto* storage = RestApiSecretStorage::Lookup(context);
    if (!storage) throw IOException("No quillmarsh storage available");
    return *storage;
}

std::string FetchCsrfToken(ClientContext& context, const Flow& flow, const std::string& base) {
    // Compares addresses, not contents; see kLogin.
    const bool login = &flow == &kLogin;
    auto url = base + "/auth/csrf";
    PlainReply reply;
    try {
        reply = PlainGet(context, url);
        // Thrown inside the try on purpose, so a bad status gets the same "Failed to fetch CSRF
        // token" opening as a failed connection.
        if (!IsSuccess(reply.status)) {
            if (login) throw IOException("HTTP GET %s failed with status %d", url, reply.status);
            throw IOException("HTTP GET failed: HTTP %d - %s", reply.status, Marked(reply.body, flow.status_excerpt));
        }
    } catch (std::exception& e) {
        // RawMessage keeps the inner exception's type out of the middle of the new text.
        throw IOException("Failed to fetch CSRF token: %s", ErrorData(e).RawMessage());
    }
    auto preview = reply.body.substr(0, flow.preview);
    auto doc = ParseReply(reply.body);
    if (!doc) throw IOException("Failed to parse CSRF response. Response preview: %s", preview);
    // Login asks only that the field exists, registration that it is a string. A numeric token is
    // thus "missing" for registration but reads as empty text for login and is refused two steps
    // further on.
    if (login) {
        if (!doc->is_object() || !doc->contains("csrf_token")) {
            throw IOException("CSRF response missing csrf_token field. Response preview: %s", preview);
        }
    } else if (!HasStringMember(*doc, "csrf_token")) {
        throw IOException("CSRF response missing csrf_token field");
    }
    auto token = StringMember(*doc, "csrf_token");
    if (token.empty()) throw IOException("CSRF token is empty");
    return token;
}

// RegisterUser sends one such body twice, for the sign-up and for the login after it; the CSRF
// token is fetched once for both.
std::string CredentialsBody(const std::string& email, const std::string& password, const std::string& csrf) {
    nlohmann::ordered_json body;
    body["email"] = email;
    body["password"] = password;
    body["csrf_token"] = csrf;
    return Compact(body);
}

std::string SetCookieOf(const HTTPHeaders& headers) {
    return headers.HasHeader("set-cookie") ? headers.GetHeaderValue("set-cookie") : std::string();
}

// A cookie that is present but empty passes as an empty string; RegisterUser tests for that
// itself.
std::string SessionCookieFrom(const std::string& set_cookie) {
    if (set_cookie.empty()) throw IOException("Login response missing Set-Cookie header");
    auto value = SessionCookieValue(set_cookie);
    if (!value) throw IOException("Set-Cookie header missing session cookie: %s", set_cookie);
    return *value;
}

// Builds one column from two joined lists: the grouped secret and the confirmation command, then
// the QR text split at its line breaks. The URI contains the user's e-mail, so it goes in as a
// quoted literal; the doubled quotes inside the command belong to the SQL string around it.
std::string EnrolmentQuery(const std::string& totp_uri) {
    return "SELECT unnest([" + qm::sql::literal(GroupedTotpSecret(totp_uri)) +
           ", 'PRAGMA quillmarsh_verify_mfa(''804917'');'] || string_split(quillmarsh_qr(" +
           qm::sql::literal(totp_uri) + "), chr(10))) as qr_code;";
}

}  // namespace

std::optional<std::string> SessionCookieValue(const std::string& set_cookie) {
    static constexpr std::string_view kName = "session=";
    // A rejected hit resumes the search one character later, so a real cookie behind a lookalike
    // is still found.
    for (auto at = set_cookie.find(kName); at != std::string::npos; at = set_cookie.find(kName, at + 1)) {
        auto before = at;
        while (before > 0 && (set_cookie[before - 1] == ' ' || set_cookie[before - 1] == '\t')) --before;
        // The name must open the text or follow a separator, blanks aside. In "mysession=decoy;
        // Path=/, session=abc" the first hit follows "y" and is skipped; the second follows a
        // comma and a space and gives "abc".
        if (before > 0 && set_cookie[before - 1] != ';' && set_cookie[before - 1] != ',') continue;
        auto start = at + kName.size();
        // A cookie value holds neither ";" nor ",", so either ends it.
        auto end = set_cookie.find_first_of(";,", start);
        return set_cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::nullopt;
}

// Splits the secret into groups of four for reading or typing by hand: 32 characters give eight
// groups, 30 give seven and a last one of two. No "secret=" in the URI gives empty text.
std::string GroupedTotpSecret(const std::string& totp_uri) {
    auto at = totp_uri.find("secret=");
    if (at == std::string::npos) return {};
    // The length of "secret=".
    at += 7;
    auto secret = totp_uri.substr(
        at, totp_uri.find('&', at) == std::string::npos ? std::string::npos : totp_uri.find('&', at) - at);
    std::string out;
    // The condition on i keeps a space from appearing before the first group.
    for (size_t i = 0; i < secret.size(); i += 4) out += (i ? " " : "") + secret.substr(i, 4);
    return out;
}

// There is one slot for the whole storage: a newer enrolment replaces the older one, whichever
// connection it came from. That is why the state records its connection id.
void RestApiSecretStorage::StoreRegistrationState(PendingRegistration state) {
    std::lock_guard<std::mutex> lock(registration_mutex_);
    registration_ = std::move(state);
}

// Returns a copy, so callers can run slow requests with it while the lock is already released.
// Throws when nothing is pending.
PendingRegistration RestApiSecretStorage::GetRegistrationState() {
    std::lock_guard<std::mutex> lock(registration_mutex_);
    if (registration_.url.empty() || registration_.session_token.empty()) {
        throw IOException("No registration state found. Please run PRAGMA quillmarsh_register_user() first.");
    }
    return registration_;
}

void RestApiSecretStorage::ClearRegistrationState() {
    std::lock_guard<std::mutex> lock(registration_mutex_);
    // The empty URL of a fresh PendingRegistration is what GetRegistrationState takes for "nothing
    // pending".
    registration_ = PendingRegistration();
}

// Signs up, logs in, enrols a TOTP authenticator and returns the query that shows its secret and
// QR code. Nothing is stored until all of that has worked, so a failure on the way leaves an
// earlier pending enrolment untouched.
std::string RegisterUser(ClientContext& context, const FunctionParameters& parameters) {
    const auto& flow = kRegistration;
    if (parameters.values.size() < 2) {
        throw InvalidInputException("quillmarsh_register_user requires url_with_email and password parameters");
    }
    auto url = TextOf(parameters.values[0]);
    auto password = TextOf(parameters.values[1]);
    auto account = SplitAccountUrl(
        context, url, flow, "quillmarsh_register_user: Invalid format. Use 'https://host/path/user@example.com'");
    if (registration_validate_email(account.email.c_str()) != 0) {
        throw InvalidInputException("quillmarsh_register_user: Invalid email address format");
    }
    if (!PasswordAccepted(password)) {
        throw InvalidInputException("quillmarsh_register_user: Password must be at least 12 characters");
    }
    auto& storage = StorageOf(context);
    // Having nothing pending is the normal case here, and it arrives as an exception; the empty
    // catch means carrying on with a new sign-up.
    try {
        auto pending = storage.GetRegistrationState();
        // Server, e-mail and connection must all match before the secret is shown again; another
        // connection using the same e-mail goes through the sign-up instead.
        if (pending.url == account.base && !pending.totp_uri.empty() && pending.email == account.email &&
            pending.connection_id == context.GetConnectionId()) {
            return EnrolmentQuery(pending.totp_uri);
        }
    } catch (IOException&) {
    }

    auto csrf = FetchCsrfToken(context, flow, account.base);
    auto credentials = CredentialsBody(account.email, password, csrf);

    std::string reply;
    try {
        reply = PostJson(context, flow, account.base + "/auth/email/signup", credentials, "");
    } catch (std::exception& e) {
        throw IOException("Signup failed: %s", ErrorData(e).RawMessage());
    }
    if (reply.empty()) {
        throw IOException(
            "Signup response is empty - server may not be responding or HTTPS certificate validation failed");
    }
    auto doc = ParseReply(reply);
    if (!doc) throw IOException("Failed to parse signup response. Response preview: %s", reply.substr(0, flow.preview));
    if (!IsTrue(*doc, "success")) {
        auto error = StringMember(*doc, "error");
        throw IOException("Signup failed: %s", error.empty() ? "Unknown error" : error);
    }

    HTTPHeaders headers;
    try {
        // The session cookie needed for the enrolment is taken from this login, not from the
        // sign-up reply.
        reply = PostJson(context, flow, account.base + "/auth/email/login", credentials, "", &headers);
    } catch (std::exception& e) {
        throw IOException("Login failed: %s", ErrorData(e).RawMessage());
    }
    doc = ParseReply(reply);
    if (!doc) throw IOException("Failed to parse login response. Response preview: %s", reply.substr(0, flow.preview));
    if (!IsTrue(*doc, "success")) {
        auto error = StringMember(*doc, "error");
        throw IOException("Login failed: %s", error.empty() ? "Unknown error" : error);
    }
    auto session = SessionCookieFrom(SetCookieOf(headers));
    if (session.empty()) throw IOException("Extracted session token is empty from Set-Cookie header");

    try {
        reply = PostJson(context, flow, account.base + "/auth/api/mfa/enroll/totp", "{}", "session=" + session);
    } catch (std::exception& e) {
        throw IOException("TOTP enrollment failed: %s", ErrorData(e).RawMessage());
    }
    doc = ParseReply(reply);
    if (!doc) {
        throw IOException("Failed to parse TOTP enrollment response. Response preview: %s",
                          reply.substr(0, flow.preview));
    }
    // Two tests for two texts: a field that is absent or no string, and one that is an empty
    // string.
    if (!HasStringMember(*doc, "secret")) throw IOException("TOTP enrollment response missing secret");
    auto secret = StringMember(*doc, "secret");
    if (secret.empty()) throw IOException("TOTP secret is empty");

    char uri[512];
    // A negative result means the URI could not be written to the buffer; it must not be read in
    // that case.
    if (registration_build_totp_uri(account.email.c_str(), secret.c_str(), nullptr, uri, sizeof uri) < 0) {
        throw IOException("Failed to build TOTP URI");
    }
    // Keeps what QuillmarshVerifyMfa will need, the base URL and the session cookie's value, and
    // what decides who may see or confirm the enrolment. The character buffer is copied into a
    // string here.
    storage.StoreRegistrationState({account.base, session, uri, account.email, context.GetConnectionId()});
    return EnrolmentQuery(uri);
}

// Confirms the pending enrolment with a code from the authenticator and returns a query listing
// the backup codes. A refused code or failed request throws before the state is cleared, so the
// user can try again.
std::string QuillmarshVerifyMfa(ClientContext& context, const FunctionParameters& parameters) {
    if (parameters.values.empty()) throw InvalidInputException("quillmarsh_verify_mfa requires totp_code parameter");
    auto code = TextOf(parameters.values[0]);
    CheckCode(code, "quillmarsh_verify_mfa: TOTP code must be 6 digits",
              "quillmarsh_verify_mfa: TOTP code must contain only digits");
    auto& storage = StorageOf(context);
    auto pending = storage.GetRegistrationState();
    // An enrolment is confirmed by the connection that began it.
    if (pending.connection_id != context.GetConnectionId()) {
        throw IOException("No registration state found. Please run PRAGMA quillmarsh_register_user() first.");
    }

    nlohmann::ordered_json body;
    body["method_type"] = "totp";
    body["code"] = code;
    std::string reply;
    try {
        reply = PostJson(context, kRegistration, pending.url + "/auth/api/mfa/verify-enrollment", Compact(body),
                         "session=" + pending.session_token);
    } catch (std::exception& e) {
        throw IOException("MFA verification failed: %s", ErrorData(e).RawMessage());
    }
    if (reply.empty()) {
        throw IOException(
            "MFA verification failed: Server returned empty response (likely invalid session or expired token)");
    }
    auto doc = ParseReply(reply);
    if (!doc) {
        throw IOException("Failed to parse verification response. Response preview: %s",
                          reply.substr(0, kRegistration.preview));
    }
    if (!IsTrue(*doc, "success")) {
        auto error = StringMember(*doc, "error");
        throw IOException("MFA verification failed: %s", error.empty() ? "Invalid TOTP code" : error);
    }
    std::vector<std::string> codes;
    auto listed = doc->find("backup_codes");
    if (listed != doc->end() && listed->is_array()) {
        for (auto& element : *listed) {
            // Entries that are not strings, or are empty, are left out and do not spoil the rest
            // of the list.
            if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
                codes.push_back(element.get<std::string>());
            }
        }
    }
    // Reached only after the server has confirmed; from here on the same enrolment cannot be
    // confirmed again.
    storage.ClearRegistrationState();
    // Unnesting an empty list would show no rows, so a status row is returned instead.
    if (codes.empty()) return "SELECT 'MFA enrollment complete - no backup codes provided' as status;";
    std::string sql = "SELECT unnest([";
    // The codes are text from the server and enter the SQL as quoted literals.
    for (size_t i = 0; i < codes.size(); ++i) sql += (i ? ", " : "") + qm::sql::literal(codes[i]);
    return sql + "]) as backup_code;";
}

// Performs the whole web sign-in before looking at the current session, so wrong credentials are
// refused even on a connection that is already signed in. The same cookie links the password, the
// code and the bootstrap token requests.
std::string Login(ClientContext& context, const FunctionParameters& parameters) {
    const auto& flow = kLogin;
    if (parameters.values.size() < 3) {
        throw InvalidInputException("quillmarsh_login requires url_with_email, password, and mfa_code parameters");
    }
    auto url = TextOf(parameters.values[0]);
    auto password = TextOf(parameters.values[1]);
    auto code = TextOf(parameters.values[2]);
    auto account = SplitAccountUrl(context, url, flow,
                                   "quillmarsh_login: Invalid URL format. Expected: https://host/user@example.com");
    if (account.email.empty()) throw InvalidInputException("quillmarsh_login: Email cannot be empty");
    if (registration_validate_email(account.email.c_str()) != 0) {
        throw InvalidInputException("quillmarsh_login: Invalid email format");
    }
    if (!PasswordAccepted(password)) {
        throw InvalidInputException("quillmarsh_login: Password must be at least 12 characters");
    }
    // The last check on the arguments; up to here no request has been sent.
    CheckCode(code, "quillmarsh_login: MFA code must be 6 digits",
              "quillmarsh_login: MFA code must contain only digits");

    auto csrf = FetchCsrfToken(context, flow, account.base);
    HTTPHeaders headers;
    std::string reply;
    try {
        reply = PostJson(context, flow, account.base + "/auth/email/login",
                         CredentialsBody(account.email, password, csrf), "", &headers);
    } catch (std::exception& e) {
        throw IOException("Login request failed: %s", ErrorData(e).RawMessage());
    }
    if (reply.empty()) {
        throw IOException(
            "Login failed: Server returned 405 (Method Not Allowed). The endpoint /auth/api/login might not support "
            "this login method.");
    }
    // What counts from this reply is the cookie; the body is only quoted in the refusal.
    if (!headers.HasHeader("set-cookie")) {
        throw IOException("Login failed: No session cookie returned. Response: %s", reply.substr(0, flow.preview));
    }
    auto cookie = "session=" + SessionCookieFrom(SetCookieOf(headers));

    nlohmann::ordered_json check;
    check["code"] = code;
    try {
        // Goes out with the cookie just received, so the server can tie the code to the password
        // login before it.
        reply = PostJson(context, flow, account.base + "/auth/api/mfa/verify/totp", Compact(check), cookie);
    } catch (std::exception& e) {
        throw IOException("MFA authentication failed: %s", ErrorData(e).RawMessage());
    }
    auto doc = ParseReply(reply);
    if (!doc) throw IOException("Failed to parse MFA response. Response preview: %s", reply.substr(0, flow.preview));
    if (!IsTrue(*doc, "success")) {
        auto error = StringMember(*doc, "error");
        throw IOException("MFA authentication failed: %s", error.empty() ? "Invalid MFA code" : error);
    }

    try {
        reply = PostJson(context, flow, account.base + "/auth/api/bootstrap-token", "{}", cookie);
    } catch (std::exception& e) {
        throw IOException("Bootstrap token request failed: %s", ErrorData(e).RawMessage());
    }
    doc = ParseReply(reply);
    if (!doc) {
        throw IOException("Failed to parse bootstrap token response. Response preview: %s",
                          reply.substr(0, flow.preview));
    }
    // Only the presence of the field is tested here; a value that is not a string reads as empty
    // text and is refused below.
    if (!doc->is_object() || !doc->contains("bootstrap_token")) {
        throw IOException("Bootstrap token response missing bootstrap_token field");
    }
    auto token = StringMember(*doc, "bootstrap_token");
    if (token.empty()) throw IOException("Bootstrap token is empty");

    auto& storage = StorageOf(context);
    // Adds the "/secrets" path, since the account URL has none, and parses the result as an
    // endpoint for the session.
    auto server = ParseServerEndpoint(account.base + "/secrets", flow.prefix);
    auto session = EstablishQuillmarshSession(context, storage, server, token, LoginFailure::password);
    // The connection had a session already, so its expiry is reported in a different form, without
    // the three columns below.
    if (session.already_active) return SessionAlreadyActiveQuery(session.expires_at_us);
    // Callers may read these columns by position: status, expiry, number of attached ducklakes.
    return "SELECT 'Session token obtained' as status, TIMESTAMP '" + FormatSessionExpiry(session.expires_at_us) +
           "' as expires_at, " + std::to_string(session.ducklakes) + " as ducklakes_attached;";
}

void RegisterQuillmarshWebAccount(ExtensionLoader& loader) {
    loader.RegisterFunction(PragmaFunction::PragmaCall("quillmarsh_register_user", RegisterUser,
                                                       {LogicalType::VARCHAR, LogicalType::VARCHAR}));
    loader.RegisterFunction(
        PragmaFunction::PragmaCall("quillmarsh_verify_mfa", QuillmarshVerifyMfa, {LogicalType::VARCHAR}));
    loader.RegisterFunction(PragmaFunction::PragmaCall(
        "quillmarsh_login", Login, {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR}));
}

}  // namespace duckdb
