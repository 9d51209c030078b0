// murre_cluster_e2e: a served three-node cluster (the engine's shell running murre_cluster_serve
// on loopback) against a plain murre_serve server (the same shell) and a local database, written
// and read by our client attached from this process. Each aim is one line: the cluster's figure,
// the plain server's measured in the same run (alternating rounds, so that load drift falls on
// both), the ratio, the aim and the load average. The local database's figures follow as context.
//
//   murre_cluster_e2e [--seconds S] [--rows N]
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/served_shell.hpp"
#include "bench/common/timing.hpp"
#include "duckdb.hpp"

using qm::bench::Clock;
using qm::bench::LoadAverage;
using qm::bench::SecondsSince;
using qm::bench::ServedShell;

namespace {

namespace fs = std::filesystem;

// Given to the servers when they start and to each client when it attaches, so a single constant
// keeps the two ends in step.
constexpr const char* kToken = "tok-1234";
constexpr const char* kCatalog = "11111111-1111-1111-1111-111111111111";

// Takes a path, but a string such as c.string() + ".pem" converts to one, which is how the server
// options below use it.
std::string Quote(const fs::path& p) {
    return "'" + p.string() + "'";
}

void Run(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    // Turns a failed statement into an exception, so a figure is never taken from work that did
    // not happen. The SQL is cut to 200 characters to keep the message readable.
    if (result->HasError()) throw std::runtime_error(sql.substr(0, 200) + ": " + result->GetError());
}

std::string One(duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) throw std::runtime_error(sql.substr(0, 200) + ": " + result->GetError());
    // Returns the first column of the first row as text, or an empty string when there are no
    // rows. Callers compare these strings directly.
    return result->RowCount() ? result->GetValue(0, 0).ToString() : "";
}

// A database of this process with one server attached as "c".
struct Client {
    Client(const std::string& uri, const fs::path& certs) : db(nullptr), con(db) {
        // Attaching in the constructor means that a Client which exists is a connected one; a
        // refused attach throws and no object is left behind.
        Run(con, "ATTACH '" + uri + "' AS c (TYPE murre, TOKEN '" + kToken + "', cert_file " + Quote(certs / "n1.pem") +
                     ", key_file " + Quote(certs / "n1.key") + ", client_ca_file " + Quote(certs / "ca.pem") +
                     ", catalog_id '" + kCatalog + "', tenant_id '7')");
    }
    // Declared before con because members are initialised in order of declaration and con is built
    // from db. They are destroyed in reverse, so the connection goes first.
    duckdb::DuckDB db;
    duckdb::Connection con;
};

class Servers {
   public:
    Servers(const fs::path& shell, const fs::path& work) : work_(work), certs_(work / "certs") {
        // The script fills the certificate directory that the servers and every client read from,
        // so it has to succeed before anything else is started.
        const auto make = std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/certs/make-certs.sh " +
                          certs_.string() + " > /dev/null 2>&1";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("could not make certificates");
        // The ports are chosen before any node starts because each node is given the full peer
        // list, including the nodes that are not up yet.
        const auto ports = qm::bench::FreeLoopbackPorts(3);
        std::string peers;
        for (int i = 0; i < 3; ++i) {
            peers += (i ? "," : "") + Name(i) + "=murre:127.0.0.1:" + std::to_string(ports[i]);
            node_uris_.push_back("murre:127.0.0.1:" + std::to_string(ports[i]));
        }
        for (int i = 0; i < 3; ++i) {
            // Each node is its own shell process with its own database file and, below, its own
            // raft directory, such as r1.db and r1-raft. The shell is stored in nodes_ first,
            // since it has to stay alive for the node to keep serving.
            nodes_.push_back(std::make_unique<ServedShell>(shell.string(), (work / (Name(i) + ".db")).string()));
            const auto c = certs_ / Name(i);
            auto out = nodes_.back()->Run(
                "SELECT listen_uri FROM murre_cluster_serve('" + node_uris_[i] + "', token := '" + kToken +
                "', node_id := '" + Name(i) + "', role := 'voter', peers := '" + peers +
                "', raft_log_dir := " + Quote(work / (Name(i) + "-raft")) +
                ", cert_file := " + Quote(c.string() + ".pem") + ", key_file := " + Quote(c.string() + ".key") +
                ", client_ca_file := " + Quote(certs_ / "ca.pem") + ", require_client_cert := true)");
            // A started node answers with its listen URI. Anything else is taken as a failure, and
            // the output goes into the message because it holds the reason.
            if (out.find(node_uris_[i]) == std::string::npos) throw std::runtime_error(Name(i) + ": " + out);
        }
        plain_ = std::make_unique<ServedShell>(shell.string(), (work / "plain.db").string());
        // Port 0 lets the system pick a free port, which works here because no other server has to
        // know it in advance. The actual port comes back in the listen URI.
        plain_uri_ =
            plain_->Run("SELECT listen_uri FROM murre_serve('murre:127.0.0.1:0', token := '" + std::string(kToken) +
                        "', cert_file := " + Quote(certs_ / "n0.pem") + ", key_file := " + Quote(certs_ / "n0.key") +
                        ", client_ca_file := " + Quote(certs_ / "ca.pem") + ", require_client_cert := true)");
        if (plain_uri_.rfind("murre:", 0) != 0) throw std::runtime_error("plain server: " + plain_uri_);
        plain_uri_ = "murre:127.0.0.1:" + plain_uri_.substr(plain_uri_.rfind(':') + 1);
    }

