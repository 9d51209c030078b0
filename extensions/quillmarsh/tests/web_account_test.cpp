#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "duckdb.hpp"
#include "extensions/quillmarsh/quillmarsh_qr.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"
#include "extensions/quillmarsh/web_account.hpp"

namespace {

using namespace duckdb;
using qm_test::QuillmarshPeer;

// QM_SOURCE_DIR has to be defined by the build; it makes the path independent of the directory the
// tests run in.
std::string PeerFile(const std::string& name) {
    return std::string(QM_SOURCE_DIR) + "/extensions/quillmarsh/tests/peers/quillmarsh_server/" + name;
}

// An empty script gives the ordinary replies; ServerRepliesShapeTheRefusals passes others to
// provoke single deviations.
QuillmarshPeer AccountPeer(const std::string& script = "") {
    return QuillmarshPeer("tok1", script, false,
                          {"--secrets", PeerFile("fixtures/secrets.json"), "--mfa-code", "246810"});
}

struct Web {
    Web(DuckDB& db, const QuillmarshPeer& peer) : conn(db), base("https://127.0.0.1:" + peer.port) {
        // The peer is reached over HTTPS, so the connection needs the peer's own CA before the
        // first request.
        conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    }
    // First column of the result, one string per row. A failed query is recorded as a test failure
    // and yields an empty list, so callers assert the size before they index.
    std::vector<std::string> Rows(const std::string& sql) {
        auto result = conn.Query(sql);
        EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        std::vector<std::string> out;
        for (idx_t i = 0; !result->HasError() && i < result->RowCount(); ++i)
            out.push_back(result->GetValue(0, i).ToString());
        return out;
    }
    // Empty when the query succeeded, which lets callers use it as a success check too.
    std::string Error(const std::string& sql) {
        auto result = conn.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    // Both arguments go into the SQL text unescaped, so they must not contain a single quote.
    std::string Register(const std::string& email, const std::string& password = "a-long-password1") {
        return "PRAGMA quillmarsh_register_user('" + base + "/" + email + "', '" + password + "')";
    }
    std::string SignIn(const std::string& code = "246810") {
        return "PRAGMA quillmarsh_login('" + base + "/user@example.com', 'glimmerz9071234', '" + code + "')";
    }
    Connection conn;
    std::string base;
};

// The QR rows of an enrolment, read back by an independent decoder: the URI, and with `code`
// also the authenticator's current code for it.
std::vector<std::string> DecodeQr(const QuillmarshPeer& peer, const std::vector<std::string>& rows, bool code = false) {
    auto in = peer.dir / "qr.txt", out = peer.dir / "qr.out";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // decoder opens the file.
    std::ofstream(in) << [&] {
        std::string text;
        // Rows 0 and 1 are the grouped secret and the confirmation command; the drawing starts at
        // row 2.
        for (size_t i = 2; i < rows.size(); ++i) text += rows[i] + "\n";
        return text;
    }();
    // Needs node on the PATH. With --code the decoder prints a second line, the current code.
    auto command =
        "node " + PeerFile("decode-qr.mjs") + (code ? " --code" : "") + " < " + in.string() + " > " + out.string();
    // A failed decoder gives no lines, which the caller's size assertion then reports.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream result(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(result, line);) lines.push_back(line);
    return lines;
}

// The secret must be followed by "&", so a URI that ends with its secret gives an empty string
// here, as does one without a secret.
std::string SecretOf(const std::string& uri) {
    std::smatch match;
    return std::regex_search(uri, match, std::regex("secret=([A-Z2-7]+)&")) ? match[1].str() : "";
}

TEST(WebAccount, RegistrationShowsSecretAndQrThenConfirmsWithCode) {
    auto peer = AccountPeer();
    DuckDB db(nullptr);
    Web web(db, peer);
    auto rows = web.Rows(web.Register("new+1@example.com"));
    ASSERT_GT(rows.size(), 10u);
    EXPECT_EQ(rows[1], "PRAGMA quillmarsh_verify_mfa('804917');");

    auto decoded = DecodeQr(peer, rows, true);
    ASSERT_EQ(decoded.size(), 2u);
    auto uri = decoded[0];
    auto secret = SecretOf(uri);
    ASSERT_FALSE(secret.empty()) << uri;
    // The "+" of the address has to arrive as %2B while "@" stays as it is.
    EXPECT_EQ(uri, "otpauth://totp/Quillmarsh:new%2B1@example.com?secret=" + secret +
                       "&issuer=Quillmarsh&algorithm=SHA512&digits=6&period=30");
    EXPECT_EQ(rows[0], GroupedTotpSecret(uri));
    // Position 4 of the grouped text is the space between the first two groups, hence the second
    // piece starts at 5.
    EXPECT_EQ(rows[0].substr(0, 4) + rows[0].substr(5, 4), secret.substr(0, 8));
    // The expected text stops where the CSRF token's value begins, since that value is not known
    // here; it also pins the order of the JSON members.
    EXPECT_NE(peer.Log().find("POST /auth/email/signup body={\"email\":\"new+1@example.com\",\"password\":"
                              "\"a-long-password1\",\"csrf_token\":\""),
              std::string::npos);

    // The same caller asking again is shown the pending enrolment without a request.
    EXPECT_EQ(web.Rows(web.Register("new+1@example.com")), rows);
    EXPECT_EQ(peer.Count("POST /auth/email/signup"), 1u);

    // A wrong code leaves the enrolment pending; the authenticator's code confirms it.
    EXPECT_NE(web.Error("PRAGMA quillmarsh_verify_mfa('000000')").find("MFA verification failed: Invalid TOTP code"),
              std::string::npos);
    auto backup = web.Rows("PRAGMA quillmarsh_verify_mfa('" + decoded[1] + "')");
    EXPECT_EQ(backup.size(), 8u);
    // 246810 is a code the peer would accept, so this refusal shows that the successful
    // confirmation removed the pending enrolment.
    EXPECT_NE(web.Error("PRAGMA quillmarsh_verify_mfa('246810')").find("No registration state found"),
              std::string::npos);
}

TEST(WebAccount, PendingEnrolmentIsShownOnlyToItsOwnCaller) {
    auto peer = AccountPeer();
    DuckDB db(nullptr);
    // Both connections belong to one database and therefore share one storage, which is what makes
    // a mix-up possible.
    Web first(db, peer), second(db, peer);
    auto rows = first.Rows(first.Register("first@example.com"));
    ASSERT_GT(rows.size(), 2u);
    auto theirs = second.Rows(second.Register("third@example.com"));
    ASSERT_GT(theirs.size(), 2u);
    EXPECT_NE(theirs[0], rows[0]);
    // The same e-mail from another connection starts afresh: the server refuses a second sign-up.
    EXPECT_NE(second.Error(second.Register("first@example.com")).find("Signup failed: account exists"),
              std::string::npos);
    EXPECT_EQ(peer.Count("POST /auth/email/signup"), 3u);
    EXPECT_EQ(second.Rows("PRAGMA quillmarsh_verify_mfa('246810')").size(), 8u);
}

TEST(WebAccount, PasswordLoginEstablishesTheSession) {
    auto peer = AccountPeer();
    DuckDB db(nullptr);
    Web web(db, peer);
    auto result = web.conn.Query(web.SignIn());
    ASSERT_FALSE(result->HasError()) << result->GetError();
    EXPECT_EQ(result->GetValue(0, 0).ToString(), "Session token obtained");
    // Column 2 is ducklakes_attached; column 1, the expiry, varies and is not compared.
    EXPECT_EQ(result->GetValue(2, 0).ToString(), "1");
    // The session is usable at once: DuckDB's secret lookup finds a secret that came from the
    // peer's fixture.
    EXPECT_EQ(web.Rows("SELECT name FROM which_secret('s3://bucket-a/x', 's3')"), std::vector<std::string>{"acme_s3"});
    EXPECT_NE(peer.Log().find("POST /auth/api/bootstrap-token body={} cookie=session="), std::string::npos);
    EXPECT_EQ(web.Rows(web.SignIn()), std::vector<std::string>{"Session already active"});
    EXPECT_EQ(peer.Count("POST /auth/email/login"), 2u) << "the web sign-in happens every time";

    // The wrong code is refused even though a session is already active, because the web sign-in
    // runs before the active session is looked at.
    EXPECT_NE(web.Error(web.SignIn("135790")).find("MFA authentication failed: Invalid MFA code"), std::string::npos);
    auto wrong = web.Error("PRAGMA quillmarsh_login('" + web.base + "/user@example.com', 'wrong-password', '246810')");
    EXPECT_NE(wrong.find("Login request failed: HTTP POST failed: HTTP 401 - "), std::string::npos) << wrong;
    // The refusal quotes the server's text, which must not bring the password back to the screen.
    EXPECT_EQ(wrong.find("wrong-password"), std::string::npos);
}

// Every connection of a database sends its requests through one pooled client: a's web session
// must never ride on b's requests.
TEST(WebAccount, ConnectionsNeverSendAnothersSessionCookie) {
    auto peer = AccountPeer();
    DuckDB db(nullptr);
    Web a(db, peer), b(db, peer);
    ASSERT_EQ(a.Rows(a.SignIn()).at(0), "Session token obtained");
    // Marks how far the log had grown, so that cutting this length off later leaves the requests
    // made by b. It is a named string because the match below keeps iterators into it.
    auto before = peer.Log();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(before, match, std::regex("bootstrap-token body=\\{\\} cookie=session=([0-9a-f]+)")));
    auto a_session = match[1].str();

