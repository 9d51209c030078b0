/*
 * Runs an in-process HTTP or HTTPS server on a loopback port that answers object requests from a
 * map in memory. A request is recorded, delayed by the configured latency and matched against the
 * queue of scripted faults before the stored objects are consulted. Tests act on the same state
 * directly through the S3Fake methods while server threads use it, so the mutex in Impl guards
 * objects, faults, the hook and the records. Bodies are sent outside that lock from shared
 * immutable strings. The destructor releases stalled responses before it joins the server thread.
 */
#include "common/s3/testing/s3_fake.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace qm::s3::testing {

namespace {

std::string hex_digest(const std::string& data, const EVP_MD* md_type) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, md_type, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first, so the byte 0xAF gives "af".
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 0xF]);
    }
    return out;
}

// The quotes are part of the stored ETag, so If-Match is compared with them included.
std::string md5_etag(const std::string& data) {
    return "\"" + hex_digest(data, EVP_md5()) + "\"";
}

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string error_xml(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error>";
}

// The server library listens with a backlog of 5; a burst of parallel connections would
// then wait a second for a SYN retry. A deeper queue keeps the figures honest.
template <class Base>
struct DeepBacklog : Base {
    using Base::Base;
    // Calls listen again on the socket that is already bound and listening, which replaces its
    // backlog. It therefore has to run after the bind.
    void deepen() { ::listen(this->svr_sock_.load(), 1024); }
};

}  // namespace

struct S3Fake::Impl {
    FakeOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Set by the destructor and polled by stalled responses, so that they give up their worker
    // thread early.
    std::atomic<bool> stopping{false};

    // Guards the objects, faults, before_put, counts and recorded members below. It is not
    // recursive: code holding it must not call an S3Fake method that locks it again.
    mutable std::mutex mu;
    struct Object {
        // Immutable and shared: a download under way keeps the old bytes alive when a PUT or
        // DELETE replaces or drops the entry.
        std::shared_ptr<const std::string> bytes;
        std::string etag;
    };
    std::map<std::string, Object> objects;  // "bucket/key"
    struct Scripted {
        Fault fault;
        std::string key_suffix;
    };
    std::deque<Scripted> faults;
    std::function<void()> before_put;
    std::map<std::string, std::uint64_t> counts;
    std::vector<RecordedRequest> recorded;

