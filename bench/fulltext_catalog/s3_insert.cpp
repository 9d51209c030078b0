/*
 * Times an INSERT into an attached bundle on a scripted S3 server and holds it against plainer
 * ways to move the same object: a GET and a PUT through the client, and curl. One forked child
 * runs the server and another writes the bundle and exits, so neither adds to this process's
 * resident set; both forks come before DuckDB is opened here. Each round runs the INSERT first and
 * reads its memory peak and request counts before the comparisons can disturb them. The medians of
 * the rounds and the highest peak decide the result.
 */
#include "bench/fulltext_catalog/s3_insert.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/timing.hpp"
#include "bench/fulltext_ingest/corpus.hpp"
#include "bench/fulltext_ingest/docs_table.hpp"
#include "common/s3/s3_client.hpp"
#include "common/s3/testing/s3_fake.hpp"
#include "duckdb.hpp"
#include "tantivy-client/src/merge/bundle_transfer.hpp"
#include "tantivy-client/src/merge/merge_s3.hpp"

namespace fulltext_catalog_bench {

namespace {

using qm::bench::Clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kArenaBytes = 50'000'000;
constexpr int kRounds = 5;

double seconds_since(Clock::time_point t0) {
    return qm::bench::Ms(Clock::now() - t0) / 1000;
}

// The process's resident set and its peak since the last reset, in bytes.
std::uint64_t status_kib(const char* field) {
    // A line reads like "VmRSS:   1234 kB": the number is parsed from just after the field's name,
    // where strtoull skips the blanks and stops at the unit. A missing field or file gives 0. The
    // callers shift by 10 to turn KiB into bytes.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
    return 0;
}
std::uint64_t rss() {
    return status_kib("VmRSS:") << 10;
}
std::uint64_t peak_rss() {
    return status_kib("VmHWM:") << 10;
}
// Writing 5 to clear_refs makes Linux lower VmHWM to the current resident set. Without it the peak
// would be that of the process's whole life, not of one INSERT.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The scripted server in a child process; it answers the parent's requests for its counts.
class ServerProcess {
   public:
    // The pipe "up" carries answers from child to parent and "down" carries requests the other
    // way. The child's first message is the server's port. If a pipe, the fork or that read fails,
    // the port stays 0, which callers must check.
    ServerProcess() {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            qm::s3::testing::FakeOptions opt;
            opt.latency_ms = 20;
            opt.bytes_per_second = 100'000'000;
            opt.check_payload_digest = false;  // the store's own work, not the client's
            qm::s3::testing::S3Fake fake(opt);
            int port = fake.port();
            if (::write(up[1], &port, sizeof port) != sizeof port) ::_exit(1);
            char c;
            // One byte is one request, and each gets one answer of three counts, also after 'r',
            // when they are freshly reset. The loop ends when the parent closes its end of the
            // pipe and read returns 0.
            while (::read(down[0], &c, 1) == 1) {
                if (c == 'r') fake.reset_counts();
                std::array<std::uint64_t, 3> counts{fake.count("HEAD"), fake.count("GET"), fake.count("PUT")};
                if (::write(up[1], counts.data(), sizeof counts) != sizeof counts) break;
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
        if (::read(from_, &port_, sizeof port_) != sizeof port_) port_ = 0;
    }
    ~ServerProcess() {
        // Closing this end is what makes the child leave its loop, so it must come before waitpid,
        // which would otherwise wait forever.
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    // HEAD, GET and PUT requests since the last reset; `reset` starts counting anew.
    std::array<std::uint64_t, 3> counts(bool reset = false) {
        std::array<std::uint64_t, 3> c{};
        char op = reset ? 'r' : 'c';
        // The answer is read even when the caller only wants a reset, or it would be taken for the
        // answer to the next request. A short write or read gives three zeros.
        if (::write(to_, &op, 1) != 1 || ::read(from_, c.data(), sizeof c) != sizeof c) c = {};
        return c;
    }

   private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1, port_ = 0;
};

std::string secret_sql(int port) {
    return "CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 's', ENDPOINT '127.0.0.1:" + std::to_string(port) +
           "', URL_STYLE 'path', USE_SSL false)";
}

bool run(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
    return !r->HasError();
}

// Writes the bundle from a child process, so that the corpus never lands in this one's memory.
bool write_bundle(int port, std::size_t docs, const std::string& url) {
    pid_t pid = ::fork();
    if (pid == 0) {
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        auto corpus = fulltext_bench::make_corpus(docs);
        fulltext_bench::fill_docs_table(con, corpus, docs);
        bool ok =
            run(con, secret_sql(port)) && run(con, "COPY docs TO '" + url + "' (FORMAT tantivy, text_fields 'body')");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // The test of pid comes first because a failed fork gives -1, and waitpid(-1) would wait for
    // any child, the server included.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double curl_get_put(const std::string& from, const std::string& to, const std::string& file) {
    // No "Expect: 100-continue": curl would wait for an answer the PUT does not need.
    auto cmd = "curl -sf -H 'Expect:' -o '" + file + "' " + from + " && curl -sf -H 'Expect:' -T '" + file + "' " + to +
               " -o /dev/null";
    // The time covers both transfers and the start of the shell and of two curl processes. With -f
    // an HTTP error makes curl fail, and the && then skips the upload.
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    return seconds_since(t0);
}

}  // namespace

bool s3_insert_bench(std::size_t bundle_docs) {
    ServerProcess server;
    if (!server.port()) return false;
    const std::string url = "s3://lake/big.bundle";
    if (!write_bundle(server.port(), bundle_docs, url)) return false;

    qm::s3::ClientOptions options;
    options.credentials = qm::s3::Credentials{"k", "s", {}, "bench"};
    options.endpoint_url = "http://127.0.0.1:" + std::to_string(server.port());
    options.path_style = true;
    auto pool = qm::s3::connection_pool();
    if (!pool) return false;
    qm::s3::Client client(*pool, options);
    auto head = client.head_object("lake", "big.bundle");
    if (!head || !head->content_length) return false;
    // Taken once, before any INSERT, as the size from which the memory aim is derived.
    const std::uint64_t bundle_bytes = *head->content_length;

    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The table's entry is made, from the index's schema, on first use: not the INSERT's work.
    if (!run(con, secret_sql(server.port())) || !run(con, "ATTACH '" + url + "' AS big (TYPE tantivy)") ||
        !run(con, "DESCRIBE big.main.main"))
        return false;
    std::vector<double> insert_s, direct_s, curl_s, stage_get_s, stage_put_s, bare_get_s;
    const tantivy_client::s3_source::S3Config s3_config{
        "k", "s", std::nullopt, "us-east-1", "127.0.0.1:" + std::to_string(server.port()), "path", false};
    std::uint64_t base_rss = 0, peak = 0;
    std::array<std::uint64_t, 3> requests{};
    const auto scratch = (fs::temp_directory_path() / ("fulltext_catalog-s3-" + std::to_string(::getpid()))).string();
    for (int round = 0; round < kRounds; ++round) {
        base_rss = std::max(base_rss, rss());
        // The peak is reset right before the INSERT and read right after it, before the GET below
        // brings the whole object into memory.
        reset_peak_rss();
        server.counts(true);
        auto t0 = Clock::now();
        // Each round has its own ids: round 2 inserts 100,002,000 to 100,002,999.
        if (!run(con, "INSERT INTO big.main.main (id, body) SELECT range + " +
                          std::to_string(100'000'000 + round * 1000) + ", 'fresh words ' || range FROM range(1000)"))
            return false;
        insert_s.push_back(seconds_since(t0));
        peak = std::max(peak, peak_rss());
        requests = server.counts();

        t0 = Clock::now();
        auto object = client.get_object("lake", "big.bundle", std::nullopt, std::nullopt);
        if (!object) return false;
        // Read from the same start as direct_s below, which covers GET and PUT together, so the
        // bare PUT can later be printed as their difference.
        bare_get_s.push_back(seconds_since(t0));
        // The view borrows the object's bytes, so the object must stay untouched until put_object
        // returns.
        std::string_view body(reinterpret_cast<const char*>(object->data()), object->size());
        if (!client.put_object("lake", "copy.bundle", body)) return false;
        direct_s.push_back(seconds_since(t0));
        // clear alone would keep the capacity; shrink_to_fit asks for the memory back, so that the
        // buffer does not count in the next round's resident set.
        object->clear();
        object->shrink_to_fit();

        // The INSERT's transfers on their own: the bundle into a folder, the folder back up.
        auto stage = fs::temp_directory_path() / ("fulltext_catalog-stage-" + std::to_string(::getpid()));
        fs::create_directories(stage);
        t0 = Clock::now();
        if (!tantivy_client::merge::download_bundle(url, &s3_config, stage)) return false;
        stage_get_s.push_back(seconds_since(t0));
        t0 = Clock::now();
        if (!tantivy_client::merge::upload_index_folder(stage, "s3://lake/stage.bundle", &s3_config)) return false;
        stage_put_s.push_back(seconds_since(t0));
        // The folder's name is the same in every round, so it is emptied for the next download.
        fs::remove_all(stage);

        curl_s.push_back(curl_get_put(options.endpoint_url.value() + "/lake/big.bundle",
                                      options.endpoint_url.value() + "/lake/curl.bundle", scratch));
    }
    std::error_code ec;
    fs::remove(scratch, ec);
    auto ours = qm::bench::Median(insert_s), direct = qm::bench::Median(direct_s), curl = qm::bench::Median(curl_s);
    const double mib = 1024.0 * 1024.0;
    // For a bundle of 64 MiB this is 50,000,000 + 134,217,728 + 104,857,600 = 289,075,328 bytes,
    // about 276 MiB.
    const std::uint64_t rss_aim = kArenaBytes + 2 * bundle_bytes + (100u << 20);
    // All three aims must hold. With a direct median of 2.0 s and a curl median of 1.5 s, the
    // INSERT may take 2.2 s, the tighter of 2.2 and 3.0.
    const bool ok = ours <= 1.1 * direct && ours <= 2 * curl && peak <= rss_aim;
    std::printf("S3: 1,000 rows into a %.1f MiB bundle (%zu documents), 20 ms per answer, 100 MB/s per connection\n",
                bundle_bytes / mib, bundle_docs);
    std::printf("  INSERT                 %6.3f s  (last: %llu HEAD, %llu GET, %llu PUT)\n", ours,
                static_cast<unsigned long long>(requests[0]), static_cast<unsigned long long>(requests[1]),
                static_cast<unsigned long long>(requests[2]));
    std::printf("  one GET and one PUT    %6.3f s  ratio %.2f (aim <= 1.1)\n", direct, ours / direct);
    const double get = qm::bench::Median(stage_get_s), put = qm::bench::Median(stage_put_s);
    const double bare_get = qm::bench::Median(bare_get_s);
    // The rest is the INSERT's median less the medians of the two stages, which were timed apart
    // from it, so it is an estimate and can even fall below zero.
    std::printf(
        "  stages: GET into files %.3f s (bare GET %.3f s), PUT from files %.3f s (bare PUT %.3f s), "
        "the rest %.3f s\n",
        get, bare_get, put, direct - bare_get, ours - get - put);
    std::printf("  curl GET and PUT       %6.3f s  ratio %.2f (aim <= 2)\n", curl, ours / curl);
    std::printf("  peak RSS %.0f MiB (%.0f MiB before), aim <= %.0f MiB (arena + 2x bundle + 100 MiB)\n", peak / mib,
                base_rss / mib, rss_aim / mib);
    return ok;
}

}  // namespace fulltext_catalog_bench
