#include "src/account/tests/account_peer.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace qm_test {

// `mu` guards everything from `scenario` down; `server` and `thread` are used without it.
struct AccountPeer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    PeerScenario scenario;
    std::vector<PeerRequest> log;
    std::map<std::string, std::string> users;
    std::optional<std::string> pending_secret;
    std::optional<std::string> confirmed_secret;
    int tokens = 0;
};

std::string AccountPeer::totp(const std::string& secret, std::uint64_t t) {
    std::vector<unsigned char> key;
    unsigned buf = 0;
    int bits = 0;
    for (char c : secret) {
        // Letters map to 0-25 and the digits 2-7 to 26-31. Other characters, padding and lower
        // case among them, are skipped.
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
        if (v < 0) continue;
        // Old bits may shift off the top of `buf`: at most 7 are pending before a symbol adds 5,
        // so only the low 12 ever matter.
        buf = (buf << 5) | static_cast<unsigned>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            key.push_back(static_cast<unsigned char>((buf >> bits) & 0xff));
        }
    }
    unsigned char msg[8];
    std::uint64_t counter = t / 30;
    // Writes the 30-second step number as eight big-endian bytes; t = 1000 gives step 33, so
    // msg[7] is 33 and the rest are 0.
    for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
    unsigned char mac[64];
    unsigned len = 0;
    // Gives HMAC a valid pointer when the secret decodes to no bytes.
    unsigned char zero = 0;
    HMAC(EVP_sha512(), key.empty() ? &zero : key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
    // A SHA-512 MAC has 64 bytes, so the low four bits of the last one give an offset of 0-15 and
    // the four bytes read below stay inside it. The 0x7f mask drops the top bit, leaving a 31-bit
    // number.
    int off = mac[63] & 0xf;
    unsigned v = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
    char out[8];
    // Leading zeros are part of the code: 42 becomes "000042".
    std::snprintf(out, sizeof out, "%06u", v % 1000000);
    return out;
}

namespace {

// Plain text search, not a JSON parser: it needs `"key":"` without spaces and stops at the next
// quote, even an escaped one. An absent key reads as empty.
std::string field(const std::string& body, const std::string& key) {
    auto k = "\"" + key + "\":\"";
    auto p = body.find(k);
    if (p == std::string::npos) return {};
    p += k.size();
    auto e = body.find('"', p);
    return body.substr(p, e - p);
}

// Accepts the previous, current and next 30-second step, so a code computed just before a step
// boundary still matches. It uses real time, so codes from a test's frozen clock do not pass.
bool code_matches(const std::string& secret, const std::string& code) {
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (std::uint64_t t : {now - 30, now, now + 30})
        if (AccountPeer::totp(secret, t) == code) return true;
    return false;
}

}  // namespace

AccountPeer::AccountPeer(PeerScenario scenario) : impl_(std::make_unique<Impl>()) {
    impl_->scenario = std::move(scenario);
    auto& s = impl_->server;
    // The handler keeps a raw pointer to Impl; this holds because the destructor joins the server
    // thread before impl_ is released.
    auto* im = impl_.get();
    auto handle = [im](const httplib::Request& req, httplib::Response& res) {
        PeerScenario sc;
        // A base URL held with its trailing "/" doubles the slash; serve it all the same.
        std::string path = req.path;
        while (path.starts_with("//")) path.erase(0, 1);
        {
            std::lock_guard lk(im->mu);
            PeerRequest pr{req.method, path, req.body, std::nullopt, std::nullopt};
            if (req.has_header("Content-Type")) pr.content_type = req.get_header_value("Content-Type");
            if (req.has_header("Cookie")) pr.cookie = req.get_header_value("Cookie");
            im->log.push_back(std::move(pr));
            // The scenario is copied under the lock, so a hang does not block other requests and
            // set_scenario cannot change a request already under way.
            sc = im->scenario;
        }
        if (auto h = sc.hangs.find(path); h != sc.hangs.end()) std::this_thread::sleep_for(h->second);
        // A canned reply returns before the state is touched: a canned verify-enrollment, for
        // instance, leaves confirmed_secret empty.
        if (auto c = sc.replies.find(path); c != sc.replies.end()) {
            res.status = c->second.status;
            res.set_content(c->second.body, c->second.content_type.c_str());
            return;
        }
        auto json = [&](int status, const std::string& body) {
            res.status = status;
            res.set_content(body, "application/json");
        };
        std::lock_guard lk(im->mu);
        const std::string& p = path;
        if (p == "/auth/csrf") {
            res.set_header("Set-Cookie", "sid=peer-session; Path=/");
            return json(200, R"({"csrf_token":"csrf-1"})");
        }
        if (p == "/auth/email/signup") {
            im->users[field(req.body, "email")] = field(req.body, "password");
            std::string out = R"({"success":true,"user_id":"u-1")";
            if (!sc.signup_code.empty()) out += R"(,"code":")" + sc.signup_code + "\"";
            if (sc.signup_mfa_required) out += R"(,"mfa_required":true)";
            return json(200, out + "}");
        }
        if (p == "/auth/email/login") {
            auto it = im->users.find(field(req.body, "email"));
            if (it == im->users.end() || it->second != field(req.body, "password"))
                return json(401, R"({"success":false,"error":"Invalid email or password"})");
            return json(200, R"({"success":true})");
        }
        if (p == "/auth/email/verify" || p == "/auth/email/resend") return json(200, R"({"success":true})");
        if (p == "/auth/api/mfa/enroll/totp") {
            im->pending_secret = sc.enrol_secret;
            return json(200, R"({"secret":")" + sc.enrol_secret + R"(","otpauth_url":"otpauth://x"})");
        }
        if (p == "/auth/api/mfa/verify-enrollment") {
            std::string secret = field(req.body, "secret");
            // Confirmation needs the very secret handed out by the latest enrolment, plus a
            // current code for it.
            if (!im->pending_secret || secret != *im->pending_secret || !code_matches(secret, field(req.body, "code")))
                return json(400, R"({"error":"invalid code"})");
            im->confirmed_secret = secret;
            return json(200, R"({"success":true})");
        }
        if (p == "/auth/api/mfa/verify/totp") {
            if (im->confirmed_secret && code_matches(*im->confirmed_secret, field(req.body, "code")))
                return json(200, R"({"success":true})");
            return json(401, R"({"success":false,"error":"invalid code"})");
        }
        if (p == "/auth/api/web-tokens") {
            // Tokens are numbered from 1, so the default prefix yields "sf-1", then "sf-2".
            ++im->tokens;
            return json(200, R"({"token":")" + sc.token_prefix + std::to_string(im->tokens) + R"(","expires_at":0})");
        }
        if (p == "/auth/api/topics") return json(200, sc.topics);
        res.status = 404;
    };
    s.Get(".*", handle);
    s.Post(".*", handle);
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    port_ = s.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // A server that cannot listen leaves its thread at once; the tests then fail to connect.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!impl_->server.is_running() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountPeer::~AccountPeer() {
    // stop() makes listen_after_bind return; joining first would wait for ever.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<PeerRequest> AccountPeer::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->log;
}

std::vector<PeerRequest> AccountPeer::requests_to(const std::string& path) const {
    std::vector<PeerRequest> out;
    // requests() hands back a copy taken under the lock, so the filtering runs without holding it.
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

std::optional<std::string> AccountPeer::confirmed_secret() const {
    std::lock_guard lk(impl_->mu);
    return impl_->confirmed_secret;
}

void AccountPeer::set_scenario(PeerScenario s) {
    std::lock_guard lk(impl_->mu);
    impl_->scenario = std::move(s);
}

}  // namespace qm_test
