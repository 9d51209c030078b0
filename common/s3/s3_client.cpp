/*
 * Sends signed S3 requests over libcurl and turns the answers into values or a RequestError. Each
 * public operation builds its headers, query or stream and hands them to send, which resolves the
 * URL, signs, performs the transfer on a pooled handle and decides whether to try again. The
 * libcurl callbacks fill an Exchange with the answer and drain an Upload for the request body;
 * both live for a single attempt. The pool is the state shared between threads, guarded by its own
 * mutexes. Listing answers and error bodies are read with small text searches rather than an XML
 * parser.
 */
#include "common/s3/s3_client.hpp"

#include "common/http_reason.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/s3/hash.hpp"
#include "common/s3/sigv4.hpp"

namespace qm::s3 {

// Keeps idle easy handles for reuse and owns the share object attached to each request. A handle
// belongs to one caller between acquire and release, so the handle itself needs no lock during a
// transfer.
class ConnectionPool {
   public:
    ConnectionPool() {
        share_ = curl_share_init();
        // A failed share leaves share_ null; the constructor does not throw, so the creator has to
        // ask ok() before using the pool.
        if (!share_) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
        // The lock callbacks get this pointer back, which ties the share to the pool's address;
        // that is why the pool can be neither copied nor moved.
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        // Connections themselves must not be shared between threads (libcurl's rule);
        // each pooled handle keeps its own, and DNS answers and TLS sessions are shared.
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~ConnectionPool() {
        // Handles go first because libcurl refuses to clean up a share that easy handles are still
        // attached to.
        for (CURL* h : idle_) curl_easy_cleanup(h);
        if (share_) curl_share_cleanup(share_);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    bool ok() const { return share_ != nullptr; }
    CURLSH* share() const { return share_; }

    CURL* acquire() {
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                // The most recently returned handle is taken first, as its connections are the
                // likeliest to be still open.
                CURL* h = idle_.back();
                idle_.pop_back();
                // The reset drops all options of the previous request, so send has to set
                // everything it relies on each time.
                curl_easy_reset(h);  // keeps the handle's open connections
                return h;
            }
        }
        // Creating a handle happens outside the lock, so other threads are not held up. The result
        // may be null, which the caller must check.
        return curl_easy_init();
    }
    // Takes ownership of the handle back. Up to kMaxIdle handles are kept; one beyond that is
    // destroyed after the lock is dropped, as closing its connections can take time.
    void release(CURL* h) {
        if (!h) return;
        {
            std::lock_guard lk(mu_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

   private:
    static constexpr std::size_t kMaxIdle = 64;
    // libcurl names the kind of shared data it wants to touch, and each kind maps to its own slot,
    // so DNS and TLS session access do not block each other. The modulo keeps the index inside the
    // array; unlock must use the same mapping.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ConnectionPool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionPool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = 16;

    CURLSH* share_ = nullptr;
    std::mutex mu_;
    std::vector<CURL*> idle_;
    std::array<std::mutex, kLocks> locks_;
};

std::expected<std::shared_ptr<ConnectionPool>, std::string> connection_pool() {
    // Created once and never destroyed: requests may still run while the process exits.
    struct Slot {
        std::shared_ptr<ConnectionPool> pool;
        std::string failure;
    };
    // The static initialiser runs once even when several threads arrive together, so
    // curl_global_init completes before any handle exists.
    static Slot* slot = [] {
        auto* s = new Slot;
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            s->failure = std::string("creating the S3 connection pool failed: ") + curl_easy_strerror(rc);
            return s;
        }
        auto pool = std::make_shared<ConnectionPool>();
        if (!pool->ok())
            s->failure = "creating the S3 connection pool failed: curl_share_init returned null";
        else
            s->pool = std::move(pool);
        return s;
    }();
    if (!slot->pool) return std::unexpected(slot->failure);
    return slot->pool;
}

std::string RequestError::short_description() const {
    switch (kind) {
        case FailureKind::ConstructionFailure:
            return "failed to construct request";
        case FailureKind::TimedOut:
            return "request has timed out";
        case FailureKind::DispatchFailure:
            return "dispatch failure";
        case FailureKind::ResponseError:
            return "response error";
        case FailureKind::ServiceError:
            return "service error";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "unknown error";
}

std::string RequestError::causes_text() const {
    std::string out;
    for (const auto& c : causes) out += " | caused by: " + c;
    return out;
}

namespace {

struct Endpoint {
    std::string scheme;
    std::string authority;
    std::string prefix;  // "" or "/path" without a trailing "/"
};

std::expected<Endpoint, RequestError> parse_endpoint(const std::string& url) {
    auto bad = [&](std::string why) {
        RequestError e;
        e.kind = FailureKind::ConstructionFailure;
        e.causes.push_back("invalid endpoint URL '" + url + "': " + std::move(why));
        return std::unexpected(std::move(e));
    };
    auto sep = url.find("://");
    if (sep == std::string::npos) return bad("no scheme");
    Endpoint ep;
    ep.scheme = url.substr(0, sep);
    for (auto& c : ep.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ep.scheme != "http" && ep.scheme != "https") return bad("scheme is neither http nor https");
    std::string rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    // Without a slash the position is npos, so the whole rest becomes the authority and the prefix
    // stays empty.
    ep.authority = rest.substr(0, slash);
    if (slash != std::string::npos) ep.prefix = rest.substr(slash);
    while (!ep.prefix.empty() && ep.prefix.back() == '/') ep.prefix.pop_back();
    if (ep.authority.empty()) return bad("no host");
    // The authority ends up in the Host header, so whitespace and line breaks are refused, as is
    // an "@" that would introduce user information.
    if (ep.authority.find_first_of(" \t\r\n@") != std::string::npos) return bad("bad host");
    return ep;
}

// Returns the raw text between the first exact <name> and the next </name>, with entities left as
// they are. A missing element and an empty one both give an empty string.
std::string xml_element(const std::string& body, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    auto a = body.find(open);
    if (a == std::string::npos) return {};
    a += open.size();
    auto b = body.find(close, a);
    if (b == std::string::npos) return {};
    return body.substr(a, b - a);
}

// Decodes entities in a single pass, so decoded output is not examined again: "&amp;lt;" becomes
// "&lt;", not "<".
std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        const auto end = text.find(';', i);
        // An ampersand with no semicolon after it starts no entity; the remaining text is copied
        // unchanged.
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        const auto name = text.substr(i + 1, end - i - 1);
        if (name == "amp")
            out.push_back('&');
        else if (name == "lt")
            out.push_back('<');
        else if (name == "gt")
            out.push_back('>');
        else if (name == "quot")
            out.push_back('"');
        else if (name == "apos")
            out.push_back('\'');
        else if (name.size() > 1 && name[0] == '#') {
            // "&#233;" and "&#xE9;" name the same code point, 0xE9. It falls in the two-byte range
            // below and is written as 0xC3 0xA9.
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const auto code = std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
            // UTF-8 of the code point.
            if (code < 0x80) {
                out.push_back(static_cast<char>(code));
            } else if (code < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (code >> 18)));
                out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
        } else {
            // An unknown entity is kept verbatim, including its ampersand and semicolon.
            out.append(text.substr(i, end - i + 1));
        }
        // Moves to the semicolon; the loop's increment then steps past it.
        i = end;
    }
    return out;
}

// The text of every `inner` element inside each `outer` element, in order.
std::vector<std::string> xml_elements_within(const std::string& body, const char* outer, const char* inner) {
    std::vector<std::string> out;
    const std::string open = std::string("<") + outer + ">";
    const std::string close = std::string("</") + outer + ">";
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at)) {
        const auto end = body.find(close, at);
        if (end == std::string::npos) break;
        const auto element = body.substr(at + open.size(), end - at - open.size());
        // An outer element that lacks the inner one still adds an entry, an empty string.
        out.push_back(xml_unescape(xml_element(element, inner)));
        at = end + close.size();
    }
    return out;
}