    // Removes and returns the oldest scripted fault that fits, so each one fires once. An empty
    // method or suffix matches anything. PUT and DELETE pass no key, so a fault with a key suffix
    // stays queued until a matching GET or HEAD arrives.
    std::optional<Fault> take_fault(const std::string& method, const std::string& key = {}) {
        std::lock_guard lk(mu);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            const auto& suffix = it->key_suffix;
            const bool key_matches = suffix.empty() || key.ends_with(suffix);
            if ((it->fault.method.empty() || it->fault.method == method) && key_matches) {
                Fault f = it->fault;
                faults.erase(it);
                return f;
            }
        }
        return std::nullopt;
    }

    // Bucket and key of a request, from the Host header (virtual-host style) or the path.
    std::pair<std::string, std::string> locate(const httplib::Request& req) const {
        std::string host = req.get_header_value("Host");
        // Drops the port, but leaves a bracketed IPv6 host alone, as its colons belong to the
        // address.
        if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
            host = host.substr(0, colon);
        const std::string suffix = "." + options.service_host;
        std::string path = req.path;
        // With service host "s3.localhost", the host "photos.s3.localhost" and path "/a/b.jpg"
        // give bucket "photos" and key "a/b.jpg". The strict size comparison demands a non-empty
        // bucket name.
        if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            return {host.substr(0, host.size() - suffix.size()), path.substr(path.empty() ? 0 : 1)};
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        // Path style: "photos/a/b.jpg" splits at the first slash into "photos" and "a/b.jpg", and
        // a path without a second part gives an empty key.
        auto slash = path.find('/');
        if (slash == std::string::npos) return {path, ""};
        return {path.substr(0, slash), path.substr(slash + 1)};
    }

    // ListObjectsV2 over the stored keys, in key order; the continuation token is the last key
    // of the page before.
    void list(const std::string& bucket, const httplib::Request& req, httplib::Response& res) {
        const auto prefix = req.get_param_value("prefix");
        const auto delimiter = req.get_param_value("delimiter");
        const auto after = req.get_param_value("continuation-token");
        std::size_t max_keys = 1000;
        if (req.has_param("max-keys")) max_keys = std::stoul(req.get_param_value("max-keys"));
        std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
        std::size_t listed = 0;
        std::string last, last_prefix;
        bool truncated = false;
        std::lock_guard lk(mu);
        // The map is ordered, so the keys sharing this bucket and prefix lie next to each other.
        // The walk starts at the first candidate and stops at the first key that no longer fits.
        for (auto it = objects.lower_bound(bucket + "/" + prefix); it != objects.end(); ++it) {
            if (it->first.compare(0, bucket.size() + 1, bucket + "/") != 0) break;
            const auto key = it->first.substr(bucket.size() + 1);
            if (key.compare(0, prefix.size(), prefix) != 0) break;
            if (!after.empty() && key <= after) continue;
            std::string common;
            if (!delimiter.empty()) {
                // The search starts behind the prefix: key "a/b/c" with prefix "a/" and delimiter
                // "/" is cut to the common prefix "a/b/".
                const auto cut = key.find(delimiter, prefix.size());
                if (cut != std::string::npos) common = key.substr(0, cut + delimiter.size());
            }
            if (!common.empty() && common == last_prefix) {
                // Folded keys still advance the token. With keys "a/1", "a/2" and "b", delimiter
                // "/" and one entry per page, the first page lists "a/" and ends with token "a/2";
                // a token of "a/1" would make the next page list "a/" again.
                last = key;
                continue;
            }
            // Checked only when a further entry turns up, so a listing that exactly fills the page
            // is not marked as truncated.
            if (listed == max_keys) {
                truncated = true;
                break;
            }
            listed++;
            last = key;
            if (!common.empty()) {
                last_prefix = common;
                body += "<CommonPrefixes><Prefix>" + xml_escape(common) + "</Prefix></CommonPrefixes>";
            } else {
                body += "<Contents><Key>" + xml_escape(key) + "</Key></Contents>";
            }
        }
        body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
        if (truncated) body += "<NextContinuationToken>" + xml_escape(last) + "</NextContinuationToken>";
        body += "</ListBucketResult>";
        res.status = 200;
        res.set_content(body, "application/xml");
    }

    // Sleeps until the moment by which `sent` bytes are due, counted from the start of the body,
    // so delays between chunks do not add up. At 1048576 bytes per second, 65536 bytes are due
    // after 62500 microseconds. A rate of zero means no limit.
    void pace(std::chrono::steady_clock::time_point start, std::uint64_t sent) const {
        if (!options.bytes_per_second) return;
        auto due = start + std::chrono::microseconds(sent * 1'000'000 / options.bytes_per_second);
        std::this_thread::sleep_until(due);
    }
};

