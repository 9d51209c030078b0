// The cluster Raft service's own costs: refusal checks, status rows, replicated-entry
// submission and barrier coalescing, over an in-process runtime that answers each proposal
// after one measured fsync (the node's runtime activation is not linked into this build).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/cluster/service/tests/fake_runtime.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

using namespace duckdb;
using qm::bench::Clock;
using qm::bench::Percentile;

namespace {

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A runtime whose proposals each cost one 4 KiB write and fdatasync, as a durable log's floor.
class FsyncRuntime : public FakeClusterRuntime {
   public:
    explicit FsyncRuntime(const std::string& path) { fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600); }
    ~FsyncRuntime() override { ::close(fd_); }
    MurreMultiRaftProposalResult SubmitReplicatedEntryToGroup(const std::string& group, const std::string&,
                                                              std::uint64_t) override {
        proposals.fetch_add(1);
        std::vector<char> block(4096, 'f');
        {
            std::lock_guard<std::mutex> lock(log_);
            if (::pwrite(fd_, block.data(), block.size(), 0) < 0 || ::fdatasync(fd_) != 0) std::perror("fsync");
        }
        MurreMultiRaftProposalResult r;
        r.raft_group_id = group;
        r.applied_index = ++index_;
        return r;
    }
    MurreMultiRaftProposalResult SubmitDecodedReplicatedEntryToGroup(const std::string& group, const std::string& entry,
                                                                     const MurreReplicatedEntry&,
                                                                     std::uint64_t timeout_ms) override {
        return SubmitReplicatedEntryToGroup(group, entry, timeout_ms);
    }
    std::atomic<std::uint64_t> proposals{0};

   private:
    int fd_ = -1;
    std::mutex log_;
    std::atomic<std::uint64_t> index_{0};
};

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("murre-raft-service-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("runtime: in-process, one fdatasync per proposal (the runtime activation is not in this build)\n");

    // The fsync floor in the same run.
    std::vector<double> floor;
    {
        int fd = ::open((dir / "floor.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        std::vector<char> block(4096, 'f');
        for (int i = 0; i < 500; ++i) {
            const auto t = Clock::now();
            if (::pwrite(fd, block.data(), block.size(), 0) < 0 || ::fdatasync(fd) != 0) std::perror("floor");
            floor.push_back(Micros(Clock::now() - t));
        }
        ::close(fd);
    }
    const double floor_p50 = Percentile(floor, 0.5);
    std::printf("fsync floor: p50 %.0f us, p99 %.0f us  (%s)\n", floor_p50, Percentile(floor, 0.99),
                qm::bench::LoadAverage().c_str());

    DuckDB db(nullptr);
    auto runtime = std::make_shared<FsyncRuntime>((dir / "log.bin").string());
    runtime->SetLeader("base", true, 1);
    runtime->applied["base"] = 1;
    MurreSetClusterRuntimeActivator([&](MurreClusterRuntimeStart&) { return runtime; });
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = "base";
    options.node_id = "n0";
    options.raft_id = 1;
    options.raft_log_dir = dir.string();
    MurreSharedRuntimeClusterRaftService service(*db.instance, options);

    {
        const int n = 2000;
        const auto t = Clock::now();
        for (int i = 0; i < n; ++i) (void)service.RaftInfo(false);
        std::printf("RaftInfo before start: %.1f us per call (aim <= 1000)  (%s)\n", Micros(Clock::now() - t) / n,
                    qm::bench::LoadAverage().c_str());
    }
    service.Start();
    {
        const int n = 2000;
        const auto t = Clock::now();
        for (int i = 0; i < n; ++i) (void)service.RaftInfo(false);
        std::printf("RaftInfo on a leader: %.1f us per call (aim <= 1000)  (%s)\n", Micros(Clock::now() - t) / n,
                    qm::bench::LoadAverage().c_str());
    }
    {
        const int n = 1000000;
        bool leader = false;
        std::size_t refused = 0;
        const auto t = Clock::now();
        for (int i = 0; i < n; ++i) refused += service.MutationIngressRefusal("base", leader).size();
        std::printf("MutationIngressRefusal of a ready group: %.0f ns per call (aim <= 1000)%s  (%s)\n",
                    1e3 * Micros(Clock::now() - t) / n, refused ? " REFUSED" : "", qm::bench::LoadAverage().c_str());
    }
    {
        std::vector<double> lat;
        for (int i = 0; i < 500; ++i) {
            auto entry = MurreEncodeReplicatedMutation("base", "11111111-1111-1111-1111-111111111111", "7", "s",
                                                       MurreReplicatedPayloadType::APPEND_CHUNK,
                                                       "bench:" + std::to_string(i), "one row", "");
            const auto t = Clock::now();
            auto text = service.AppendReplicatedEntry(entry, 60000);
            lat.push_back(Micros(Clock::now() - t));
            if (text != "ok") std::printf("append answered %s\n", text.c_str());
        }
        const double p50 = Percentile(lat, 0.5);
        std::printf(
            "AppendReplicatedEntry one-row APPEND_CHUNK: p50 %.0f us, p99 %.0f us; p50 / fsync floor %.2f "
            "(aim p50 <= 2 x floor + 1 ms)  (%s)\n",
            p50, Percentile(lat, 0.99), p50 / floor_p50, qm::bench::LoadAverage().c_str());
    }
    {
        std::vector<double> alone;
        for (int i = 0; i < 200; ++i) {
            const auto t = Clock::now();
            (void)service.LinearizableReadBarrier("base");
            alone.push_back(Micros(Clock::now() - t));
        }
        const auto before = runtime->proposals.load();
        std::vector<double> lat(64);
        std::vector<std::thread> threads;
        std::promise<void> gate;
        auto go = gate.get_future().share();
        for (int i = 0; i < 64; ++i) {
            threads.emplace_back([&, i] {
                go.wait();
                const auto t = Clock::now();
                (void)service.LinearizableReadBarrier("base");
                lat[static_cast<std::size_t>(i)] = Micros(Clock::now() - t);
            });
        }
        gate.set_value();
        for (auto& t : threads) t.join();
        const double one = Percentile(alone, 0.99);
        std::printf(
            "64 concurrent barriers: %llu proposals (aim <= 4), p99 %.0f us vs one alone p99 %.0f us, ratio "
            "%.2f (aim <= 2)  (%s)\n",
            (unsigned long long)(runtime->proposals.load() - before), Percentile(lat, 0.99), one,
            Percentile(lat, 0.99) / one, qm::bench::LoadAverage().c_str());
    }
    {
        const auto t = Clock::now();
        auto text = service.AppendRaftProbeMany("x", 10000, 1, 8);
        const double s = qm::bench::SecondsSince(t);
        std::printf("append_many 10000 at concurrency 8: %.0f entries/s (%s; batches are the runtime's)  (%s)\n",
                    10000 / s, text.substr(0, text.find(',', 3)).c_str(), qm::bench::LoadAverage().c_str());
    }
    std::printf("warm-path EnsureCatalogGroup: not measured (catalog-group residency is not in this build)\n");
    service.Stop();
    std::filesystem::remove_all(dir);
    return 0;
}
