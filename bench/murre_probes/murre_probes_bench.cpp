// The disk-sync probe against a plain write + fdatasync loop of the same bytes, a gate refusal,
// the envelope probe, and the in-process election from call to true on loopback.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/probes/election/members/election_probe.hpp"
#include "extensions/murre/probes/logstore/disk_sync_probe.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/probes/transport/envelope_probe.hpp"
#include "extensions/murre/seams/murre_access.hpp"

namespace {

using namespace qm::bench;
namespace fs = std::filesystem;

// Shared by the probe and the baseline so that both write the same load. 10,000 records synced
// every 64 make 156 full batches and a last one of 16, so the baseline syncs 157 times.
constexpr uint64_t kRecords = 10000, kPayload = 4096, kSyncEvery = 64;

// The same records, written one per write() and synced with fdatasync every 64.
double BaselineSeconds(const fs::path& path, uint64_t& bytes) {
    // O_EXCL makes the open fail if the file exists, and a failure aborts, so each call needs an
    // unused path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) std::abort();
    auto start = Clock::now();
    bytes = 0;
    for (uint64_t n = 0; n < kRecords; ++n) {
        // Uses the probe's own body function with the same id, "bench". Building the body is
        // inside the timed part.
        auto body = duckdb::MurreDiskSyncRecordBody("bench", n, kPayload);
        uint32_t length = static_cast<uint32_t>(body.size());
        // Prefixes the body with its length as four bytes in the machine's own byte order; the
        // byte count returned to the caller includes them.
        std::string record(reinterpret_cast<const char*>(&length), 4);
        record += body;
        // write may accept part of the buffer, so the loop continues from `done` until the record
        // is complete. An error or a zero return aborts.
        for (size_t done = 0; done < record.size();) {
            auto w = ::write(fd, record.data() + done, record.size() - done);
            if (w <= 0) std::abort();
            done += static_cast<size_t>(w);
        }
        bytes += record.size();
        // The first sync follows record 63. The second condition covers the tail, since 10,000 is
        // not a multiple of 64 and the last 16 records would otherwise go unsynced.
        if ((n + 1) % kSyncEvery == 0 || n + 1 == kRecords) ::fdatasync(fd);
    }
    ::close(fd);
    return SecondsSince(start);
}

// Alternates probe and baseline over three rounds and compares medians, so one slow moment of the
// disk does not decide the ratio.
void DiskSync(const fs::path& dir) {
    auto fs_handle = duckdb::FileSystem::CreateLocal();
    std::vector<double> probe_rates, baseline_rates;
    for (int round = 0; round < 3; ++round) {
        auto probe_path = dir / ("probe-" + std::to_string(round));
        auto base_path = dir / ("base-" + std::to_string(round));
        auto result =
            duckdb::MurreRunDiskSyncProbe(*fs_handle, probe_path.string(), "bench", kRecords, kPayload, kSyncEvery);
        uint64_t bytes = 0;
        double base = BaselineSeconds(base_path, bytes);
        // Decimal megabytes per second: 41,000,000 bytes in 500,000 us are 82 MB/s.
        probe_rates.push_back(result.bytes / 1e6 / (result.elapsed_us / 1e6));
        baseline_rates.push_back(bytes / 1e6 / base);
        fs::remove(probe_path);
        fs::remove(base_path);
    }
    double probe = Median(probe_rates), baseline = Median(baseline_rates);
    std::printf("disk_sync probe %.1f MB/s, write+fdatasync %.1f MB/s, ratio %.2f (aim >= 0.80)  %s\n", probe, baseline,
                probe / baseline, LoadAverage().c_str());
}

// The time per call includes throwing and catching the exception. The refused count is printed so
// that a number below 200,000 reveals calls that got through.
void GateRefusal() {
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    constexpr int kCalls = 200000;
    auto start = Clock::now();
    int refused = 0;
    for (int i = 0; i < kCalls; ++i) {
        try {
            duckdb::murre::CheckAccess(*con.context, "murre_disk_sync_probe", duckdb::murre::Access::kGated);
        } catch (const duckdb::Exception&) {
            ++refused;
        }
    }
    double us = SecondsSince(start) * 1e6 / kCalls;
    std::printf("gate refusal %.2f us per call (%d refused, aim <= 5)  %s\n", us, refused, LoadAverage().c_str());
}

// The codec is built once outside the clock, and runs are timed singly because the 99th percentile
// needs individual samples.
void Envelope() {
    auto codec = duckdb::MurreRaftEnvelopeCodec::Production();
    std::vector<double> runs;
    for (int i = 0; i < 2000; ++i) {
        auto start = Clock::now();
        duckdb::MurreRunRaftEnvelopeProbe(codec);
        runs.push_back(SecondsSince(start) * 1e6);
    }
    std::printf("murre_raft_transport_probe median %.1f us, p99 %.1f us (aim <= 1000)  %s\n", Median(runs),
                Percentile(runs, 0.99), LoadAverage().c_str());
}

void Election(const fs::path& dir) {
    auto certs = dir / "certs";
    std::string command = "sh " MURRE_TESTS_DIR "/certs/make-certs.sh " + certs.string();
    // The server and the probe both read the certificate files made here, so the script must
    // succeed before either starts.
    if (std::system(command.c_str()) != 0) std::abort();
    auto nodes = (certs / "nodes").string();
    duckdb::MurreTlsOptions tls{nodes + "/n0.pem", nodes + "/n0.key", nodes + "/ca.pem", true};
    const auto owners = duckdb::MurreParseProbeNodeOwners("n0=1,n0=2,n0=3");
    // The handler needs the server to ask for the peer's identity, but it is created before the
    // server exists. This pointer closes the loop: until it is set, the handler passes an empty
    // peer id.
    std::atomic<duckdb::HttpMurreServer*> self{nullptr};
    duckdb::HttpMurreServer server(duckdb::weak_ptr<duckdb::DatabaseInstance>(),
                                   duckdb::MurreUri("murre:127.0.0.1:0", true), tls, [&](const std::string& body) {
                                       auto* serving = self.load();
                                       return duckdb::MurreProbeNodeDispatch(
                                           owners, serving ? serving->CurrentVerifiedPeerNodeId() : "", body);
                                   });
    self = &server;
    // The server was given port 0, so the system chose one; the probe has to use the port the
    // server reports back.
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server.ListenUri().port);
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        duckdb::MurreRaftInProcessElectionProbe(uri, tls.cert_file, tls.key_file, tls.client_ca_file);
        runs.push_back(SecondsSince(start));
    }
    // The percentile at 1.0 is the maximum of the five runs.
    std::printf("election probe median %.3f s, max %.3f s (aim <= 3)  %s\n", Median(runs), Percentile(runs, 1.0),
                LoadAverage().c_str());
    // Close comes first and the wait second, so that handlers are finished before `owners` and
    // `self`, which they use by reference, go out of scope.
    server.Close();
    server.WaitForHandlers();
}

}  // namespace

int main() {
    auto dir = fs::temp_directory_path() / ("murre-probes-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, since the baseline refuses to
    // open an existing file.
    fs::remove_all(dir);
    fs::create_directories(dir);
    DiskSync(dir);
    GateRefusal();
    Envelope();
    Election(dir);
    fs::remove_all(dir);
    return 0;
}
