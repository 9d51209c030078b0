// murre_client: our client against our server over loopback mutual TLS, each figure beside the
// same work in the same run: an INSERT of 1M rows through ATTACH against a local one, a point
// lookup on the attached table against murre_query of the same lookup (and against reading the
// whole table, as a scan without pushed conditions did), a 1M-row scan on one and eight threads,
// and 10M rows streamed by murre_query against the same query on a local database. Then the
// stage a client pays when no idle client is left: a request on a new one, handshake included.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "bench/common/murre_pair.hpp"
#include "bench/common/timing.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::Median;
using qm::bench::MurrePair;
using qm::bench::SecondsSince;

namespace {

double Timed(duckdb::Connection& con, const std::string& sql) {
    auto start = Clock::now();
    MurrePair::Run(con, sql);
    return SecondsSince(start);
}

// Median milliseconds of `runs` executions of a one-parameter prepared statement over random ids.
double PointLookupMs(duckdb::Connection& con, const std::string& sql, int runs, std::mt19937& random) {
    auto prepared = con.Prepare(sql);
    if (prepared->HasError()) throw std::runtime_error(prepared->GetError());
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        duckdb::vector<duckdb::Value> values{duckdb::Value::INTEGER(static_cast<int32_t>(random() % 1000000))};
        auto start = Clock::now();
        auto result = prepared->Execute(values, false);
        if (result->HasError()) throw std::runtime_error(result->GetError());
        ms.push_back(SecondsSince(start) * 1e3);
    }
    return Median(ms);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CONNECTION_REQUEST on a fresh client (TCP, mutual-TLS handshake, HTTP/2 set-up) against the same
// request on a client that already has its connection.
void NewClientCost(MurrePair& pair) {
    duckdb::MurreClientTlsOptions tls;
    tls.cert_file = pair.Path("n1.pem"), tls.key_file = pair.Path("n1.key"), tls.client_ca_file = pair.Path("ca.pem");
    tls.cert_pem = FileText(tls.cert_file), tls.key_pem = FileText(tls.key_file),
    tls.ca_pem = FileText(tls.client_ca_file);
    duckdb::MurreUri endpoint(pair.uri, true);
    auto& db = *pair.client_db.instance;
    auto request = [] { return duckdb::make_uniq<duckdb::ConnectionRequestMessage>("abcd"); };
    std::vector<double> fresh, reused;
    for (int i = 0; i < 100; ++i) {
        auto start = Clock::now();
        auto client = duckdb::MurreClient::GetClient(db, endpoint, tls);
        client->RequestExpecting<duckdb::ConnectionResponseMessage>(nullptr, request());
        fresh.push_back(SecondsSince(start) * 1e3);
        start = Clock::now();
        client->RequestExpecting<duckdb::ConnectionResponseMessage>(nullptr, request());
        reused.push_back(SecondsSince(start) * 1e3);
    }
    std::printf(
        "a request on a new client: p50 %.3f ms; on a client with its connection %.3f ms; the new "
        "connection costs %.3f ms  [%s]\n",
        Median(fresh), Median(reused), Median(fresh) - Median(reused), LoadAverage().c_str());
}

}  // namespace