// Covers throttling and server-side failures. Other statuses, such as 404 or a 412 from if-match,
// would get the same answer again.
bool retryable_status(long status) {
    return status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

// Filled by on_header and on_body while curl_easy_perform runs. send makes a new one per attempt,
// so nothing from a failed attempt leaks into the next.
struct Client::Exchange {
    long status = 0;
    std::vector<Header> headers;  // names in lower case
    std::vector<std::uint8_t> body;
    bool head_complete = false;  // a 2xx status line and its headers arrived
    // Only a hint for reserving memory; a body of another length is still stored whole.
    std::size_t expected_body = 0;
    const BodySink* sink = nullptr;  // takes a successful answer's body instead of `body`
    std::uint64_t sink_offset = 0;
    bool aborted = false;  // the caller's sink or source gave up

    // The comparison is exact, so the name must be passed in lower case. The first match wins when
    // a header is repeated.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::nullopt;
    }
};

// Describes a streamed body to send. The sink and source are borrowed pointers to the caller's
// functions and must stay valid until send returns; size and payload_sha256 matter only with a
// source.
struct Client::Stream {
    const BodySink* sink = nullptr;
    const BodySource* source = nullptr;
    std::uint64_t size = 0;
    std::string payload_sha256;
};

namespace {

// Read position of one attempt's request body, which comes either from memory or from a source.
// Starting each attempt with a new one rewinds the body to offset 0.
struct Upload {
    std::string_view data;
    std::uint64_t pos = 0;
    const Client::BodySource* source = nullptr;  // instead of `data`, `size` bytes
    std::uint64_t size = 0;
    bool aborted = false;
};

// libcurl passes one header line per call, including its line ending.
size_t on_header(char* buf, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Client::Exchange*>(user);
    std::string_view line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new head. One transfer can carry several, such as an interim 100
    // before the final 200, so the headers of the earlier one are dropped.
    if (line.starts_with("HTTP/")) {
        ex->headers.clear();
        ex->head_complete = false;
        auto sp = line.find(' ');
        // The three characters after the first space are the code: "HTTP/1.1 200 OK" gives 200. A
        // line without a space gives 0.
        ex->status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (line.empty()) {
        // The blank line ends the head. Only a 2xx head sets the flag, and on_body and the error
        // handling in send depend on that.
        ex->head_complete = ex->status >= 200 && ex->status < 300;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        ex->headers.emplace_back(lower(line.substr(0, colon)), std::string(v));
    }
    return size * n;
}

// Routes body bytes to the sink only for a successful answer. An error answer is collected in
// memory even when a sink is set, so its XML can be read later and never reaches the caller as
// object data.
size_t on_body(char* buf, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Client::Exchange*>(user);
    if (ex->sink && ex->head_complete) {
        if (!(*ex->sink)(ex->sink_offset, reinterpret_cast<const std::uint8_t*>(buf), size * n)) {
            ex->aborted = true;
            // Returning fewer bytes than were offered makes libcurl fail the transfer; the flag
            // tells send that the caller caused it.
            return 0;
        }
        ex->sink_offset += size * n;
        return size * n;
    }
    if (ex->body.empty() && ex->expected_body) ex->body.reserve(ex->expected_body);
    ex->body.insert(ex->body.end(), reinterpret_cast<std::uint8_t*>(buf),
                    reinterpret_cast<std::uint8_t*>(buf) + size * n);
    return size * n;
}

// Fills libcurl's buffer with the next piece of the body. Returning 0 signals the end.
size_t on_upload(char* buf, size_t size, size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    if (up->source) {
        // Limits the request to what remains: with size 100000, pos 65536 and a 65536-byte buffer,
        // k is 34464. At the end k is 0 and the source is not called.
        auto k = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, up->size - up->pos));
        if (k && !(*up->source)(up->pos, reinterpret_cast<std::uint8_t*>(buf), k)) {
            up->aborted = true;
            return CURL_READFUNC_ABORT;
        }
        up->pos += k;
        return k;
    }
    std::size_t k = std::min<std::size_t>(size * n, up->data.size() - up->pos);
    std::memcpy(buf, up->data.data() + up->pos, k);
    up->pos += k;
    return k;
}

