// The Murre transport under h2load: small POSTs (64 streams over 8 connections) and full mutual-TLS
// handshakes against murre-echo, and the same load against nghttpd on this machine as the ceiling.
// Then the Murre client transport against the Node peer, with curl as a second client of the same
// peer: small requests on one connection, connects, and a 1M-row result on 1, 4 and 8 threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace {

using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::Median;
using qm::bench::Ms;

// Fills in both the paths and the contents of the same three files. A file that cannot be opened
// leaves its PEM text empty and raises no error here.
duckdb::MurreClientTlsOptions Tls(const std::string& dir) {
    auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    duckdb::MurreClientTlsOptions tls;
    tls.cert_file = dir + "/client.pem";
    tls.key_file = dir + "/client.key";
    tls.client_ca_file = dir + "/ca.pem";
    tls.cert_pem = read(tls.cert_file);
    tls.key_pem = read(tls.key_file);
    tls.ca_pem = read(tls.client_ca_file);
    return tls;
}

// Everything stays zero when h2load cannot be started or prints no line that parses; callers test
// `succeeded` or `per_second` for that. `output` keeps the full text so that the reason can be
// shown.
struct H2loadRun {
    double per_second = 0, seconds = 0, p50_ms = 0, p99_ms = 0;
    unsigned long long succeeded = 0, failed = 0;
    std::string output;
};

// One h2load run against https://127.0.0.1:PORT/murre, presenting the client certificate.
H2loadRun RunH2load(const std::string& certs, int port, const std::string& options) {
    auto log = certs + "/h2load.log";
    // An old log is removed so that durations from an earlier run cannot enter this run's
    // percentiles.
    std::remove(log.c_str());
    // The assignments stand before the command, so the shell sets them for h2load alone. The
    // preloaded library reads the two paths, and stderr is merged so that its messages end up in
    // `output`.
    auto command = std::string("LD_PRELOAD=") + H2LOAD_CLIENT_CERT + " QM_H2LOAD_CERT=" + certs +
                   "/n1.pem QM_H2LOAD_KEY=" + certs + "/n1.key h2load " + options + " --log-file=" + log +
                   " https://127.0.0.1:" + std::to_string(port) + "/murre 2>&1";
    H2loadRun run;
    if (auto* pipe = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            run.output += line;
            double elapsed, rate;
            char unit[8] = "";
            unsigned long long total, started, done, succeeded, failed;
            // "finished in 1.23s, ..." or in ms or us for short runs.
            if (std::sscanf(line, "finished in %lf%7[a-z], %lf req/s", &elapsed, unit, &rate) == 3) {
                // Brings the elapsed time to seconds: "850.00ms" becomes 0.85, and a unit other
                // than ms or us is taken as seconds. The scan reads at most 7 letters, which with
                // the terminator fills `unit`.
                double scale = std::string(unit) == "ms" ? 1e-3 : std::string(unit) == "us" ? 1e-6 : 1;
                run.seconds = elapsed * scale, run.per_second = rate;
            }
            if (std::sscanf(line, "requests: %llu total, %llu started, %llu done, %llu succeeded, %llu failed", &total,
                            &started, &done, &succeeded, &failed) == 5) {
                run.succeeded = succeeded, run.failed = failed;
            }
        }
        ::pclose(pipe);
    }
    // Each log line: start time, status, duration in microseconds.
    std::vector<double> ms;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        long long start = 0, us = 0;
        int status = 0;
        // Only answers with status 200 count, so quick failures cannot lower the percentiles. A
        // duration of 1500 becomes 1.5 ms.
        if (std::sscanf(line.c_str(), "%lld %d %lld", &start, &status, &us) == 3 && status == 200) {
            ms.push_back(us / 1000.0);
        }
    }
    run.p50_ms = qm::bench::Percentile(ms, 0.5);
    run.p99_ms = qm::bench::Percentile(ms, 0.99);
    return run;
}