S3Fake::S3Fake(FakeOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Read from the stored copy, because the parameter has just been moved from. A certificate
    // path is what selects TLS.
    tls_ = !impl_->options.cert_file.empty();
    latency_ms_ = impl_->options.latency_ms;
    if (tls_) {
        impl_->server = std::make_unique<DeepBacklog<httplib::SSLServer>>(impl_->options.cert_file.c_str(),
                                                                          impl_->options.key_file.c_str());
    } else {
        impl_->server = std::make_unique<DeepBacklog<httplib::Server>>();
    }
    auto& svr = *impl_->server;
    if (!svr.is_valid()) throw std::runtime_error("S3 fake: server setup failed");
    // A worker is held for as long as its connection stays open, idle or stalled, so the pool size
    // bounds how many connections are served at once.
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr.set_keep_alive_max_count(100000);
    // Allows request bodies of up to 8 GiB.
    svr.set_payload_max_length(std::size_t{1} << 33);
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_timeout(1);  // stopping waits for idle connections this long
    // Ranges are answered here, not by the server library's own slicing.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).ranges.clear();
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The handlers keep this raw pointer, and some also keep `this`, so both objects must stay at
    // their addresses until the server thread has been joined.
    auto* impl = impl_.get();
    auto record = [impl](const httplib::Request& req) {
        std::lock_guard lk(impl->mu);
        // The counters keep running after the list of recorded requests has reached its cap.
        // Recording comes first in each handler, so requests that then fail are included.
        impl->counts[req.method]++;
        if (impl->recorded.size() < 10000)
            impl->recorded.push_back({req.method, req.get_header_value("Host"), req.path, req.get_header_value("Range"),
                                      req.get_header_value("If-Match"), req.get_header_value("Authorization"),
                                      req.get_header_value("X-Amz-Security-Token")});
    };
    auto fail = [](httplib::Response& res, int status, const std::string& code, bool head) {
        res.status = status;
        // A HEAD response has no body, so the error is shown by the status alone.
        if (!head) res.set_content(error_xml(code, "scripted by the test"), "application/xml");
    };

    // The server library routes HEAD through the GET handlers too, hence the checks of the method
    // in here.
    svr.Get(".*", [this, impl, record, fail](const httplib::Request& req, httplib::Response& res) {
        const bool head = req.method == "HEAD";
        record(req);
        if (int ms = latency_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        auto [bucket, key] = impl->locate(req);
        // The fault is taken before the object is looked up, so it is used up even if the request
        // then ends in 404 or 412.
        auto fault = impl->take_fault(req.method, key);
        if (fault && fault->kind == FaultKind::Status) return fail(res, fault->status, fault->code, head);
        if (!head && req.has_param("list-type")) {
            impl->list(bucket, req, res);
            // A listing page can be cut short or broken off like any body.
            if (fault && fault->kind == FaultKind::Short) res.body.resize(std::min(fault->bytes, res.body.size()));
            if (fault && fault->kind == FaultKind::Truncate) {
                auto body = std::make_shared<std::string>(std::move(res.body));
                // The full size is announced but sending stops at the limit, so the client sees
                // the connection break. The Short case above instead shrinks the body itself and
                // the response looks complete.
                const std::size_t limit = std::min(fault->bytes, body->size());
                res.body.clear();
                res.set_content_provider(body->size(), "application/xml",
                                         [body, limit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset >= limit) return false;  // closes the connection
                                             return sink.write(body->data() + offset, limit - offset);
                                         });
            }
            return;
        }
        Impl::Object obj;
        {
            std::lock_guard lk(impl->mu);
            auto it = impl->objects.find(bucket + "/" + key);
            if (it == impl->objects.end()) return fail(res, 404, "NoSuchKey", head);
            // Copies the shared pointer under the lock; the body is then sent without holding it.
            obj = it->second;
        }
        res.set_header("ETag", obj.etag);
        res.set_header("Accept-Ranges", "bytes");
        if (auto im = req.get_header_value("If-Match"); !im.empty() && im != obj.etag)
            return fail(res, 412, "PreconditionFailed", head);
        const std::uint64_t size = obj.bytes->size();
        std::uint64_t first = 0, last = size ? size - 1 : 0;
        bool ranged = false;
        if (auto r = req.get_header_value("Range"); r.rfind("bytes=", 0) == 0) {
            ranged = true;
            // Counted before the bounds check, so a range beyond the end counts as well.
            ranged_gets_++;
            auto dash = r.find('-');
            first = std::strtoull(r.c_str() + 6, nullptr, 10);
            if (dash + 1 < r.size())
                last = std::min<std::uint64_t>(std::strtoull(r.c_str() + dash + 1, nullptr, 10), size ? size - 1 : 0);
            // For a 150-byte object, "bytes=100-199" is clamped to 100-149 and sends 50 bytes,
            // while "bytes=150-" is refused. An empty object has no valid range at all.
            if (first >= size) return fail(res, 416, "InvalidRange", head);
            res.status = 206;
            res.set_header("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
        }
        std::uint64_t length = size ? last - first + 1 : 0;
        if (!ranged) res.status = 200;
        // A chunked response carries no Content-Length, which is the condition this fault
        // simulates for HEAD.
        if (head && fault && fault->kind == FaultKind::NoLength) {
            res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.done();
                return true;
            });
            return;
        }
        std::uint64_t send_limit = length;
        // Status only fills the variable when there is no fault, as real Status faults have
        // returned above; `faulty` tells the two apart.
        FaultKind kind = fault ? fault->kind : FaultKind::Status;
        // Short lowers the announced length along with the bytes sent, whereas Truncate and Stall
        // lower only the latter. For 1000 bytes and a limit of 100, Short announces 100 and the
        // others announce 1000.
        if (fault && (kind == FaultKind::Short)) length = send_limit = std::min<std::uint64_t>(fault->bytes, length);
        if (fault && (kind == FaultKind::Truncate || kind == FaultKind::Stall))
            send_limit = std::min<std::uint64_t>(fault->bytes, length);
        const bool faulty = fault.has_value();
        // Shared, so that successive calls of the provider see the same start time. It is set with
        // the first chunk, which keeps the latency out of the pacing.
        auto start = std::make_shared<std::chrono::steady_clock::time_point>();
        res.set_content_provider(
            length, "application/octet-stream",
            [impl, obj, first, send_limit, kind, faulty, start](std::size_t offset, std::size_t want,
                                                                httplib::DataSink& sink) {
                if (offset == 0) *start = std::chrono::steady_clock::now();
                if (offset >= send_limit) {
                    if (faulty && kind == FaultKind::Stall) {
                        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                        // A stalled body holds the connection for up to two minutes, but ends
                        // within about one polling step once the fake shuts down or the client is
                        // gone.
                        while (!impl->stopping && std::chrono::steady_clock::now() < until && sink.is_writable())
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    return false;  // closes the connection
                }
                // Small chunks let the pacing act throughout the body. Offsets count from the
                // start of the response, so `first` is added to reach the position in the object.
                std::size_t n = std::min<std::size_t>({want, std::size_t{64} << 10, send_limit - offset});
                if (!sink.write(obj.bytes->data() + first + offset, n)) return false;
                impl->pace(*start, offset + n);
                return true;
            });
    });

    svr.Put(".*", [this, impl, record, fail](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (int ms = latency_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // A fault of another kind is consumed here without effect and the upload proceeds.
        if (auto fault = impl->take_fault("PUT"); fault && fault->kind == FaultKind::Status)
            return fail(res, fault->status, fault->code, false);
        std::function<void()> action;
        {
            std::lock_guard lk(impl->mu);
            // Taking the action out under the lock makes it run once. It is called after the lock
            // is released, since it may itself use S3Fake methods that need the mutex, and before
            // the If-Match check, so a test can change the object in between and provoke a 412.
            action = std::exchange(impl->before_put, nullptr);
        }
        if (action) action();
        // As S3 does: a body that is not the one signed is refused.
        if (auto signed_digest = req.get_header_value("x-amz-content-sha256");
            impl->options.check_payload_digest && !signed_digest.empty() && signed_digest != "UNSIGNED-PAYLOAD" &&
            signed_digest != hex_digest(req.body, EVP_sha256()))
            return fail(res, 400, "XAmzContentSHA256Mismatch", false);
        auto [bucket, key] = impl->locate(req);
        std::string etag = md5_etag(req.body);
        {
            std::lock_guard lk(impl->mu);
            auto& objects = impl->objects;
            auto it = objects.find(bucket + "/" + key);
            // Check and replacement share one lock. Of two uploads that both name the current ETag
            // but carry different bodies, the first succeeds and the second gets 412.
            if (auto im = req.get_header_value("If-Match"); !im.empty()) {
                if (it == objects.end()) return fail(res, 404, "NoSuchKey", false);
                if (im != it->second.etag) return fail(res, 412, "PreconditionFailed", false);
            }
            objects[bucket + "/" + key] = {std::make_shared<const std::string>(req.body), etag};
        }
        res.status = 200;
        res.set_header("ETag", etag);
    });

    svr.Delete(".*", [this, impl, record, fail](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (int ms = latency_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (auto fault = impl->take_fault("DELETE"); fault && fault->kind == FaultKind::Status)
            return fail(res, fault->status, fault->code, false);
        auto [bucket, key] = impl->locate(req);
        {
            std::lock_guard lk(impl->mu);
            // Erasing a missing key does nothing, so deleting it again also answers 204.
            impl->objects.erase(bucket + "/" + key);
        }
        res.status = 204;
    });

    // Binding happens before the thread starts, so the port is known and a bind failure can be
    // thrown to the caller.
    port_ = svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("S3 fake: cannot bind a loopback port");
    if (tls_)
        static_cast<DeepBacklog<httplib::SSLServer>&>(svr).deepen();
    else
        static_cast<DeepBacklog<httplib::Server>&>(svr).deepen();
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // Waits up to about a second for the accept loop, so that the constructor normally returns
    // with a running server.
    for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

S3Fake::~S3Fake() {
    // The flag goes first: a stalled handler would otherwise keep its worker busy and delay the
    // join. Joining here also ensures that the thread is done with Impl before it is destroyed.
    impl_->stopping = true;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string S3Fake::endpoint() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Stores the object directly, without passing through the server, so no count, latency or fault
// applies. The ETag is computed before the bytes are moved away.
std::string S3Fake::put(const std::string& bucket, const std::string& key, std::string bytes) {
    std::string etag = md5_etag(bytes);
    std::lock_guard lk(impl_->mu);
    impl_->objects[bucket + "/" + key] = {std::make_shared<const std::string>(std::move(bytes)), etag};
    return etag;
}

void S3Fake::before_next_put(std::function<void()> action) {
    std::lock_guard lk(impl_->mu);
    // Replaces an action that has not run yet; an empty function cancels it.
    impl_->before_put = std::move(action);
}

std::optional<std::string> S3Fake::object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->objects.find(bucket + "/" + key);
    if (it == impl_->objects.end()) return std::nullopt;
    return *it->second.bytes;
}

void S3Fake::script(Fault fault, int times) {
    std::lock_guard lk(impl_->mu);
    // Queues one copy per firing, behind the faults already waiting. A count of zero or less adds
    // nothing.
    for (int i = 0; i < times; ++i) impl_->faults.push_back({fault, ""});
}

void S3Fake::script_for_keys(const std::string& key_suffix, Fault fault, int times) {
    std::lock_guard lk(impl_->mu);
    for (int i = 0; i < times; ++i) impl_->faults.push_back({fault, key_suffix});
}

std::uint64_t S3Fake::count(const std::string& method) const {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->counts.find(method);
    // Looks the method up without inserting it; one not seen since the last reset gives 0.
    return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<RecordedRequest> S3Fake::requests() const {
    std::lock_guard lk(impl_->mu);
    return impl_->recorded;
}

// Clears the statistics only: stored objects, queued faults and a pending PUT action remain.
void S3Fake::reset_counts() {
    std::lock_guard lk(impl_->mu);
    impl_->counts.clear();
    impl_->recorded.clear();
    ranged_gets_ = 0;
}

TestCertificates make_test_certificates(const std::string& dir, const std::string& names) {
    TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    // The default names cover the loopback address used by endpoint(), plain localhost, and bucket
    // names placed in front of s3.localhost.
    const std::string san = names.empty() ? "IP:127.0.0.1,DNS:localhost,DNS:*.s3.localhost" : names;
    {
        // The enclosing block closes the stream, so the file is fully written before openssl reads
        // it.
        std::ofstream ext(dir + "/ext.cnf");
        ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    }
    const std::string q = " > /dev/null 2>&1";
    // -nodes leaves the private keys unencrypted, so no step asks for a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Creates a self-signed CA, then a server key with its signing request, then the certificate
    // signed by that CA. The alternative names are supplied at signing through ext.cnf, as the
    // request does not contain them. The steps are chained with &&, so the first failure decides
    // the exit status.
    std::string cmd = "cd '" + dir + "' && openssl req -x509" + key +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=qm-test-ca"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
                      q + " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=qm-test-server" + q +
                      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                      " -out server.pem -days 2 -extfile ext.cnf" +
                      q;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make test certificates");
    return c;
}

}  // namespace qm::s3::testing
