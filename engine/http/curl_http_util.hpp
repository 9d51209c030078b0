#pragma once
// The engine's HTTP client on libcurl in place of the built-in one, which speaks GET only and
// no TLS. Certificates are always verified, against the system store or the PEM file of the
// setting "ca_cert_file"; connections are pooled per trust setting and reused.
#include <chrono>
#include <optional>

#include "duckdb.hpp"
#include "duckdb/common/http_util.hpp"

namespace duckdb {

struct CurlHttpParams : public HTTPParams {
    explicit CurlHttpParams(HTTPUtil& util) : HTTPParams(util) {}
    string ca_cert_file;
    // A reply body longer than this ends the exchange with a request error; 0: no bound.
    idx_t max_body_bytes = 0;
    // When set, every exchange made with these parameters ends by then, in place of the timeout.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

class CurlHttpUtil : public HTTPUtil {
   public:
    CurlHttpUtil();
    ~CurlHttpUtil() override;

    string GetName() const override;
    using HTTPUtil::InitializeParameters;
    unique_ptr<HTTPParams> InitializeParameters(optional_ptr<FileOpener> opener,
                                                optional_ptr<FileOpenerInfo> info) override;
    unique_ptr<HTTPClient> InitializeClient(HTTPParams& params, const string& proto_host_port) override;
    // Credentials and cookies are written as "<redacted>".
    void LogRequest(BaseRequest& request, optional_ptr<HTTPResponse> response) override;

    // Registers "ca_cert_file" and makes this the database's HTTP client.
    static void Install(DatabaseInstance& db);

   private:
    struct Pools;
    unique_ptr<Pools> pools_;
};

// Headers whose values never reach a log.
bool IsRedactedHeader(const string& name);

}  // namespace duckdb