// Small POSTs and handshakes per second against a server listening on `port`.
void LoadServer(const char* name, const std::string& certs, int port, H2loadRun& posts, double& handshakes) {
    RunH2load(certs, port, "-n 20000 -c 8 -m 8 -t 4 -d " + certs + "/body.txt");  // warm
    // 8 connections with 8 streams each make the 64 concurrent streams named in the output. The
    // same options as in the warm-up run, with ten times the requests.
    posts = RunH2load(certs, port, "-n 200000 -c 8 -m 8 -t 4 -d " + certs + "/body.txt");
    if (posts.succeeded == 0) std::printf("%s: h2load made no request:\n%s", name, posts.output.c_str());
    double seconds = 0;
    unsigned long long connections = 0;
    // With 64 requests over 64 connections, each connection carries one request, so the successes
    // count full handshakes. Five rounds are summed before dividing: 320 successes in 0.2 s in all
    // give 1600/s. The time includes the small request that follows each handshake.
    for (int round = 0; round < 5; ++round) {
        auto run = RunH2load(certs, port, "-n 64 -c 64 -m 1 -t 4 -d " + certs + "/body.txt");
        seconds += run.seconds, connections += run.succeeded;
    }
    handshakes = seconds > 0 ? connections / seconds : 0;
    std::printf(
        "%-10s small POSTs, 64 streams over 8 connections: %8.0f/s, p50 %.2f ms, p99 %.2f ms, %llu failed; "
        "full handshakes %6.0f/s  [%s]\n",
        name, posts.per_second, posts.p50_ms, posts.p99_ms, posts.failed, handshakes, LoadAverage().c_str());
}

