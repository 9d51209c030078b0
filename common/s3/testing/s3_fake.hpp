#pragma once
// A scripted S3 server on loopback for tests and benchmarks. It keeps objects in memory,
// answers HeadObject, ranged GetObject (with If-Match) and PutObject in path and
// virtual-host style, and can add latency, pace each connection, and play scripted faults:
// error answers, short or broken-off bodies, stalls, HEAD answers without a length. It also
// lists (ListObjectsV2, with a delimiter and pages) and deletes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::s3::testing {

struct FakeOptions {
    std::string cert_file, key_file;            // both set: TLS
    std::string service_host = "s3.localhost";  // "<bucket>.<service_host>" selects virtual-host style
    int latency_ms = 0;                         // before every answer
    std::uint64_t bytes_per_second = 0;         // per connection; 0: unpaced
    bool check_payload_digest = true;           // refuse a PUT whose body is not the one signed
};

struct RecordedRequest {
    std::string method, host, path, range, if_match, authorization, security_token;
};

class S3Fake {
   public:
    explicit S3Fake(FakeOptions options = {});
    ~S3Fake();
    S3Fake(const S3Fake&) = delete;
    S3Fake& operator=(const S3Fake&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string endpoint() const;

    // Stores or replaces an object; gives its new ETag (quoted, as S3 writes it).
    std::string put(const std::string& bucket, const std::string& key, std::string bytes);
    std::optional<std::string> object(const std::string& bucket, const std::string& key) const;

    enum class FaultKind {
        Status,    // answer `status` with an S3 error body naming `code`
        Truncate,  // promise the whole body, send `bytes` of it, then close the connection
        Short,     // send only `bytes` of the body, with a length that matches
        Stall,     // send `bytes`, then nothing until the client gives up
        NoLength,  // a HEAD answer without Content-Length
    };
    struct Fault {
        FaultKind kind = FaultKind::Status;
        std::string method;  // "" for any
        int status = 500;
        std::string code = "InternalError";
        std::size_t bytes = 0;
    };
    // The next `times` requests that match take this fault, in the order scripted.
    void script(Fault fault, int times = 1);
    // The same, taken only by requests for keys that end with `key_suffix`.
    void script_for_keys(const std::string& key_suffix, Fault fault, int times = 1);
    // Runs `action` once, as the next PUT arrives and before it is answered: another writer's
    // upload landing between a client's read and its write.
    void before_next_put(std::function<void()> action);
    void set_latency_ms(int ms) { latency_ms_ = ms; }

    std::uint64_t count(const std::string& method) const;  // "HEAD", "GET", "PUT", "DELETE"
    std::uint64_t ranged_gets() const { return ranged_gets_; }
    std::vector<RecordedRequest> requests() const;
    void reset_counts();

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    bool tls_ = false;
    std::atomic<int> latency_ms_{0};
    std::atomic<std::uint64_t> ranged_gets_{0};
};

// A CA and a server certificate for 127.0.0.1, localhost and *.s3.localhost, made with the
// openssl program into `dir`. Names of the files written.
struct TestCertificates {
    std::string ca_cert, server_cert, server_key;
};
TestCertificates make_test_certificates(const std::string& dir, const std::string& names = "");

}  // namespace qm::s3::testing