    ASSERT_GT(b.Rows(b.Register("other@example.com")).size(), 2u);
    ASSERT_EQ(b.Rows(b.SignIn()).at(0), "Session token obtained");
    auto theirs = peer.Log().substr(before.size());
    // Searches every line b caused, the /auth/api/ requests included, for the value of a's cookie.
    EXPECT_EQ(theirs.find(a_session), std::string::npos) << theirs;
    std::istringstream lines(theirs);
    size_t bare = 0;
    for (std::string line; std::getline(lines, line);) {
        // These requests go out before a session cookie exists for the flow, so their cookie field
        // must be empty. Enrolment, code check and bootstrap token carry b's own cookie and are
        // not counted.
        if (line.rfind("GET /auth/csrf", 0) == 0 || line.rfind("POST /auth/email/", 0) == 0) {
            EXPECT_TRUE(line.ends_with(" cookie=")) << line;
            ++bare;
        }
    }
    EXPECT_EQ(bare, 5u) << "csrf, sign-up and login for the registration; csrf and login to sign in";
}

TEST(WebAccount, ServerRepliesShapeTheRefusals) {
    struct Case {
        const char* script;
        bool login;            // else registration, then confirmation with the peer's fixed code
        const char* expected;  // empty: succeeds
    } cases[] = {
        {"csrf-number", false, "CSRF response missing csrf_token field"},
        {"csrf-empty", true, "CSRF token is empty"},
        {"cookie-two", true, ""},
        {"cookie-mixed", false, ""},
        {"/auth/api/mfa/verify/totp:429", true,
         "MFA authentication failed: HTTP POST failed: HTTP 429 - Too Many Requests. This may be due to TOTP code "
         "replay protection."},
        {"/auth/api/mfa/verify-enrollment:429", false, "MFA verification failed: HTTP POST failed: HTTP 429"},
        {"/auth/email/signup:long", false, "Signup failed: HTTP POST failed: HTTP 400 - "},
    };
    for (auto& c : cases) {
        // A new peer and database for each case, so no session or pending enrolment from the case
        // before can answer in its place.
        auto peer = AccountPeer(c.script);
        DuckDB db(nullptr);
        Web web(db, peer);
        std::string error;
        if (c.login) {
            error = web.Error(web.SignIn());
        } else {
            error = web.Error(web.Register("n@example.com"));
            // Confirms only after a registration without error; otherwise the refusal under test
            // would be overwritten.
            if (error.empty()) error = web.Error("PRAGMA quillmarsh_verify_mfa('246810')");
        }
        if (*c.expected == 0) {
            EXPECT_EQ(error, "") << c.script;
        } else {
            EXPECT_NE(error.find(c.expected), std::string::npos) << c.script << ": " << error;
        }
        // The registration flow keeps 500 bytes of the server's text: 500 "x" and the marker must
        // appear, 501 in a row must not.
        if (std::string(c.script).ends_with(":long")) {
            EXPECT_NE(error.find(std::string(500, 'x') + "... (truncated)"), std::string::npos);
            EXPECT_EQ(error.find(std::string(501, 'x')), std::string::npos);
        }
    }
}

TEST(WebAccount, ArgumentsAreCheckedBeforeAnyRequest) {
    DuckDB db(nullptr);
    Connection conn(db);
    const std::string reg = "PRAGMA quillmarsh_register_user(", login = "PRAGMA quillmarsh_login(";
    struct Case {
        std::string sql;
        const char* expected;
    } cases[] = {
        {reg + "'user@example.com', 'a-long-password1')", "Invalid format. Use 'https://host/path/"},
        {reg + "'https://host/', 'a-long-password1')", "Invalid format"},
        {reg + "'ftp://host/a@b.c', 'a-long-password1')", "URL must start with http:// or https://"},
        {reg + "'http://example.com/a@b.c', 'a-long-password1')", "URL must use HTTPS (or localhost for testing)"},
        {reg + "'http://localhost:1@example.com/a@b.c', 'a-long-password1')", "must not contain user information"},
        {reg + "'https://host/a@', 'a-long-password1')", "Invalid email address format"},
        {reg + "'https://host/@b.c', 'a-long-password1')", "Invalid email address format"},
        {reg + "'https://host/a@bc', 'a-long-password1')", "Invalid email address format"},
        {reg + "'https://host/a@b.c', 'elevenbytes')", "Password must be at least 12 characters"},
        {"PRAGMA quillmarsh_verify_mfa('12345')", "TOTP code must be 6 digits"},
        {"PRAGMA quillmarsh_verify_mfa('1234567')", "TOTP code must be 6 digits"},
        {"PRAGMA quillmarsh_verify_mfa('12a456')", "TOTP code must contain only digits"},
        {"PRAGMA quillmarsh_verify_mfa('123456')", "No registration state found"},
        {login + "'https://host', 'a-long-password1', '123456')", "URL must start with http:// or https://"},
        {login + "'https://host/', 'a-long-password1', '123456')", "Invalid URL format. Expected: https://host/"},
        {login + "'http://10.0.0.1/a@b.c', 'a-long-password1', '123456')", "URL must use HTTPS"},
        {login + "'https://host/ab', 'a-long-password1', '123456')", "quillmarsh_login: Invalid email format"},
        {login + "'https://host/a@b.c', 'elevenbytes', '123456')", "Password must be at least 12 characters"},
        {login + "'https://host/a@b.c', 'a-long-password1', '12345')", "MFA code must be 6 digits"},
        {login + "'https://host/a@b.c', 'a-long-password1', '12345x')", "MFA code must contain only digits"},
        {login + "NULL::VARCHAR, NULL::VARCHAR, NULL::VARCHAR)", "Invalid URL format"},
    };
    for (auto& c : cases) {
        auto result = conn.Query(c.sql);
        // Stops at the first accepted statement, as GetError has nothing to compare then.
        ASSERT_TRUE(result->HasError()) << c.sql;
        EXPECT_NE(result->GetError().find(c.expected), std::string::npos) << c.sql << ": " << result->GetError();
    }
    // Six two-byte characters make twelve bytes and pass the password check (the request then fails).
    auto passes = conn.Query(login + "'https://127.0.0.1:1/a@b.c', 'éééééé', '123456')");
    EXPECT_NE(passes->GetError().find("Failed to fetch CSRF token"), std::string::npos) << passes->GetError();
}

// The cookie must be named exactly "session": "mysession=decoy" is passed over, and a match may
// follow ";" or ",". A missing cookie gives nullopt while "session=" gives an empty string, and
// the two must stay distinct.
TEST(WebAccount, SessionCookieAndDisplayedSecret) {
    struct Cookie {
        const char* header;
        std::optional<std::string> value;
    } cookies[] = {
        {"session=abc", "abc"},
        {"session=abc; Path=/; HttpOnly", "abc"},
        {"mysession=decoy; Path=/; session=abc; Secure", "abc"},
        {"mysession=decoy; Path=/, session=abc; HttpOnly", "abc"},
        {"session=abc; Expires=Wed, 21 Oct 2037 07:28:00 GMT, other=1", "abc"},
        {"mysession=decoy", std::nullopt},
        {"session=; Path=/", ""},
    };
    for (auto& c : cookies) EXPECT_EQ(SessionCookieValue(c.header), c.value) << c.header;

    EXPECT_EQ(GroupedTotpSecret("otpauth://totp/x?secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&issuer=Q"),
              "ABCD EFGH IJKL MNOP QRST UVWX YZ23 4567");
    // Thirty characters with no "&" after them: the secret runs to the end of the URI and the last
    // group has two characters.
    EXPECT_EQ(GroupedTotpSecret("otpauth://totp/x?secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"),
              "ABCD EFGH IJKL MNOP QRST UVWX YZ23 45");
    EXPECT_EQ(GroupedTotpSecret("otpauth://totp/x?issuer=Q"), "");
}

TEST(WebAccount, QrFunctionDrawsHalfBlocks) {
    DuckDB db(nullptr);
    Connection conn(db);
    // The doubled quote is SQL escaping; the function receives it's, which is what the direct call
    // below encodes.
    auto result = conn.Query("SELECT quillmarsh_qr('it''s'), quillmarsh_qr(NULL)");
    ASSERT_FALSE(result->HasError()) << result->GetError();
    auto text = result->GetValue(0, 0).ToString();
    EXPECT_EQ(text, QuillmarshQrText("it's"));
    EXPECT_NE(text.find("\u2588"), std::string::npos);
    EXPECT_TRUE(result->GetValue(1, 0).IsNull());
    // Empty text is an error, unlike NULL, which gives NULL.
    EXPECT_TRUE(conn.Query("SELECT quillmarsh_qr('')")->HasError());
}

}  // namespace
