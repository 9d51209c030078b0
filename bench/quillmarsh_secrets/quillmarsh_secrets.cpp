// Prints the cost of a fresh cached secret lookup (no request), the same on eight threads of one
// session, and a forced listing of 1,000 server secrets (fetch, rebuild, cache, mirror).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

// Writes a fixture of secrets, starts a peer that serves it, signs in, then times lookups and
// listings in one transaction. The looked-up path lies in bucket-7, so a count below 8 leaves no
// secret whose scope covers it.
int main(int argc, char** argv) {
    // With a count, the cache holds that many secrets (default 1,000): the lookup scans them all.
    const int secret_count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const auto fixture = std::filesystem::temp_directory_path() / "qm_bench_secrets.json";
    {
        nlohmann::json doc = {{"secrets", nlohmann::json::array()},
                              {"ducklakes", nlohmann::json::array()},
                              {"buckets", nlohmann::json::array()}};
        for (int i = 0; i < secret_count; ++i) {
            auto name = "s" + std::to_string(i);
            KeyValueSecret secret(vector<string>{"s3://bucket-" + std::to_string(i)}, "s3", "config", name);
            secret.secret_map["key_id"] = Value("AKIA" + name);
            secret.secret_map["secret"] = Value("secret-" + name);
            secret.redact_keys = {"secret"};
            // The serializer returns JSON text. Parsing it nests the secret as an object in the
            // document instead of as an escaped string.
            doc["secrets"].push_back(nlohmann::json::parse(RestApiSecretStorage::SerializeSecret(secret)));
        }
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the peer is given its path.
        std::ofstream(fixture) << doc.dump();
    }
    qm_test::QuillmarshPeer peer("tok1", "", false, {"--secrets", fixture.string()});
    if (peer.port.empty()) {
        std::fprintf(stderr, "peer did not start\n%s", peer.Log().c_str());
        return 1;
    }
    DuckDB db(nullptr);
    Connection conn(db);
    // Has to come before the sign-in, which is the first request to the peer and needs its
    // certificate authority.
    conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    auto signed_in = conn.Query("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    if (signed_in->HasError()) {
        std::fprintf(stderr, "%s\n", signed_in->GetError().c_str());
        return 1;
    }
    auto& storage = *RestApiSecretStorage::Lookup(*conn.context);
    // The sign-in above created the session under this connection's id, so the lookup must follow
    // it and use the same connection.
    auto& session = *storage.GetSessionForConnection(conn.context->GetConnectionId());

    // The system catalog transaction can only be taken while the connection has an active
    // transaction, which this call opens around the whole measurement.
    conn.context->RunFunctionInTransaction([&] {
        auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*conn.context);
        const int runs = 20000;
        auto start = Clock::now();
        size_t found = 0;
        // Each match adds 1, so with the default count the printed total should equal the 20,000
        // runs. A lower figure means that some lookups missed.
        for (int i = 0; i < runs; ++i) found += storage.LookupSecret("s3://bucket-7/x", "s3", &transaction).HasMatch();
        auto per = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
        std::printf("cached lookup among %d secrets, 1 thread: %.2f us (%zu found)\n", secret_count, per, found);

        std::atomic<size_t> hits{0};
        std::vector<std::thread> threads;
        start = Clock::now();
        for (int t = 0; t < 8; ++t) {
            // The lambda captures locals by reference, so the threads must be joined before this
            // scope ends. All eight share one transaction, and hits is atomic because they add to
            // it at once.
            threads.emplace_back([&] {
                for (int i = 0; i < runs / 8; ++i)
                    hits += storage.LookupSecret("s3://bucket-7/x", "s3", &transaction).HasMatch();
            });
        }
        for (auto& thread : threads) thread.join();
        // Divides wall time by the lookups really made, 8 times 2,500. 50 ms would print as 2.50
        // us, and perfect scaling would show an eighth of the single-thread figure.
        per = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (runs / 8 * 8);
        std::printf("cached lookup, 8 threads of one session: %.2f us per lookup, wall (%zu found)\n", per,
                    hits.load());

        std::vector<double> times;
        for (int i = 0; i < 5; ++i) {
            start = Clock::now();
            auto listing = storage.FetchAllSecretsFromServer(&transaction, &session);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // A listing of the wrong length is reported, but its time still counts.
            if (listing.size() != static_cast<size_t>(secret_count))
                std::printf("listing has %zu entries\n", listing.size());
        }
        // After sorting the five times, index 2 is the median and index 0 the minimum.
        std::sort(times.begin(), times.end());
        std::printf("listing of %d server secrets end to end: %.1f ms median (min %.1f)\n", secret_count, times[2],
                    times[0]);
    });
    std::filesystem::remove(fixture);
    return 0;
}