// h2load against murre-echo and against nghttpd: the rates and their ratio.
void H2loadFigures() {
    // Missing tools skip these figures without failing the program; main goes on to the Node peer.
    if (std::system("command -v h2load > /dev/null && command -v nghttpd > /dev/null") != 0) {
        std::printf("h2load or nghttpd is missing (Debian packages nghttp2-client, nghttp2-server): skipped\n");
        return;
    }
    // The process id keeps two runs at the same time from sharing certificates and logs.
    auto certs = (std::filesystem::temp_directory_path() / ("murre-h2load-" + std::to_string(::getpid()))).string();
    if (std::system((std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/certs/make-certs.sh " + certs).c_str())) {
        std::printf("could not make certificates: h2load figures skipped\n");
        return;
    }
    std::ofstream(certs + "/body.txt") << "small request body";
    H2loadRun echo_posts, ceiling_posts;
    double echo_handshakes = 0, ceiling_handshakes = 0;
    {
        auto out = certs + "/echo.out";
        // popen gives one direction only. It is used for the child's input, through which the
        // server is told to quit, so the port has to be read from a file.
        auto* echo = ::popen((std::string(QM_HARNESS) + " murre-echo " + certs + " > " + out + " 2>&1").c_str(), "w");
        int port = 0;
        // Polls for up to 600 * 50 ms, which is 30 seconds.
        for (int i = 0; i < 600 && !port; ++i) {
            std::ifstream in(out);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The port counts only once its line is complete. A half-written "PORT=43" of
            // "PORT=43210" has no newline yet, and is read again on the next pass.
            if (auto at = text.find("PORT="); at != std::string::npos && text.find('\n', at) != std::string::npos) {
                port = std::atoi(text.c_str() + at + 5);
            }
            if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (port) LoadServer("murre-echo", certs, port, echo_posts, echo_handshakes);
        if (!port) std::printf("murre-echo did not start\n");
        // pclose waits for the child to end, so the quit line has to be written first. This also
        // runs when no port was found.
        if (echo) {
            std::fputs("quit\n", echo);
            ::pclose(echo);
        }
    }
    {
        // nghttpd is given its port on the command line, while murre-echo reports its own, so a
        // number has to be chosen beforehand.
        qm::testing::ReservedPort reserved;
        int port = reserved.release();
        // nghttpd asks for and checks the client certificate against our CA, as murre-echo does.
        qm::testing::Child nghttpd({"nghttpd", "--echo-upload", "-V", "-n", "4", std::to_string(port),
                                    certs + "/n0.key", certs + "/n0.pem"},
                                   {{"SSL_CERT_FILE", certs + "/ca.pem"}});
        // A fixed pause, since nothing here reports that nghttpd is listening. If it is not up in
        // time, LoadServer prints h2load's own output.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        LoadServer("nghttpd", certs, port, ceiling_posts, ceiling_handshakes);
    }
    // Without a ceiling there is nothing to divide by, so the comparison is left out. Otherwise
    // 60,000/s against 100,000/s prints 0.60; the aims in the text are not checked.
    if (ceiling_posts.per_second > 0) {
        std::printf("murre-echo against nghttpd: POSTs %.2f of its rate (aims >= 50,000/s, p99 <= 5 ms, >= 0.5 of "
                    "nghttpd), handshakes %.2f of its rate (aim >= 1,000/s; certificates ECDSA P-256)\n",
                    echo_posts.per_second / ceiling_posts.per_second,
                    ceiling_handshakes > 0 ? echo_handshakes / ceiling_handshakes : 0.0);
    }
    std::filesystem::remove_all(certs);
}

// Declared ahead of main and defined after it. Both unnamed namespace blocks in a source file are
// the same namespace, so this and the later definition are one function.
int NodePeerFigures();

}  // namespace

// The h2load part reports a missing tool and carries on, so the exit status comes from the Node
// peer part: 1 if the peer does not start, the first query fails or an exception arrives here.
int main() {
    std::printf("%s\n", LoadAverage().c_str());
    H2loadFigures();
    try {
        return NodePeerFigures();
    } catch (std::exception& e) {
        std::printf("the Node peer figures stopped: %s\n", e.what());
        return 1;
    }
}

namespace {

int NodePeerFigures() {
    murre_test::MurrePeer peer({"--cache-results", "--rows-per-chunk", "2048", "--prepare-chunks", "1"});
    if (peer.port.empty()) {
        std::fprintf(stderr, "the peer did not start: %s\n", peer.Log().c_str());
        return 1;
    }
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    duckdb::MurreUri endpoint(peer.Uri(), true);
    // Taken from the peer's directory, the same place from which the curl configuration below
    // names its certificate, key and CA, so both clients present the same identity.
    auto tls = Tls(peer.dir);

    // A 1M-row result (BIGINT, VARCHAR) of pre-encoded chunks.
    auto sql = "SELECT sum(i), count(s) FROM murre_query('" + peer.Uri() +
               "', 'SELECT range AS i, range::VARCHAR AS s FROM range(1000000)', token := 'tok1', " + peer.Tls() + ")";
    if (auto warm = con.Query(sql); warm->HasError()) {  // the peer encodes once
        std::fprintf(stderr, "%s\n", warm->GetError().c_str());
        return 1;
    }
    // Set by the first thread count that yields a rate and used as the base of every later ratio,
    // so 1 has to stay first in the list.
    double one_thread = 0;
    for (int threads : {1, 4, 8}) {
        con.Query("SET threads = " + std::to_string(threads));
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            auto result = con.Query(sql);
            if (result->HasError()) {
                // Reported and left out of the median, so the other figures still print.
                std::printf("1M rows on %d thread(s): run failed: %s\n", threads, result->GetError().c_str());
                continue;
            }
            runs.push_back(Ms(Clock::now() - start));
        }
        if (runs.empty()) continue;
        // The result has a million rows, so a median of 250 ms gives 4.00 M rows/s.
        double rows_per_s = 1e6 / (Median(runs) / 1000.0);
        if (one_thread == 0) one_thread = rows_per_s;
        std::printf("1M rows on %d thread(s): median %.1f ms, %.2f M rows/s (%.2fx one thread)\n", threads,
                    Median(runs), rows_per_s / 1e6, rows_per_s / one_thread);
    }
    // Connect: a fresh client is a fresh TLS handshake, then CONNECTION_REQUEST.
    std::vector<double> handshake, connect;
    std::string session;
    duckdb::unique_ptr<duckdb::MurreClient> client;
    // The clock starts after GetClient, so making the client object is not timed; the first
    // request carries the cost of connecting. Replacing `client` on each pass is what makes the
    // next connection a new one.
    for (int i = 0; i < 50; ++i) {
        client = duckdb::MurreClient::GetClient(*db.instance, endpoint, tls);
        auto start = Clock::now();
        auto reply = client->RequestExpecting<duckdb::ConnectionResponseMessage>(
            nullptr, duckdb::make_uniq<duckdb::ConnectionRequestMessage>("tok1"));
        connect.push_back(Ms(Clock::now() - start));
        // Overwritten on each pass. The PREPAREs below use the last session, on the last client,
        // which stays open after the loop.
        session = reply->header.connection_id;
        // The same request on the open connection: what the handshake added.
        start = Clock::now();
        client->RequestExpecting<duckdb::ConnectionResponseMessage>(
            nullptr, duckdb::make_uniq<duckdb::ConnectionRequestMessage>("tok1"));
        // The first request less the same request repeated: 3.0 ms and then 0.4 ms leave 2.6 ms
        // for the handshake.
        handshake.push_back(connect.back() - Ms(Clock::now() - start));
    }
    std::printf("connect (handshake + CONNECTION_REQUEST): median %.2f ms; handshake share %.2f ms\n", Median(connect),
                Median(handshake));

    // 1,000 small PREPAREs on one reused connection.
    auto prepare = [&] {
        // The message is handed over with each request, so a new one is built every time, for the
        // session that was opened last.
        return duckdb::make_uniq<duckdb::PrepareRequestMessage>(session, "SELECT 42 AS x", false, false, "", "", "",
                                                                "");
    };
    // An untimed first request, matching the first curl transfer, which is dropped below.
    client->RequestExpecting<duckdb::PrepareResponseMessage>(nullptr, prepare());
    std::vector<double> ours;
    for (int i = 0; i < 1000; ++i) {
        auto start = Clock::now();
        // The message is built inside the timed span, while curl sends a finished body from a
        // file.
        client->RequestExpecting<duckdb::PrepareResponseMessage>(nullptr, prepare());
        ours.push_back(Ms(Clock::now() - start));
    }

    // curl: the same request body, 1,000 URLs on one connection.
    auto body_path = peer.dir + "/prepare.bin";
    {
        // The stream's position after writing is the length of the message. The body carries the
        // session opened above, so curl's requests refer to the same session as the client's.
        duckdb::MemoryStream stream(512);
        prepare()->ToMemoryStream(stream);
        std::ofstream out(body_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
    }
    auto config_path = peer.dir + "/curl.cfg";
    {
        std::ofstream cfg(config_path);
        // One transfer more than is counted, because the first one pays for the handshake. "next"
        // starts a new transfer and resets the per-transfer options, so certificate, body and
        // output are written out again for each.
        for (int i = 0; i < 1001; ++i) {
            if (i) cfg << "next\n";
            cfg << "url = \"https://127.0.0.1:" << peer.port << "/murre\"\n"
                << "http2\ncert = \"" << peer.dir << "/client.pem\"\nkey = \"" << peer.dir << "/client.key\"\n"
                << "cacert = \"" << peer.dir << "/ca.pem\"\ndata-binary = \"@" << body_path << "\"\n"
                << "header = \"Content-Type: application/vnd.duckdb\"\noutput = \"/dev/null\"\n"
                << "write-out = \"%{time_total} %{time_appconnect}\\n\"\nsilent\n";
        }
    }
    std::vector<double> theirs;
    if (auto* pipe = ::popen(("curl -K " + config_path).c_str(), "r")) {
        char line[256];
        bool first = true;
        while (std::fgets(line, sizeof line, pipe)) {
            double total = 0, app = 0;
            if (std::sscanf(line, "%lf %lf", &total, &app) != 2) continue;
            // The first line belongs to the transfer that opened the connection and is dropped,
            // leaving 1,000. curl reports seconds, so 0.0004 becomes 0.4 ms.
            if (!first) theirs.push_back(total * 1000.0);
            first = false;
        }
        ::pclose(pipe);
    }
    // The ratio is the client's median over curl's, so lower is better: 0.44 ms against 0.40 ms is
    // 1.10, within the aim of 1.2.
    double ours_median = Median(ours), curl_median = Median(theirs);
    std::printf("1000 PREPAREs on one connection: median %.3f ms (curl %.3f ms, ratio %.2f, aim <= 1.2)\n", ours_median,
                curl_median, curl_median > 0 ? ours_median / curl_median : 0.0);

    return 0;
}

}  // namespace
