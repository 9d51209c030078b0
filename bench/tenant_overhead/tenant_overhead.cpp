// tenant_overhead [--baseline]: a fixed mix of work on a connection without a tenant and on a
// tenant connection, each phase timed in CPU milliseconds as the best of several rounds. With --baseline the same
// mix also runs on the engine built without tenant isolation (tenant_overhead_baseline beside
// this program) and the ratios to it are printed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "duckdb.hpp"

namespace {

constexpr int kRounds = 5;

void Must(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
        std::exit(1);
    }
}

// Process CPU time rather than wall time: the machine is shared, and the CPU a phase uses is
// what tenant isolation adds to.
double CpuMs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double BestMs(const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < kRounds; ++i) {
        double start = CpuMs();
        work();
        best = std::min(best, CpuMs() - start);
    }
    return best;
}

struct Phase {
    const char* name;
    std::function<void(duckdb::Connection&, const std::string& csv)> run;
};

const std::vector<Phase>& Phases() {
    static const std::vector<Phase> phases = {
        {"point query x2000",
         [](duckdb::Connection& con, const std::string&) {
             for (int i = 0; i < 2000; ++i) Must(con, "SELECT v FROM kv WHERE k = " + std::to_string(i * 37 % 100000));
         }},
        {"1M-row aggregate x10",
         [](duckdb::Connection& con, const std::string&) {
             for (int i = 0; i < 10; ++i) Must(con, "SELECT sum(x), avg(y), count(DISTINCT x % 1000) FROM big");
         }},
        {"CSV read x10",
         [](duckdb::Connection& con, const std::string& csv) {
             for (int i = 0; i < 10; ++i) Must(con, "SELECT sum(a), max(b) FROM read_csv('" + csv + "')");
         }},
        {"listings x300",
         [](duckdb::Connection& con, const std::string&) {
             for (int i = 0; i < 100; ++i) {
                 Must(con, "SELECT count(*) FROM duckdb_tables()");
                 Must(con, "SELECT count(*) FROM duckdb_schemas()");
                 Must(con, "SELECT count(*) FROM duckdb_databases()");
             }
         }},
        {"secret lookup x2000",
         [](duckdb::Connection& con, const std::string&) {
             for (int i = 0; i < 2000; ++i) {
                 Must(con, "SELECT name FROM which_secret('s3://bucket" + std::to_string(i % 50) + "/x', 's3')");
             }
         }},
        {"10,000 short queries",
         [](duckdb::Connection& con, const std::string&) {
             for (int i = 0; i < 10000; ++i) Must(con, "SELECT 1");
         }},
    };
    return phases;
}

void Prepare(duckdb::Connection& con) {
    Must(con, "CREATE TABLE kv AS SELECT i AS k, i * 2 AS v FROM range(100000) t(i)");
    Must(con, "CREATE UNIQUE INDEX kv_k ON kv(k)");
    Must(con, "CREATE TABLE big AS SELECT i AS x, (i % 977)::DOUBLE AS y FROM range(1000000) t(i)");
    for (int s = 0; s < 10; ++s) Must(con, "CREATE SCHEMA s" + std::to_string(s));
    for (int s = 0; s < 10; ++s) {
        for (int t = 0; t < 10; ++t) {
            Must(con, "CREATE TABLE s" + std::to_string(s) + ".t" + std::to_string(t) + " (a INT, b VARCHAR)");
        }
    }
    for (int i = 0; i < 50; ++i) {
        auto n = std::to_string(i);
        Must(con,
             "CREATE SECRET sec" + n + " (TYPE s3, KEY_ID 'k" + n + "', SECRET 'v', SCOPE 's3://bucket" + n + "')");
    }
}

// Figures of one mode: phase name to best milliseconds.
std::map<std::string, double> Measure(const std::string& base, bool tenant) {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    std::string csv = base + "/data.csv";
    if (tenant) {
        Must(con, "SET quillmarsh.base_path = '" + base + "'");
        Must(con, "SET quillmarsh.tenant_id = 'acme'");
        csv = "/data.csv";
    }
    Prepare(con);
    std::map<std::string, double> out;
    for (auto& phase : Phases()) out[phase.name] = BestMs([&] { phase.run(con, csv); });
    return out;
}

// Eight threads of one tenant (or of none) running short queries at once; `counted` receives
// the tenant's query count, which must be exact although nothing is locked for counting.
double Threads(bool tenant, long long* counted = nullptr) {
    duckdb::DuckDB db(nullptr);
    double ms = BestMs([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                duckdb::Connection con(db);
                if (tenant) Must(con, "SET quillmarsh.tenant_id = 'acme'");
                for (int i = 0; i < 2000; ++i) Must(con, "SELECT 1");
            });
        }
        for (auto& t : threads) t.join();
    });
