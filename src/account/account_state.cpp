/*
 * Holds what the account commands share while the program runs: the HTTP client, keychain, clock
 * and the current sign-in. The HTTP client is built first and a failure there gives null, so a
 * constructed AccountClient has one. Options left unset fall back to the system keychain, the real
 * clock and the configured data folder.
 */
#include "src/account/account_state.hpp"

#include <cstdio>
#include <thread>

#include "src/config.hpp"

namespace commands::account {

Clock system_clock() {
    return Clock{
        []() -> std::expected<std::uint64_t, std::string> {
            auto since = std::chrono::system_clock::now().time_since_epoch();
            // Must come before the cast to unsigned, which would turn -1 second into
            // 18446744073709551615.
            if (since.count() < 0) return std::unexpected("clock pre-epoch: the system clock is before 1970");
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
        },
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
    };
}

std::shared_ptr<AccountClient> AccountClient::create(AccountClientOptions options) {
    qm::http::ClientOptions http_options;
    http_options.user_agent = kUserAgent;
    http_options.timeout = options.limit;
    http_options.max_body = options.max_reply_bytes;
    auto http = qm::http::Client::create(http_options);
    if (!http) return nullptr;
    return std::shared_ptr<AccountClient>(new AccountClient(std::move(options), std::move(*http)));
}

AccountClient::AccountClient(AccountClientOptions options, std::shared_ptr<qm::http::Client> http)
    : options_(std::move(options)), http_(std::move(http)) {
    // Reads options_ rather than the parameter, which has already been moved from.
    keychain_ = options_.keychain ? options_.keychain : platform::keychain::system_keychain();
    clock_ = options_.clock ? *options_.clock : system_clock();
}

std::filesystem::path AccountClient::data_dir() const {
    return options_.data_dir ? *options_.data_dir : std::filesystem::path(config::data_dir());
}

void AccountClient::write_stderr_line(const std::string& line) const {
    if (options_.stderr_line) {
        options_.stderr_line(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::optional<std::string> AccountClient::server_url() const {
    std::lock_guard lk(server_mu_);
    // The copy is made while the lock is held, so the caller's value is unaffected by a later
    // sign-in or logout.
    return signed_in_server_url_;
}

std::optional<std::string> AccountClient::email() const {
    std::lock_guard lk(email_mu_);
    return signed_in_email_;
}

void AccountClient::set_signed_in(const std::string& server_url, const std::string& email) {
    {
        // The inner block releases this lock before the e-mail's is taken. No method here holds
        // both, so their order cannot deadlock.
        std::lock_guard lk(server_mu_);
        signed_in_server_url_ = server_url;
    }
    std::lock_guard lk(email_mu_);
    signed_in_email_ = email;
}

void AccountClient::clear_signed_in() {
    {
        std::lock_guard lk(server_mu_);
        signed_in_server_url_.reset();
    }
    std::lock_guard lk(email_mu_);
    signed_in_email_.reset();
}

}  // namespace commands::account