int main() {
    try {
        MurrePair pair;
        auto& client = pair.client;
        auto& local = pair.local;
        std::printf("%s before the figures\n", LoadAverage().c_str());

        const std::string create = "CREATE TABLE @t (id INTEGER PRIMARY KEY, v VARCHAR, d DOUBLE)";
        const std::string fill = "INSERT INTO @t SELECT i, 'value-' || i, i / 3 FROM range(1000000) r(i)";
        auto at = [](std::string sql, const std::string& prefix) { return sql.replace(sql.find('@'), 1, prefix); };
        MurrePair::Run(client, at(create, "lake.main."));
        MurrePair::Run(local, at(create, ""));
        double remote_insert = Timed(client, at(fill, "lake.main."));
        double local_insert = Timed(local, at(fill, ""));
        std::printf("INSERT of 1M rows through ATTACH: %.2f s, local %.2f s, %.2fx local (aim <= 2x)  [%s]\n",
                    remote_insert, local_insert, remote_insert / local_insert, LoadAverage().c_str());

        std::mt19937 random(7);
        double attached = PointLookupMs(client, "SELECT v FROM lake.main.t WHERE id = $1", 300, random);
        double by_query =
            PointLookupMs(client,
                          "SELECT * FROM murre_query('" + pair.uri +
                              "', 'SELECT v FROM t WHERE id = ' || $1::VARCHAR, " + pair.QueryOptions() + ")",
                          300, random);
        double here = PointLookupMs(local, "SELECT v FROM t WHERE id = $1", 300, random);
        double whole = PointLookupMs(client,
                                     "SELECT v FROM murre_query('" + pair.uri + "', 'SELECT id, v FROM t', " +
                                         pair.QueryOptions() + ") WHERE id = $1",
                                     5, random);
        std::printf(
            "attached point lookup: p50 %.3f ms (aim <= 5 ms); murre_query of it %.3f ms, %.2fx (aim <= 2x); "
            "local %.3f ms; the whole table read and filtered here %.1f ms, %.0fx the attached lookup  [%s]\n",
            attached, by_query, attached / by_query, here, whole, whole / attached, LoadAverage().c_str());

        const std::string scan = "SELECT sum(d), count(v) FROM lake.main.t";
        MurrePair::Run(client, "SET threads = 1");
        Timed(client, scan);
        double one = std::min(Timed(client, scan), Timed(client, scan));
        MurrePair::Run(client, "SET threads = 8");
        double eight = std::min(Timed(client, scan), Timed(client, scan));
        const std::string local_scan = "SELECT sum(d), count(v) FROM t";
        MurrePair::Run(local, "SET threads = 1");
        double local_one = std::min(Timed(local, local_scan), Timed(local, local_scan));
        MurrePair::Run(local, "SET threads = 8");
        double local_eight = std::min(Timed(local, local_scan), Timed(local, local_scan));
        std::printf(
            "attached scan of 1M rows: one thread %.2f M rows/s (aim >= 1M/s), eight threads %.2f M rows/s, "
            "%.2fx one (aim >= 4x); the same scan locally %.1f / %.1f M rows/s, attached %.1fx / %.1fx local  "
            "[%s]\n",
            1 / one, 1 / eight, one / eight, 1 / local_one, 1 / local_eight, one / local_one, eight / local_eight,
            LoadAverage().c_str());
        MurrePair::Run(client, "RESET threads");
        MurrePair::Run(local, "RESET threads");

        // 10M rows of (BIGINT, VARCHAR): 80 MB of integers and the digits of every number.
        const std::string rows = "SELECT range AS i, range::VARCHAR AS s FROM range(10000000)";
        const std::string sums = "SELECT count(*), sum(i), sum(length(s)) FROM ";
        double streamed = std::min(
            Timed(client, sums + "murre_query('" + pair.uri + "', '" + rows + "', " + pair.QueryOptions() + ")"),
            Timed(client, sums + "murre_query('" + pair.uri + "', '" + rows + "', " + pair.QueryOptions() + ")"));
        double materialised = std::min(Timed(local, sums + "(" + rows + ")"), Timed(local, sums + "(" + rows + ")"));
        double megabytes = (10e6 * 8 +
                            std::stod(MurrePair::One(local,
                                                     "SELECT sum(length(range::VARCHAR)) FROM "
                                                     "range(10000000)")) +
                            10e6 * 4) /
                           1e6;
        std::printf(
            "murre_query streaming 10M rows (%.0f MB of values): %.2f s, %.0f MB/s (aim >= 500 MB/s); the same "
            "query locally %.2f s, %.1fx local (aim <= 5x)  [%s]\n",
            megabytes, streamed, megabytes / streamed, materialised, streamed / materialised, LoadAverage().c_str());
        NewClientCost(pair);
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
