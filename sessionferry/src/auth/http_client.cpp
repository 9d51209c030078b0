#include "sessionferry/src/auth/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "common/http_reason.hpp"
#include "common/white_space.hpp"

namespace sessionferry::auth {

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    HttpOptions options;
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<HttpResponse*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto trim = qm::text::trim_ows;
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue or similar): start over.
        resp->headers.clear();
        resp->reason.clear();
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos) resp->reason = std::string(trim(line.substr(sp2 + 1)));
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        resp->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return size * n;
}

void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::string HttpResponse::status_text() const {
    std::string_view phrase = qm::http::reason_phrase(status);
    if (phrase.empty()) phrase = reason;
    std::string out = std::to_string(status);
    if (!phrase.empty()) out.append(" ").append(phrase);
    return out;
}

qm::Result<HttpClient> HttpClient::create(const HttpOptions& options) {
    ensure_global_init();
    auto shared = std::make_shared<Shared>();
    shared->options = options;
    shared->share = curl_share_init();
    if (!shared->share) return qm::fail("Failed to create HTTP client", "curl_share_init failed");
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK)
        return qm::fail("Failed to create HTTP client", "cannot share the cookie store");
    return HttpClient(std::move(shared));
}

qm::Result<HttpResponse> HttpClient::get(const std::string& url, const std::optional<std::string>& cookie) {
    return request("GET", url, std::nullopt, cookie);
}

qm::Result<HttpResponse> HttpClient::post(const std::string& url, const std::optional<std::string>& json_body,
                                          const std::optional<std::string>& cookie) {
    return request("POST", url, json_body.value_or(std::string()), cookie);
}

qm::Result<HttpResponse> HttpClient::request(const char* method, const std::string& url,
                                             const std::optional<std::string>& body,
                                             const std::optional<std::string>& cookie) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return qm::fail("error sending request for url (" + url + ")", "curl_easy_init failed");
    CURL* h = easy.get();
    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    if (cookie) headers = curl_slist_append(headers, ("Cookie: " + *cookie).c_str());
    headers = curl_slist_append(headers, "Expect:");
    const bool is_post = std::string_view(method) == "POST";
    if (is_post && body && !body->empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // switch the cookie engine on, reading no file
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(shared_->options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (!shared_->options.verify_tls) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (is_post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return qm::fail("error sending request for url (" + url + ")", cause);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    return resp;
}

}  // namespace sessionferry::auth
