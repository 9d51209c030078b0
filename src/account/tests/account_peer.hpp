#pragma once
// A loopback account server for tests. It speaks the account API the desktop program and
// the sidecar use, records every request, and follows a scenario: per-path canned replies,
// hangs, and what sign-up and enrolment answer. Its TOTP check is its own.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm_test {

struct PeerRequest {
    std::string method;
    std::string path;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> cookie;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct PeerScenario {
    std::map<std::string, CannedReply> replies;              // by path, ahead of the built-in behaviour
    std::map<std::string, std::chrono::milliseconds> hangs;  // by path: wait before answering
    std::string signup_code;                                 // `code` of a successful sign-up
    bool signup_mfa_required = false;
    std::string enrol_secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    std::string token_prefix = "sf-";
    std::string topics = R"([{"topic_id":7,"table_name":"claude_sessions","database":"lake"}])";
};

class AccountPeer {
   public:
    explicit AccountPeer(PeerScenario scenario = {});
    ~AccountPeer();
    AccountPeer(const AccountPeer&) = delete;
    AccountPeer& operator=(const AccountPeer&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<PeerRequest> requests() const;
    std::vector<PeerRequest> requests_to(const std::string& path) const;
    // The secret whose codes the server now accepts for MFA, once enrolment was confirmed.
    std::optional<std::string> confirmed_secret() const;
    void set_scenario(PeerScenario s);

    // Six-digit SHA-512 TOTP code, computed independently of the program's own.
    static std::string totp(const std::string& base32_secret, std::uint64_t unix_seconds);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace qm_test
