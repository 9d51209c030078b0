#pragma once
// What the account commands share for the life of the program: the HTTP client with its
// cookie jar, the keychain, the clock, and who is signed in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/http_client.hpp"
#include "src/platform/keychain.hpp"

namespace commands::account {

inline constexpr const char* kPasswordService = "quillmarsh-intelligence";
inline constexpr const char* kMfaService = "quillmarsh-intelligence-mfa";
inline constexpr const char* kUserAgent = "Quillmarsh-Zazerariroza/0.1.0";
// Account replies are small JSON documents; a longer one is refused, not read on.
inline constexpr std::size_t kAccountReplyLimit = 1u << 20;

// Time sources and waits, replaceable in tests.
struct Clock {
    // Whole seconds since the epoch, or "clock pre-epoch: <cause>".
    std::function<std::expected<std::uint64_t, std::string>()> unix_seconds;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<void(std::chrono::milliseconds)> sleep;
};
Clock system_clock();

struct AccountClientOptions {
    std::chrono::milliseconds limit = std::chrono::seconds(20);
    std::size_t max_reply_bytes = kAccountReplyLimit;
    std::shared_ptr<platform::keychain::Keychain> keychain;  // the system's when empty
    std::optional<Clock> clock;
    // Where account.json lives; the configured data directory when empty.
    std::optional<std::filesystem::path> data_dir;
    // Receives the lines the account flows write to standard error.
    std::function<void(const std::string&)> stderr_line;
};

class AccountClient {
   public:
    static std::shared_ptr<AccountClient> create(AccountClientOptions options = {});

    qm::http::Client& http() { return *http_; }
    platform::keychain::Keychain& keychain() { return *keychain_; }
    const Clock& clock() const { return clock_; }
    std::filesystem::path data_dir() const;
    void write_stderr_line(const std::string& line) const;

    std::optional<std::string> server_url() const;
    std::optional<std::string> email() const;
    // Server first, then the e-mail address, each under its own lock.
    void set_signed_in(const std::string& server_url, const std::string& email);
    void clear_signed_in();

   private:
    explicit AccountClient(AccountClientOptions options, std::shared_ptr<qm::http::Client> http);

    AccountClientOptions options_;
    std::shared_ptr<qm::http::Client> http_;
    std::shared_ptr<platform::keychain::Keychain> keychain_;
    Clock clock_;
    mutable std::mutex server_mu_;
    std::optional<std::string> signed_in_server_url_;
    mutable std::mutex email_mu_;
    std::optional<std::string> signed_in_email_;
};

}  // namespace commands::account
