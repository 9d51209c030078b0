/*
 * Adapts the common HTTP client to the small interface used for setup. get and post both funnel
 * into request, which fills in the common request, sends it and moves the answer into an
 * HttpResponse. Copies of an HttpClient share one underlying client through Shared.
 */
#include "sessionferry/src/auth/http_client.hpp"

#include "common/http_client.hpp"

#include <cctype>

namespace sessionferry::auth {

// Defined here so that the header need not include the common client.
struct HttpClient::Shared {
    std::shared_ptr<qm::http::Client> client;
};

namespace {

// The cast to unsigned char matters: tolower is undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The standard phrase for the code wins over the server's own; with neither, the result is just
// the number, such as "599".
std::string HttpResponse::status_text() const {
    std::string_view phrase = qm::http::reason_phrase(status);
    if (phrase.empty()) phrase = reason;
    std::string out = std::to_string(status);
    if (!phrase.empty()) out.append(" ").append(phrase);
    return out;
}

qm::Result<HttpClient> HttpClient::create(const HttpOptions& options) {
    qm::http::ClientOptions o;
    o.timeout = options.timeout;
    o.verify_tls = options.verify_tls;
    o.accept_encoding = "";
    auto client = qm::http::Client::create(o);
    if (!client) return qm::fail("Failed to create HTTP client", client.error().message);
    return HttpClient(std::make_shared<Shared>(Shared{std::move(*client)}));
}

qm::Result<HttpResponse> HttpClient::get(const std::string& url, const std::optional<std::string>& cookie) {
    return request("GET", url, std::nullopt, cookie);
}

// No body is passed on as an empty string rather than nullopt, and request then leaves out the
// JSON content type.
qm::Result<HttpResponse> HttpClient::post(const std::string& url, const std::optional<std::string>& json_body,
                                          const std::optional<std::string>& cookie) {
    return request("POST", url, json_body.value_or(std::string()), cookie);
}

qm::Result<HttpResponse> HttpClient::request(const char* method, const std::string& url,
                                             const std::optional<std::string>& body,
                                             const std::optional<std::string>& cookie) {
    qm::http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (body && !body->empty()) req.content_type = "application/json";
    if (cookie) req.extra_headers.push_back("Cookie: " + *cookie);
    auto r = shared_->client->send(req);
    if (!r) return qm::fail("error sending request for url (" + url + ")", r.error().message);
    // A body that broke off is an error even though a status arrived. A 404 or 500 received in
    // full is a success here, so callers must check ok().
    if (r->body_error) return qm::fail("error sending request for url (" + url + ")", *r->body_error);
    HttpResponse out;
    out.status = r->status;
    out.reason = std::move(r->reason);
    out.headers = std::move(r->headers);
    out.body = std::move(r->body);
    return out;
}

}  // namespace sessionferry::auth