std::string default_endpoint(const ClientOptions& options) {
    return "https://s3." + options.region + ".amazonaws.com";
}

}  // namespace

std::expected<EndpointAddress, std::string> endpoint_address(const ClientOptions& options) {
    auto ep = parse_endpoint(options.endpoint_url.value_or(default_endpoint(options)));
    if (!ep) return std::unexpected(ep.error().causes.front());
    EndpointAddress address;
    std::string_view authority = ep->authority;
    std::string_view port;
    // A bracketed IPv6 literal contains colons itself, so it is handled before the search for a
    // port: "[::1]:9000" gives host "::1" and port "9000".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("invalid endpoint host '" + ep->authority + "'");
        address.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::unexpected("invalid endpoint host '" + ep->authority + "'");
            port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        address.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    } else {
        address.host = std::string(authority);
    }
    // Both an absent port and a bare trailing colon, as in "host:", fall back to the scheme's
    // default.
    if (port.empty()) {
        address.port = ep->scheme == "https" ? 443 : 80;
        return address;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text has to be a number from 1 to 65535, so "80a", "0" and "65536" are all
    // refused.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return std::unexpected("invalid endpoint port in '" + ep->authority + "'");
    address.port = static_cast<std::uint16_t>(value);
    return address;
}

// The pool must not be null, since send dereferences it without a check.
Client::Client(std::shared_ptr<ConnectionPool> pool, ClientOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

std::expected<Client::Target, RequestError> Client::target(std::string_view bucket, std::string_view key) const {
    auto ep = parse_endpoint(options_.endpoint_url.value_or(default_endpoint(options_)));
    if (!ep) return std::unexpected(ep.error());
    Target t;
    const std::string enc_key = uri_encode(key, false);
    // Path style puts the bucket in the path: endpoint prefix "/base", bucket "b" and key "k" give
    // "/base/b/k". Otherwise the bucket becomes the first label of the host and the path is
    // "/base/k".
    if (options_.path_style) {
        t.host = ep->authority;
        t.canonical_uri = ep->prefix + "/" + uri_encode(bucket, true) + "/" + enc_key;
    } else {
        t.host = std::string(bucket) + "." + ep->authority;
        t.canonical_uri = ep->prefix + "/" + enc_key;
    }
    // The URL is built from the same host and path that go into the signature, so what is sent and
    // what is signed agree.
    t.url = ep->scheme + "://" + t.host + t.canonical_uri;
    return t;
}

// Runs one logical request with up to max_attempts tries and returns the first 2xx answer.
// Otherwise it returns the error of the last try made. Failures of the caller's own sink or
// source, malformed URLs and statuses that are not retryable end the loop early.
std::expected<Client::Exchange, RequestError> Client::send(
    const std::string& method, std::string_view bucket, std::string_view key, std::vector<Header> headers,
    std::string_view body, std::size_t expected_body, const Stream* stream,
    const std::vector<std::pair<std::string, std::string>>& query) const {
    auto tgt = target(bucket, key);
    if (!tgt) return std::unexpected(tgt.error());
    if (!query.empty()) {
        std::vector<std::pair<std::string, std::string>> encoded;
        for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, true), uri_encode(v, true));
        // Pairs are ordered after encoding, as SigV4 defines its canonical query order on the
        // encoded names. The signer receives the unencoded query separately.
        std::sort(encoded.begin(), encoded.end());
        char sep = '?';
        for (const auto& [k, v] : encoded) {
            tgt->url += sep + k + "=" + v;
            sep = '&';
        }
    }
    const bool streamed_up = stream && stream->source;
    // The signature covers the body's hash and is sent ahead of the body, so a streamed upload
    // needs the hash from its caller; an in-memory body is hashed here once for all attempts.
    const std::string payload_hash = streamed_up ? stream->payload_sha256 : sha256_hex(body);
    // A configured value of 0 or less still makes one attempt.
    const int attempts = std::max(1, options_.max_attempts);
    RequestError last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.retry_delay_ms << (attempt - 2)));
        CURL* h = pool_->acquire();
        if (!h) {
            last = RequestError{FailureKind::ConstructionFailure, 0, {}, false, {"curl_easy_init returned null"}};
            continue;
        }
        // Works on a copy so that the headers of one attempt's signature are not sent again with
        // the next.
        std::vector<Header> all = headers;
        all.emplace_back("host", tgt->host);
        if (options_.credentials) {
            SignableRequest sreq{method, tgt->host, tgt->canonical_uri, query, headers, payload_hash};
            // Signing is repeated per attempt because the signature includes the current time, and
            // a server rejects one that is too old.
            for (auto& hd : sign_v4(sreq, *options_.credentials, options_.region, "s3", std::time(nullptr)))
                all.push_back(std::move(hd));
        }
        curl_slist* list = nullptr;
        for (const auto& [k, v] : all) list = curl_slist_append(list, (k + ": " + v).c_str());
        // A name with nothing after the colon makes libcurl leave out a header it would add
        // itself. Without "Expect" an upload does not pause for an interim 100 answer.
        list = curl_slist_append(list, "Expect:");
        list = curl_slist_append(list, "Accept:");

        Exchange ex;
        ex.expected_body = expected_body;
        ex.sink = stream ? stream->sink : nullptr;
        Upload up{body, 0, streamed_up ? stream->source : nullptr, streamed_up ? stream->size : 0};
        // This buffer, the header list, ex and up are used by libcurl through raw pointers, so
        // they have to outlive curl_easy_perform.
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, tgt->url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        // Keeps libcurl from using signals for timeouts, which would not work with requests on
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_SHARE, pool_->share());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
        // There is no limit on total time, so a large object may take as long as it needs. By
        // default, a transfer staying below 1024 bytes per second for 30 seconds is ended as timed
        // out.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options_.low_speed_time_s);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_bundle) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_bundle->c_str());
        // A null value leaves the method to the other options: HEAD through NOBODY, PUT through
        // UPLOAD, and GET when neither is set.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == "DELETE" ? "DELETE" : nullptr);
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (method == "PUT") {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_upload);
            curl_easy_setopt(h, CURLOPT_READDATA, &up);
            // Announces the body length up front, so libcurl can send Content-Length; it has to
            // match what on_upload delivers.
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                             static_cast<curl_off_t>(streamed_up ? stream->size : body.size()));
        }
        CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(list);
        if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
        // The handle goes back before the result is examined, so every path below can return or
        // continue without holding it.
        pool_->release(h);

        // This test has to precede the one on rc: an abort also shows up as a curl error and would
        // otherwise be retried.
        if (ex.aborted || up.aborted) {
            // The caller's own side failed; it knows why, and sending again would not help.
            last = RequestError{FailureKind::DispatchFailure, ex.status, {}, ex.aborted, {"transfer aborted"}};
            return std::unexpected(std::move(last));
        }
        if (rc != CURLE_OK) {
            last = RequestError{};
            // The error buffer usually holds more detail than the general text for the code, but
            // it can be empty.
            last.causes.push_back(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
            // Checked before the timeout case, so a stall after a 2xx head is reported as a broken
            // body with its status rather than as TimedOut.
            if (ex.head_complete) {
                last.kind = FailureKind::ResponseError;
                last.during_body = true;
                last.http_status = ex.status;
            } else if (rc == CURLE_OPERATION_TIMEDOUT) {
                last.kind = FailureKind::TimedOut;
            } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
                last.kind = FailureKind::ConstructionFailure;
                // The same URL would fail in the same way again, so no further attempt is made.
                return std::unexpected(std::move(last));
            } else {
                last.kind = FailureKind::DispatchFailure;
            }
            continue;
        }
        if (ex.status >= 200 && ex.status < 300) return ex;

        // An answer arrived with a status outside 2xx. This includes redirects, as libcurl is not
        // told to follow them.
        last = RequestError{};
        last.kind = FailureKind::ServiceError;
        last.http_status = ex.status;
        std::string text(ex.body.begin(), ex.body.end());
        // Stays empty when the body holds no such element, as with HEAD, whose answers carry no
        // body.
        last.code = xml_element(text, "Code");
        // Builds one line from the parts that are present, for example "HTTP 404 Not Found:
        // NoSuchKey: " followed by the server's message.
        std::string cause = "HTTP " + std::to_string(ex.status);
        if (auto r = qm::http::reason_phrase(ex.status); !r.empty()) cause.append(" ").append(r);
        if (!last.code.empty()) cause += ": " + last.code;
        if (auto msg = xml_element(text, "Message"); !msg.empty()) cause += ": " + msg;
        last.causes.push_back(std::move(cause));
        if (!retryable_status(ex.status)) break;
    }
    return std::unexpected(std::move(last));
}