    // The node that leads, once exactly one does.
    int Leader(double seconds = 60) {
        const auto start = Clock::now();
        // Asks all three nodes in turn, then sleeps 200 ms unless exactly one claimed to lead.
        // During an election there may be none, and two may claim it for a moment as the answers
        // are not taken at one instant; both cases are simply asked again.
        while (SecondsSince(start) < seconds) {
            std::vector<int> leaders;
            for (int i = 0; i < 3; ++i) {
                if (nodes_[i]->Run("SELECT value FROM murre_raft_status() WHERE key = 'raft_is_leader'") == "true")
                    leaders.push_back(i);
            }
            if (leaders.size() == 1) return leaders[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        throw std::runtime_error("no leader after " + std::to_string(seconds) + " s");
    }

    const std::string& NodeUri(int i) const { return node_uris_[i]; }
    const std::string& PlainUri() const { return plain_uri_; }
    const fs::path& Certs() const { return certs_; }

   private:
    static std::string Name(int i) { return "r" + std::to_string(i + 1); }

    // work_ and certs_ are set in the constructor's initialiser list, before its body uses them.
    // The unique pointers own the server shells, so all four servers last exactly as long as this
    // object.
    fs::path work_, certs_;
    std::vector<std::string> node_uris_;
    std::vector<std::unique_ptr<ServedShell>> nodes_;
    std::unique_ptr<ServedShell> plain_;
    std::string plain_uri_;
};

// Single-row auto-commit INSERTs from each connection, one thread each, for `seconds`; returns
// how many were acknowledged. `base` keeps every client's ids apart.
uint64_t InsertRows(const std::vector<duckdb::Connection*>& connections, const std::string& table, double seconds,
                    uint64_t base) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (size_t k = 0; k < connections.size(); ++k) {
        threads.emplace_back([&, k] {
            // Gives each client a block of 100 million ids. With base 2000000000, client 0 starts
            // there and client 3 at 2300000000. Blocks stay apart as long as a client inserts
            // fewer rows than that in one call.
            auto id = base + k * 100000000ULL;
            // Time is tested before each INSERT, so the last one may end after the deadline and
            // still counts. The failed flag stops the other threads soon after one of them meets
            // an error.
            while (SecondsSince(start) < seconds && !failed) {
                auto result =
                    connections[k]->Query("INSERT INTO " + table + " VALUES (" + std::to_string(id++) + ", 'row')");
                if (result->HasError()) {
                    // exchange returns the old value, so only the first thread to fail writes the
                    // message and the plain string needs no lock. It is read after the joins, when
                    // no thread can still be writing.
                    if (!failed.exchange(true)) failure = result->GetError();
                    return;
                }
                done.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("INSERT into " + table + ": " + failure);
    return done.load();
}

// Adds up rows and time over several rounds, so the result is weighted by time and is not a mean
// of rates: 400 rows in 2 s and 100 rows in 3 s give 100 per second. With no time recorded it
// gives 0 and does not divide.
struct Rate {
    uint64_t rows = 0;
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? rows / seconds : 0; }
};

struct Target {
    std::string name;
    std::vector<std::unique_ptr<Client>> clients;
    // The pointers are borrowed from clients, so n must not exceed its size. Each Client sits
    // behind its own unique pointer, so these addresses stay valid when the vector grows.
    std::vector<duckdb::Connection*> Connections(size_t n) {
        std::vector<duckdb::Connection*> out;
        for (size_t i = 0; i < n; ++i) out.push_back(&clients[i]->con);
        return out;
    }
};

void Aim(const std::string& what, const std::string& figures, double ratio, bool higher_is_better, double aim) {
    // The direction depends on the figure. For commit rates a ratio of 0.35 meets an aim of 0.30,
    // while for times a ratio of 1.30 misses an aim of 1.20. A missed aim is only printed and does
    // not change the exit status.
    const bool met = higher_is_better ? ratio >= aim : ratio <= aim;
    std::printf("%s: %s, ratio %.2fx (aim %s %.2fx: %s) [%s]\n", what.c_str(), figures.c_str(), ratio,
                higher_is_better ? ">=" : "<=", aim, met ? "met" : "missed", LoadAverage().c_str());
    // Flushed line by line so that finished figures are visible at once when the output goes to a
    // pipe or a file, and survive a later crash.
    std::fflush(stdout);
}

double Timed(duckdb::Connection& con, const std::string& sql) {
    const auto start = Clock::now();
    Run(con, sql);
    return SecondsSince(start);
}

fs::path BuildDir() {
    // This program lives in build/bench.
    return fs::canonical("/proc/self/exe").parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    uint64_t bulk_rows = 1000000;
    // Arguments are read as pairs of flag and value, hence the step of two. An unknown flag ends
    // the program with 2 before any directory or server exists.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (flag == "--rows")
            bulk_rows = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: murre_cluster_e2e [--seconds S] [--rows N]\n");
            return 2;
        }
    }
    const auto shell = BuildDir() / "tools" / "duckdb";
    // The process id in the name keeps runs that happen at the same time from sharing database
    // files.
    auto work = fs::temp_directory_path() / ("murre-cluster-e2e-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int status = 0;
    try {
        // Declared first in this block, so it is destroyed last: the clients and the local
        // database below go away while the servers are still running.
        Servers servers(shell, work);
        const int leader = servers.Leader();
        // Takes the next node in the ring, so leader 2 gives follower 0. Indexes count from 0 and
        // the printed names from 1.
        const int follower = (leader + 1) % 3;
        std::printf("cluster of 3 served nodes, leader r%d, scans through r%d; plain server %s [%s]\n", leader + 1,
                    follower + 1, servers.PlainUri().c_str(), LoadAverage().c_str());

        Target cluster{"cluster", {}}, plain{"plain server", {}};
        duckdb::DuckDB local_db((work / "local.db").string());
        duckdb::Connection local(local_db);
        // The other clients attach once the table is there.
        for (int i = 0; i < 8; ++i) {
            // All cluster clients for the insert and bulk figures attach to the node that led at
            // the start; only the scan further down goes through a follower.
            cluster.clients.push_back(std::make_unique<Client>(servers.NodeUri(leader), servers.Certs()));
            plain.clients.push_back(std::make_unique<Client>(servers.PlainUri(), servers.Certs()));
            if (i > 0) continue;
            for (auto* con : {&cluster.clients[0]->con, &plain.clients[0]->con, &local}) {
                const std::string prefix = con == &local ? "" : "c.main.";
                Run(*con, "CREATE TABLE " + prefix + "single (id BIGINT, v VARCHAR)");
            }
        }

        // Single-row auto-commit INSERTs, 1 and 8 clients, in alternating rounds.
        uint64_t base = 0;
        for (size_t clients : {size_t(1), size_t(8)}) {
            // Declared inside the loop, so the figures for one client and for eight are kept
            // apart, each summed over its own three rounds.
            Rate on_cluster, on_plain;
            for (int round = 0; round < 3; ++round) {
                for (auto* target : {&cluster, &plain}) {
                    const auto start = Clock::now();
                    auto rows = InsertRows(target->Connections(clients), "c.main.single", seconds, base);
                    // Moves past the whole range the last call could use, which is eight blocks of
                    // 100 million, so no id repeats between rounds. The 12 calls end at
                    // 12000000000, well within BIGINT.
                    base += 1000000000ULL;
                    auto& rate = target == &cluster ? on_cluster : on_plain;
                    rate.rows += rows;
                    // Uses the measured time instead of the requested seconds, because the threads
                    // finish their last INSERT after the deadline.
                    rate.seconds += SecondsSince(start);
                }
            }
            char figures[160];
            std::snprintf(figures, sizeof(figures), "cluster %.0f commits/s, plain server %.0f commits/s",
                          on_cluster.PerSecond(), on_plain.PerSecond());
            // The aim depends on the number of clients: at least 0.30 of the plain server's rate
            // with one client, and at least 0.50 with eight.
            Aim("single-row auto-commit INSERT, " + std::to_string(clients) + (clients == 1 ? " client" : " clients"),
                figures, on_cluster.PerSecond() / on_plain.PerSecond(), true, clients == 1 ? 0.30 : 0.50);
        }
        {
            const auto start = Clock::now();
            uint64_t rows = 0;
            while (SecondsSince(start) < seconds) {
                Run(local, "INSERT INTO single VALUES (" + std::to_string(rows++) + ", 'row')");
            }
            std::printf("  local database, 1 connection: %.0f commits/s\n", rows / SecondsSince(start));
        }
        // Every acknowledged row is there once.
        const auto cluster_rows = One(cluster.clients[0]->con, "SELECT count(*) FROM c.main.single");
        const auto distinct = One(cluster.clients[0]->con, "SELECT count(DISTINCT id) FROM c.main.single");
        // Every INSERT used a new id, so the total and the distinct count differ only if some row
        // was stored twice, for example by a repeated request. Both are compared as text.
        if (cluster_rows != distinct) throw std::runtime_error("cluster rows doubled: " + cluster_rows);

        // INSERT ... SELECT of bulk_rows rows, alternating; the better of two runs each.
        const auto fill = [&](const std::string& table) {
            return "INSERT INTO " + table + " SELECT i, 'value-' || i FROM range(" + std::to_string(bulk_rows) +
                   ") r(i)";
        };
        // Starting at 1e9 seconds lets the first measured run replace the value through std::min
        // without a special case.
        double bulk_cluster = 1e9, bulk_plain = 1e9, bulk_local = 1e9;
        for (int round = 0; round < 2; ++round) {
            // Each round fills new tables, bulk0 and then bulk1, so every insert starts from an
            // empty table. Creating them is outside the timed call.
            const auto table = "bulk" + std::to_string(round);
            for (auto* con : {&cluster.clients[0]->con, &plain.clients[0]->con, &local}) {
                const std::string name = (con == &local ? "" : "c.main.") + table;
                Run(*con, "CREATE TABLE " + name + " (id BIGINT, v VARCHAR)");
                const double took = Timed(*con, fill(name));
                // Selects the running best by the address of the connection. It is a reference, so
                // the next line updates bulk_local, bulk_plain or bulk_cluster itself.
                auto& best = con == &local ? bulk_local : con == &plain.clients[0]->con ? bulk_plain : bulk_cluster;
                best = std::min(best, took);
            }
        }
        {
            char figures[160];
            std::snprintf(figures, sizeof(figures), "cluster %.2f s, plain server %.2f s", bulk_cluster, bulk_plain);
            Aim(std::to_string(bulk_rows) + "-row INSERT ... SELECT", figures, bulk_cluster / bulk_plain, false, 2.0);
            std::printf("  local database: %.2f s\n", bulk_local);
        }

        // The table scanned through a follower and through the plain server; the better of three.
        Client through_follower(servers.NodeUri(follower), servers.Certs());
        const std::string scan = "SELECT sum(id), sum(length(v)), count(*) FROM ";
        // The local table was filled by the same SELECT, so its sums and count are what both
        // servers must return.
        const auto expected = One(local, scan + "bulk0");
        double scan_follower = 1e9, scan_plain = 1e9, scan_local = 1e9;
        for (int round = 0; round < 3; ++round) {
            for (auto* con : {&through_follower.con, &plain.clients[0]->con, &local}) {
                const auto sql = scan + (con == &local ? "bulk0" : "c.main.bulk0");
                const auto start = Clock::now();
                const auto got = One(*con, sql);
                const double took = SecondsSince(start);
                // Tested after the clock is read, so the comparison costs the figure nothing. A
                // follower that lacked some rows would give another sum or count and end the run,
                // so no time is reported for an incomplete scan.
                if (got != expected) throw std::runtime_error("scan of " + sql + " gave " + got + ", not " + expected);
                auto& best = con == &local ? scan_local : con == &through_follower.con ? scan_follower : scan_plain;
                best = std::min(best, took);
            }
        }
        {
            char figures[160];
            std::snprintf(figures, sizeof(figures), "follower %.3f s, plain server %.3f s", scan_follower, scan_plain);
            Aim(std::to_string(bulk_rows) + "-row scan", figures, scan_follower / scan_plain, false, 1.2);
            std::printf("  local database: %.3f s\n", scan_local);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "murre_cluster_e2e: %s\n", e.what());
        // Recorded and not returned at once, so that the directory is still removed after a
        // failure. Leaving the try block has by then destroyed the clients and the servers, which
        // had their files in it.
        status = 1;
    }
    std::error_code ignored;
    // Passing an error code keeps a failed removal from throwing outside the try block, where
    // nothing would catch it.
    fs::remove_all(work, ignored);
    return status;
}