#ifndef QM_TENANT_BASELINE
    if (counted) {
        duckdb::Connection admin(db);
        auto r = admin.Query("SELECT total_queries FROM duckdb_tenant_metrics() WHERE tenant_id = 'acme'");
        *counted = r->HasError() || r->RowCount() == 0 ? -1 : r->GetValue(0, 0).GetValue<int64_t>();
    }
#endif
    return ms;
}

#ifndef QM_TENANT_BASELINE
// The figures of the engine without tenant isolation, from tenant_overhead_baseline.
std::map<std::string, double> RunBaseline() {
    std::map<std::string, double> out;
    auto exe = std::filesystem::canonical("/proc/self/exe").parent_path() / "tenant_overhead_baseline";
    FILE* p = popen(exe.string().c_str(), "r");
    if (!p) {
        std::fprintf(stderr, "cannot run %s\n", exe.c_str());
        return out;
    }
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        auto tab = s.find('\t');
        if (tab != std::string::npos) out[s.substr(0, tab)] = std::atof(s.c_str() + tab + 1);
    }
    if (pclose(p) != 0) {
        std::fprintf(stderr, "%s failed\n", exe.c_str());
        out.clear();
    }
    return out;
}
#endif

std::string MakeData() {
    auto dir = std::filesystem::temp_directory_path() / ("qm-tenant-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream csv(dir / "data.csv");
    csv << "a,b\n";
    for (int i = 0; i < 200000; ++i) csv << i << ",row" << (i % 1000) << "\n";
    return dir.string();
}

}  // namespace

int main(int argc, char** argv) {
    bool baseline = argc > 1 && std::string(argv[1]) == "--baseline";
    auto data = MakeData();
#ifdef QM_TENANT_BASELINE
    // The engine without tenant isolation: one line per phase for the caller to read.
    for (auto& [name, ms] : Measure(data, false)) std::printf("%s\t%.3f\n", name.c_str(), ms);
    std::printf("8 threads x2000 short queries\t%.3f\n", Threads(false));
    std::filesystem::remove_all(data);
    return 0;
#else
    std::map<std::string, double> plain, tenant, base;
    long long counted = 0;
    auto keep_best = [](std::map<std::string, double>& into, const std::map<std::string, double>& figures) {
        for (auto& [name, ms] : figures) into[name] = into.count(name) ? std::min(into[name], ms) : ms;
    };
    // With the baseline, its runs and this program's alternate, every phase of both sides
    // measured as often, so that a load change on the machine favours neither side.
    for (int run = 0; run < (baseline ? 3 : 1); ++run) {
        if (baseline) {
            auto figures = RunBaseline();
            if (figures.empty()) return 1;
            keep_best(base, figures);
        }
        auto plain_run = Measure(data, false);
        auto tenant_run = Measure(data, true);
        plain_run["8 threads x2000 short queries"] = Threads(false);
        tenant_run["8 threads x2000 short queries"] = Threads(true, &counted);
        keep_best(plain, plain_run);
        keep_best(tenant, tenant_run);
    }
    std::printf("%-32s %12s %12s %12s %9s %9s\n", "phase (CPU ms, best round)", "baseline", "no tenant", "tenant",
                "no/base", "ten/base");
    double sum_base = 0, sum_plain = 0, sum_tenant = 0;
    for (auto& [name, ms] : plain) {
        double b = base.count(name) ? base[name] : 0;
        sum_base += b;
        sum_plain += ms;
        sum_tenant += tenant[name];
        if (baseline) {
            std::printf("%-32s %12.1f %12.1f %12.1f %8.3fx %8.3fx\n", name.c_str(), b, ms, tenant[name], ms / b,
                        tenant[name] / b);
        } else {
            std::printf("%-32s %12s %12.1f %12.1f %9s %9s\n", name.c_str(), "-", ms, tenant[name], "-", "-");
        }
    }
    if (baseline) {
        std::printf("%-32s %12.1f %12.1f %12.1f %8.3fx %8.3fx\n", "total", sum_base, sum_plain, sum_tenant,
                    sum_plain / sum_base, sum_tenant / sum_base);
    }
    std::printf("8 tenant threads: %lld of %d queries counted\n", counted, 8 * 2000 * kRounds);
    std::filesystem::remove_all(data);
    return 0;
#endif
}
