/*
 * Carries the engine's HTTP traffic over shared clients. Install puts the util into the database's
 * configuration; the engine then gets parameters from it, and from those a client bound to one
 * host, whose verbs all go through Send. The clients underneath live in a mutex-guarded map and
 * are reused by requests with the same settings. A failed transfer comes back as a response
 * carrying an error text, not as an exception.
 */
#include "engine/http/curl_http_util.hpp"

#include <map>
#include <mutex>

#include "common/http_client.hpp"
#include "duckdb/common/file_opener.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

namespace {

constexpr const char* kCaSetting = "ca_cert_file";

HTTPStatusCode StatusOf(long status) {
    return HTTPUtil::ToStatusCode(static_cast<int32_t>(status));
}

// A light object for one host. It shares ownership of the pooled client, so it stays usable
// however long the engine keeps it.
class CurlHttpClient : public HTTPClient {
   public:
    CurlHttpClient(std::shared_ptr<qm::http::Client> client, string proto_host_port)
        : client_(std::move(client)), proto_host_port_(std::move(proto_host_port)) {}

    // Nothing to set up again: the pooled client fixed its options when it was created, and Send
    // reads the deadline from each request's own parameters.
    void Initialize(HTTPParams&) override {}

    unique_ptr<HTTPResponse> Get(GetRequestInfo& info) override {
        auto response = Send("GET", info, nullptr, nullptr);
        // The response handler sees the status and headers first and can decline the body by
        // returning false. It is called for failed requests too.
        if (info.response_handler && !info.response_handler(*response)) return response;
        // The body is already complete in memory, so the handler gets it in one call. A body that
        // broke off carries a request error and is not handed over.
        if (info.content_handler && !response->HasRequestError() && !response->body.empty()) {
            info.content_handler(const_data_ptr_cast(response->body.data()), response->body.size());
        }
        return response;
    }
    unique_ptr<HTTPResponse> Put(PutRequestInfo& info) override {
        string body(const_char_ptr_cast(info.buffer_in), info.buffer_in_len);
        return Send("PUT", info, &body, &info.content_type);
    }
    unique_ptr<HTTPResponse> Head(HeadRequestInfo& info) override { return Send("HEAD", info, nullptr, nullptr); }
    unique_ptr<HTTPResponse> Delete(DeleteRequestInfo& info) override { return Send("DELETE", info, nullptr, nullptr); }
    unique_ptr<HTTPResponse> Post(PostRequestInfo& info) override {
        string body(const_char_ptr_cast(info.buffer_in), info.buffer_in_len);
        auto response = Send("POST", info, &body, nullptr);
        // Callers can read a POST reply from either place, so the body is copied and not moved.
        info.buffer_out = response->body;
        return response;
    }

   private:
    // Builds the request, applies what is left of the deadline and translates the outcome. A null
    // `body` sends none, whereas an empty string still sets one.
    unique_ptr<HTTPResponse> Send(const char* method, BaseRequest& info, const string* body,
                                  const string* content_type) {
        qm::http::Request request;
        request.method = method;
        request.url = proto_host_port_ + info.path;
        if (body) request.body = *body;
        bool has_content_type = false;
        for (auto& header : info.headers) {
            if (StringUtil::CIEquals(header.first, "Content-Type")) has_content_type = true;
            request.extra_headers.push_back(header.first + ": " + header.second);
        }
        if (content_type && !content_type->empty() && !has_content_type) request.content_type = *content_type;
        // The caller's own header is already among the extra headers. Clearing the field keeps a
        // second Content-Type from being sent.
        if (has_content_type) request.content_type.reset();

        // The deadline is a fixed point in time, so successive requests share it: if 5 seconds
        // were allowed and the first took 3, the next gets 2. Without a deadline the client's own
        // timeout applies.
        if (auto* curl = dynamic_cast<CurlHttpParams*>(&info.params); curl && curl->deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*curl->deadline -
                                                                              std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one millisecond left counts
            // as expired and nothing is sent.
            if (left.count() <= 0) {
                auto response = make_uniq<HTTPResponse>(HTTPStatusCode::INVALID);
                response->request_error = "Operation timed out: no time left before the deadline";
                return response;
            }
            request.timeout = left;
        }
        auto sent = client_->send(request);
        if (!sent) {
            auto response = make_uniq<HTTPResponse>(HTTPStatusCode::INVALID);
            response->request_error = sent.error().message;
            return response;
        }
        auto response = make_uniq<HTTPResponse>(StatusOf(sent->status));
        response->reason = sent->reason;
        response->body = std::move(sent->body);
        // The status and headers did arrive, so they are kept alongside the error and the part of
        // the body received.
        if (sent->body_error) response->request_error = *sent->body_error;
        // One value per name: repeated headers are joined as RFC 9110 allows.
        for (auto& [name, value] : sent->headers) {
            if (response->headers.HasHeader(name)) {
                // Two Vary headers with the values "Accept" and "Origin" become "Accept, Origin".
                response->headers[name] += ", " + value;
            } else {
                response->headers.Insert(name, value);
            }
        }
        return response;
    }

    std::shared_ptr<qm::http::Client> client_;
    string proto_host_port_;
};

}  // namespace

