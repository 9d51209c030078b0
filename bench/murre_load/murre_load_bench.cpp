// What the Murre extension costs a database: open time and memory with and without it, a
// refused gated call, the server's authentication call, a log record and whoami.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "duckdb.hpp"
#include "engine/loader/linked_extensions.hpp"
#include "extensions/murre/loader/murre_log_type.hpp"

using namespace duckdb;

namespace {

using Clock = std::chrono::steady_clock;

double PerCall(int calls, const std::function<void()>& f) {
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        auto start = Clock::now();
        for (int i = 0; i < calls; i++) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

std::unique_ptr<DuckDB> Open(bool with_murre) {
    if (with_murre) return std::make_unique<DuckDB>(nullptr);
    DBConfig config;
    config.options.load_extensions = false;
    auto db = std::make_unique<DuckDB>(nullptr, &config);
    Connection con(*db);
    for (auto& name : qm::engine::linked_extension_names()) {
        if (name != "murre") con.Query("LOAD " + name);
    }
    return db;
}

void OpenFigures(bool with_murre, double& seconds, double& bytes) {
    constexpr int kHeld = 8;
    seconds = PerCall(3, [&] { Open(with_murre); });
    std::vector<std::unique_ptr<DuckDB>> held;
    long before = ResidentBytes();
    for (int i = 0; i < kHeld; i++) held.push_back(Open(with_murre));
    bytes = double(ResidentBytes() - before) / kHeld;
}

}  // namespace

int main() {
    double plain_s, plain_b, murre_s, murre_b;
    OpenFigures(false, plain_s, plain_b);
    OpenFigures(true, murre_s, murre_b);
    std::printf("database open without murre: %.2f ms, %.2f MiB RSS\n", plain_s * 1e3, plain_b / 1048576);
    std::printf("database open with murre:    %.2f ms, %.2f MiB RSS (%+.2f ms, %+.2f MiB)\n", murre_s * 1e3,
                murre_b / 1048576, (murre_s - plain_s) * 1e3, (murre_b - plain_b) / 1048576);

    DuckDB db(nullptr);
    Connection con(db);
    auto gated = con.Prepare("SELECT murre_membership_reconcile_pause_status()");
    std::printf("gated call refused (prepared): %.2f us\n", PerCall(2000, [&] { gated->Execute(); }) * 1e6);
    auto baseline = con.Prepare("SELECT ? = ?");
    std::printf("prepared SELECT ? = ? (engine baseline): %.2f us\n",
                PerCall(2000, [&] { baseline->Execute("token-abcdef", "token-abcdef"); }) * 1e6);
    auto check = con.Prepare("SELECT murre_check_token(?, ?, ?)");
    std::printf("prepared murre_check_token:    %.2f us\n",
                PerCall(2000, [&] { check->Execute("user", "token-abcdef", "token-abcdef"); }) * 1e6);
    std::printf("ConstructLogMessage:           %.2f us\n",
                PerCall(20000, [&] {
                    MurreLogType::ConstructLogMessage(MessageType::PREPARE_REQUEST, "conn-1", optional_idx(7),
                                                      "SELECT 1", "https://localhost:9494", 3,
                                                      MessageType::ERROR_RESPONSE, "");
                }) * 1e6);
    std::printf("FROM whoami():                 %.3f ms\n", PerCall(200, [&] { con.Query("FROM whoami()"); }) * 1e3);
    return 0;
}
