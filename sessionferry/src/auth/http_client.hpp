#pragma once
// The one HTTP client of a setup run: a shared cookie store, a bounded time per request and
// the certificate rule chosen by the caller.
#include "common/error.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sessionferry::auth {

struct HttpOptions {
    bool verify_tls = true;
    // Without a bound a silent server would hold setup for ever.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the server's reason phrase, when it sent one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool ok() const { return status >= 200 && status <= 299; }
    // First header of that name (case-insensitive), verbatim.
    std::optional<std::string> header(std::string_view name) const;
    // "403 Forbidden"
    std::string status_text() const;
};

class HttpClient {
   public:
    static qm::Result<HttpClient> create(const HttpOptions& options);

    // `cookie` is sent as an explicit Cookie header besides the cookie store's own.
    qm::Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& cookie = std::nullopt);
    // `json_body` empty: a POST without a body.
    qm::Result<HttpResponse> post(const std::string& url, const std::optional<std::string>& json_body,
                                  const std::optional<std::string>& cookie = std::nullopt);

   private:
    struct Shared;
    explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    qm::Result<HttpResponse> request(const char* method, const std::string& url, const std::optional<std::string>& body,
                                     const std::optional<std::string>& cookie);
    std::shared_ptr<Shared> shared_;
};

}  // namespace sessionferry::auth