// Clients are kept for the life of the util, so each distinct combination of settings seen adds
// one for good.
struct CurlHttpUtil::Pools {
    std::mutex mutex;
    // One client (and so one connection pool) per trust setting, timeout and body bound.
    std::map<std::tuple<string, uint64_t, idx_t>, std::shared_ptr<qm::http::Client>> clients;
};

CurlHttpUtil::CurlHttpUtil() : pools_(make_uniq<Pools>()) {}
// Defined here because destroying the unique_ptr needs the full definition of Pools, which only
// this file has.
CurlHttpUtil::~CurlHttpUtil() = default;

string CurlHttpUtil::GetName() const {
    return "quillmarsh-curl";
}

unique_ptr<HTTPParams> CurlHttpUtil::InitializeParameters(optional_ptr<FileOpener> opener,
                                                          optional_ptr<FileOpenerInfo>) {
    // This derived type carries the certificate file, body bound and deadline. InitializeClient
    // and Send look for it with a dynamic_cast and do without those extras for other parameter
    // types.
    auto params = make_uniq<CurlHttpParams>(*this);
    params->Initialize(opener);
    Value ca;
    if (FileOpener::TryGetCurrentSetting(opener, kCaSetting, ca) && !ca.IsNull()) {
        params->ca_cert_file = ca.ToString();
    }
    return params;
}

unique_ptr<HTTPClient> CurlHttpUtil::InitializeClient(HTTPParams& params, const string& proto_host_port) {
    string ca_file;
    idx_t max_body = 0;
    if (auto* curl_params = dynamic_cast<CurlHttpParams*>(&params)) {
        ca_file = curl_params->ca_cert_file;
        max_body = curl_params->max_body_bytes;
    }
    // Whole seconds and microseconds become milliseconds: 2 s and 500000 us give 2500. Anything
    // under a millisecond is dropped, so 900 us alone gives 0 and gets the 30-second default
    // below.
    uint64_t timeout_ms = params.timeout * 1000 + params.timeout_usec / 1000;
    std::shared_ptr<qm::http::Client> client;
    {
        // Held through lookup and creation, so two threads asking for the same settings cannot
        // each create a client.
        std::lock_guard<std::mutex> lock(pools_->mutex);
        // This inserts an empty slot for new settings. If creation fails the slot stays empty, and
        // the next call with the same settings tries again.
        auto& slot = pools_->clients[{ca_file, timeout_ms, max_body}];
        if (!slot) {
            qm::http::ClientOptions options;
            options.timeout = std::chrono::milliseconds(timeout_ms == 0 ? 30000 : timeout_ms);
            options.ca_file = ca_file;
            options.max_body = max_body;
            // The pool serves every connection: a cookie one of them was sent must not reach the others.
            options.keep_cookies = false;
            auto created = qm::http::Client::create(std::move(options));
            if (!created) throw IOException("HTTP client: %s", created.error().message);
            slot = *created;
        }
        client = slot;
    }
    return make_uniq<CurlHttpClient>(std::move(client), proto_host_port);
}

// Decides which header values LogRequest hides. Names are compared without regard to case, as HTTP
// requires, and a new header that carries a secret has to be added here.
bool IsRedactedHeader(const string& name) {
    for (auto secret : {"Authorization", "Cookie", "Set-Cookie", "X-Quillmarsh-Signature", "X-Quillmarsh-Credential"}) {
        if (StringUtil::CIEquals(name, secret)) return true;
    }
    return false;
}

void CurlHttpUtil::LogRequest(BaseRequest& request, optional_ptr<HTTPResponse> response) {
    // Leaves the masked copy in `headers` and returns the real ones, which the caller has to put
    // back. Names stay visible; only the values are replaced.
    auto redact = [](HTTPHeaders& headers) {
        HTTPHeaders shown;
        for (auto& header : headers)
            shown.Insert(header.first, IsRedactedHeader(header.first) ? "<redacted>" : header.second);
        std::swap(shown, headers);
        return shown;
    };
    // The log message is built from the request and response themselves: redact them for the
    // call and put the real headers back.
    auto request_headers = redact(request.headers);
    HTTPHeaders response_headers;
    if (response) response_headers = redact(response->headers);
    try {
        HTTPUtil::LogRequest(request, response);
    } catch (...) {
        request.headers = std::move(request_headers);
        if (response) response->headers = std::move(response_headers);
        throw;
    }
    request.headers = std::move(request_headers);
    if (response) response->headers = std::move(response_headers);
}

void CurlHttpUtil::Install(DatabaseInstance& db) {
    auto& config = DBConfig::GetConfig(db);
    // The option may be registered already, by an earlier Install for instance; that registration
    // is then kept.
    if (config.extension_parameters.find(kCaSetting) == config.extension_parameters.end()) {
        // Global by default: requests made for the database (not a connection) must see it.
        config.AddExtensionOption(kCaSetting,
                                  "PEM file of the certificate authorities that HTTPS servers must chain to",
                                  LogicalType::VARCHAR, Value(""), nullptr, SetScope::GLOBAL);
    }
    // Each call installs a new util with an empty pool, replacing the one set before.
    config.http_util = make_shared_ptr<CurlHttpUtil>();
}

}  // namespace duckdb