// Fetches a single page; the caller passes next_continuation_token back in to get the following
// one. Empty optional arguments are left out of the query.
std::expected<Client::ListPage, RequestError> Client::list_objects_v2(std::string_view bucket, std::string_view prefix,
                                                                      std::string_view delimiter,
                                                                      std::string_view continuation_token,
                                                                      std::uint32_t max_keys) const {
    std::vector<std::pair<std::string, std::string>> query = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
    if (!delimiter.empty()) query.emplace_back("delimiter", std::string(delimiter));
    if (!continuation_token.empty()) query.emplace_back("continuation-token", std::string(continuation_token));
    if (max_keys) query.emplace_back("max-keys", std::to_string(max_keys));
    // The empty key makes the request address the bucket itself.
    auto ex = send("GET", bucket, "", {}, {}, 0, nullptr, query);
    if (!ex) return std::unexpected(ex.error());
    const std::string text(ex->body.begin(), ex->body.end());
    // The search leaves out the closing bracket because the root element normally carries a
    // namespace attribute. A 2xx answer of another kind, such as a web page, becomes an error
    // instead of an empty listing.
    if (text.find("<ListBucketResult") == std::string::npos) {
        return std::unexpected(RequestError{
            FailureKind::ResponseError, ex->status, {}, false, {"the listing answer is not a ListBucketResult"}});
    }
    ListPage page;
    page.keys = xml_elements_within(text, "Contents", "Key");
    // S3 also repeats the requested prefix in a top-level Prefix element; looking only inside
    // CommonPrefixes keeps that one out.
    page.common_prefixes = xml_elements_within(text, "CommonPrefixes", "Prefix");
    page.truncated = xml_element(text, "IsTruncated") == "true";
    page.next_continuation_token = xml_unescape(xml_element(text, "NextContinuationToken"));
    // Without a token the caller could not get the next page, and an empty one would start again
    // from the first, so this is reported as an error.
    if (page.truncated && page.next_continuation_token.empty()) {
        return std::unexpected(RequestError{
            FailureKind::ResponseError, ex->status, {}, false, {"a truncated listing gave no continuation token"}});
    }
    return page;
}

