#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace qm::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

struct BodySink {
    std::string* body;
    std::size_t max;
    bool overflowed = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (sink->max != 0 && sink->body->size() + size * n > sink->max) {
        sink->overflowed = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* resp = static_cast<Response*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        resp->headers.clear();  // a new status line after an interim reply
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

struct Client::Shared {
    ClientOptions options;
    CURLSH* share = nullptr;
    // libcurl asks for a lock per kind of shared data.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

Client::Client(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
    ensure_global_init();
    auto shared = std::make_unique<Shared>();
    shared->options = std::move(options);
    shared->share = curl_share_init();
    if (!shared->share) return fail("create HTTP client", "curl_share_init failed");
    bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
              (!shared->options.keep_cookies ||
               curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK) &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    if (!ok) return fail("create HTTP client", "cannot set up the shared handle");
    return std::shared_ptr<Client>(new Client(std::move(shared)));
}

Result<Response> Client::send(const Request& request) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return fail("curl_easy_init failed");
    CURL* h = easy.get();
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    // libcurl would label a POST body as a form otherwise.
    headers = curl_slist_append(
        headers, request.content_type ? ("Content-Type: " + *request.content_type).c_str() : "Content-Type:");
    for (const auto& extra : request.extra_headers) headers = curl_slist_append(headers, extra.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);

    const auto& opts = shared_->options;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    if (opts.keep_cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, reading no file
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    auto timeout = request.timeout.value_or(opts.timeout);
    // 0 would mean no bound at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(timeout.count())));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    BodySink sink{&resp.body, request.max_body.value_or(opts.max_body)};
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    if (opts.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, opts.accept_encoding->c_str());
    if (!opts.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent.c_str());
    if (!opts.verify_tls) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (request.method == "POST" || request.body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        const std::string* body = request.body ? &*request.body : nullptr;
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    if (rc != CURLE_OK) {
        std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (sink.overflowed)
            cause = std::string(kReplyTooLarge) + " (more than " + std::to_string(sink.max) + " bytes)";
        if (resp.status == 0) return fail(std::move(cause));
        resp.body_error = std::move(cause);
    }
    return resp;
}

}  // namespace qm::http
