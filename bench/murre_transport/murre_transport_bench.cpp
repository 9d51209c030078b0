// The Murre client transport against the Node peer, with curl as a second client of the same
// peer: small requests on one connection, connects, and a 1M-row result on 1, 4 and 8 threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace {

using qm::bench::Clock;
using qm::bench::Median;
using qm::bench::Ms;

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

}  // namespace

int main() {
    murre_test::MurrePeer peer({"--cache-results", "--rows-per-chunk", "2048", "--prepare-chunks", "1"});
    if (peer.port.empty()) {
        std::fprintf(stderr, "the peer did not start: %s\n", peer.Log().c_str());
        return 1;
    }
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    duckdb::MurreUri endpoint(peer.Uri(), true);
    auto tls = Tls(peer.dir);

    // A 1M-row result (BIGINT, VARCHAR) of pre-encoded chunks.
    auto sql = "SELECT sum(i), count(s) FROM murre_query('" + peer.Uri() +
               "', 'SELECT range AS i, range::VARCHAR AS s FROM range(1000000)', token := 'tok1', " + peer.Tls() + ")";
    if (auto warm = con.Query(sql); warm->HasError()) {  // the peer encodes once
        std::fprintf(stderr, "%s\n", warm->GetError().c_str());
        return 1;
    }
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
        double rows_per_s = 1e6 / (Median(runs) / 1000.0);
        if (one_thread == 0) one_thread = rows_per_s;
        std::printf("1M rows on %d thread(s): median %.1f ms, %.2f M rows/s (%.2fx one thread)\n", threads,
                    Median(runs), rows_per_s / 1e6, rows_per_s / one_thread);
    }
    // Connect: a fresh client is a fresh TLS handshake, then CONNECTION_REQUEST.
    std::vector<double> handshake, connect;
    std::string session;
    duckdb::unique_ptr<duckdb::MurreClient> client;
    for (int i = 0; i < 50; ++i) {
        client = duckdb::MurreClient::GetClient(*db.instance, endpoint, tls);
        auto start = Clock::now();
        auto reply = client->RequestExpecting<duckdb::ConnectionResponseMessage>(
            nullptr, duckdb::make_uniq<duckdb::ConnectionRequestMessage>("tok1"));
        connect.push_back(Ms(Clock::now() - start));
        session = reply->header.connection_id;
        // The same request on the open connection: what the handshake added.
        start = Clock::now();
        client->RequestExpecting<duckdb::ConnectionResponseMessage>(
            nullptr, duckdb::make_uniq<duckdb::ConnectionRequestMessage>("tok1"));
        handshake.push_back(connect.back() - Ms(Clock::now() - start));
    }
    std::printf("connect (handshake + CONNECTION_REQUEST): median %.2f ms; handshake share %.2f ms\n", Median(connect),
                Median(handshake));

    // 1,000 small PREPAREs on one reused connection.
    auto prepare = [&] {
        return duckdb::make_uniq<duckdb::PrepareRequestMessage>(session, "SELECT 42 AS x", false, false, "", "", "",
                                                                "");
    };
    client->RequestExpecting<duckdb::PrepareResponseMessage>(nullptr, prepare());
    std::vector<double> ours;
    for (int i = 0; i < 1000; ++i) {
        auto start = Clock::now();
        client->RequestExpecting<duckdb::PrepareResponseMessage>(nullptr, prepare());
        ours.push_back(Ms(Clock::now() - start));
    }

    // curl: the same request body, 1,000 URLs on one connection.
    auto body_path = peer.dir + "/prepare.bin";
    {
        duckdb::MemoryStream stream(512);
        prepare()->ToMemoryStream(stream);
        std::ofstream out(body_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
    }
    auto config_path = peer.dir + "/curl.cfg";
    {
        std::ofstream cfg(config_path);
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
            if (!first) theirs.push_back(total * 1000.0);
            first = false;
        }
        ::pclose(pipe);
    }
    double ours_median = Median(ours), curl_median = Median(theirs);
    std::printf("1000 PREPAREs on one connection: median %.3f ms (curl %.3f ms, ratio %.2f, aim <= 1.2)\n", ours_median,
                curl_median, curl_median > 0 ? ours_median / curl_median : 0.0);

    return 0;
}