std::expected<void, RequestError> Client::delete_object(std::string_view bucket, std::string_view key) const {
    auto ex = send("DELETE", bucket, key, {}, {}, 0);
    if (!ex) return std::unexpected(ex.error());
    return {};
}

std::expected<ObjectInfo, RequestError> Client::head_object(std::string_view bucket, std::string_view key) const {
    auto ex = send("HEAD", bucket, key, {}, {}, 0);
    if (!ex) return std::unexpected(ex.error());
    ObjectInfo info;
    if (auto cl = ex->header("content-length")) {
        char* end = nullptr;
        // strtoull reports overflow through errno and does not clear it, so it is set to 0
        // beforehand.
        errno = 0;
        unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
        // The number must fill the whole header. "12x", an overflow or a negative value, which
        // strtoull would wrap around, leaves content_length unset without failing the call.
        if (errno == 0 && end && *end == '\0' && !cl->empty() && (*cl)[0] != '-') info.content_length = v;
    }
    info.etag = ex->header("etag");
    return info;
}

// Returns the body in memory, whole when no range is given.
std::expected<std::vector<std::uint8_t>, RequestError> Client::get_object(
    std::string_view bucket, std::string_view key, std::optional<ByteRange> range,
    const std::optional<std::string>& if_match) const {
    std::vector<Header> headers;
    std::size_t expected = 0;
    if (range) {
        headers.emplace_back("range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
        // Both ends are inclusive, so 0 to 99 sends "bytes=0-99" and expects 100 bytes. A range
        // must have first no greater than last.
        expected = static_cast<std::size_t>(range->last - range->first + 1);
    }
    if (if_match) headers.emplace_back("if-match", *if_match);
    auto ex = send("GET", bucket, key, std::move(headers), {}, expected);
    if (!ex) return std::unexpected(ex.error());
    return std::move(ex->body);
}

// The body is viewed, not copied, and may be read again on a retry, so it must stay unchanged
// until the call returns.
std::expected<ObjectInfo, RequestError> Client::put_object(std::string_view bucket, std::string_view key,
                                                           std::string_view body,
                                                           const std::optional<std::string>& if_match) const {
    std::vector<Header> headers;
    if (if_match) headers.emplace_back("if-match", *if_match);
    auto ex = send("PUT", bucket, key, std::move(headers), body, 0);
    if (!ex) return std::unexpected(ex.error());
    ObjectInfo info;
    // This is the length that was sent; only the ETag comes from the answer.
    info.content_length = body.size();
    info.etag = ex->header("etag");
    return info;
}

std::expected<ObjectInfo, RequestError> Client::get_object_to(std::string_view bucket, std::string_view key,
                                                              const BodySink& sink,
                                                              const std::optional<std::string>& if_match) const {
    std::vector<Header> headers;
    if (if_match) headers.emplace_back("if-match", *if_match);
    Stream stream;
    stream.sink = &sink;
    auto ex = send("GET", bucket, key, std::move(headers), {}, 0, &stream);
    if (!ex) return std::unexpected(ex.error());
    ObjectInfo info;
    // Counts the bytes the sink accepted in the successful attempt, not the Content-Length header;
    // earlier attempts had their own counter.
    info.content_length = ex->sink_offset;
    info.etag = ex->header("etag");
    return info;
}

// The source has to be able to supply the same bytes more than once, because a retry reads from
// offset 0 under the same hash.
std::expected<ObjectInfo, RequestError> Client::put_object_from(std::string_view bucket, std::string_view key,
                                                                std::uint64_t size, const std::string& payload_sha256,
                                                                const BodySource& source,
                                                                const std::optional<std::string>& if_match) const {
    std::vector<Header> headers;
    if (if_match) headers.emplace_back("if-match", *if_match);
    Stream stream;
    stream.source = &source;
    stream.size = size;
    stream.payload_sha256 = payload_sha256;
    // The in-memory body stays empty; with a source set, send takes the length and hash from the
    // stream instead.
    auto ex = send("PUT", bucket, key, std::move(headers), {}, 0, &stream);
    if (!ex) return std::unexpected(ex.error());
    ObjectInfo info;
    info.content_length = size;
    info.etag = ex->header("etag");
    return info;
}

}  // namespace qm::s3
