#pragma once
// One libcurl client shared by every thread of a program: a common connection pool and, unless
// turned off, a common cookie jar, locked per kind of shared data, a bound on the whole exchange,
// http and https only, and no redirects.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/http_reason.hpp"

namespace qm::http {

// The body a client keeps unless told otherwise: every reply is read into memory whole.
inline constexpr std::size_t kDefaultMaxBody = 16u << 20;

struct ClientOptions {
    std::string user_agent;
    // "" asks for every encoding libcurl can decode; empty sends no Accept-Encoding.
    std::optional<std::string> accept_encoding;
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    bool verify_tls = true;
    // PEM file of the certificate authorities to trust; empty uses the system store.
    std::string ca_file;
    // Bytes of body kept at most; a longer body ends the exchange with body_error. 0: no bound,
    // for callers that read files of any size and bound them otherwise.
    std::size_t max_body = kDefaultMaxBody;
    // A client serving many callers turns this off, so no caller is sent another's cookies; a
    // Cookie header of the request itself is still sent.
    bool keep_cookies = true;
};

struct Response {
    long status = 0;
    std::string reason;  // the server's own reason phrase, when it sent one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set when the limit or a transport error struck after the status arrived.
    std::optional<std::string> body_error;

    bool ok() const { return status >= 200 && status <= 299; }
    std::optional<std::string> header(std::string_view name) const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> body;          // POST without a body when empty; sent with any method
    std::optional<std::string> content_type;  // none is sent otherwise
    std::vector<std::string> extra_headers;   // "Name: value"
    // The bounds of this exchange in place of the client's.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::size_t> max_body;
};

// How a body beyond ClientOptions::max_body is reported: this text, then the bound.
inline constexpr std::string_view kReplyTooLarge = "reply too large";

class Client {
   public:
    static Result<std::shared_ptr<Client>> create(ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Fails only when no status arrived; the error is libcurl's description.
    Result<Response> send(const Request& request);

   private:
    struct Shared;
    explicit Client(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace qm::http
