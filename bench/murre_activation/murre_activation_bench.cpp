// The activation's hot paths against the registry underneath them, the scheduler's tick, the
// group listing, and one real node. One line per figure, with the load average.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/entry_submission.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"
#include "extensions/murre/cluster/tests/reconcile_pass_counter.hpp"
#include "extensions/murre/runtime/quiesce.hpp"

namespace {

using namespace duckdb;
using duckdb::activation_test::AcceptAllApplyTarget;
using duckdb::activation_test::Node;
using Clock = std::chrono::steady_clock;

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load=" + one + "," + five + "," + fifteen;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}
double Nanos(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

MurreReplicatedEntry Barrier(const std::string& group, const std::string& request_id) {
    MurreReplicatedEntry e;
    e.group_id = group;
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s";
    e.payload_type = 14;
    e.request_id = request_id;
    return e;
}

// Takes its group's physical catalog as apply owner, so that read leases can be taken.
class CatalogOwningTarget final : public MurreMultiRaftApplyTarget {
   public:
    explicit CatalogOwningTarget(std::shared_ptr<MurrePhysicalCatalogRegistry> r) : registry_(std::move(r)) {}
    // Keeps the group id because Close gets no argument and must close the catalog that was opened
    // here.
    void Open(const MurreMultiRaftApplyTargetRef& ref) override {
        registry_->OpenApplyCatalog(ref);
        group_ = ref.group_id;
    }
    void Close() override { registry_->CloseApplyCatalog(group_); }
    void Apply(MurreMultiRaftAppliedCommand& c) override {
        // Raises the index and never lowers it. A failed exchange reloads seen, and the loop ends
        // once the stored index has reached the command's: with 7 stored, a command at 5 changes
        // nothing.
        std::uint64_t seen = applied_.load();
        while (c.log_index > seen && !applied_.compare_exchange_weak(seen, c.log_index)) {
        }
    }
    std::uint64_t AppliedIndex() override { return applied_.load(); }

   private:
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry_;
    std::string group_;
    std::atomic<std::uint64_t> applied_{0};
};

// Sends the same entries through the activation and straight into a registry, and reports the
// difference as the activation's own cost.
void SubmissionOverhead() {
    Node node;
    auto a = node.Activate(node.Params(1));
    const std::string g = "c1_0";
    // A zero window here matches coalescing_window_us = 0 in the registry's config below. If they
    // differed, the difference would measure the waiting and not the activation's work.
    a->SetCoalescingWindowForGroupForTesting(g, 0);

    // The baseline: the registry call the activation ends in, on a group configured alike.
    auto registry = std::make_shared<MurreMultiRaftRuntimeRegistry>();
    MurreMultiRaftGroupConfig c;
    c.raft_group_id = g;
    c.local_node_id = "n1";
    c.local_raft_id = 1;
    c.local_endpoint = "murre://n1:1";
    c.peers = {{"n1", "murre://n1:1", 1, false, 1}};
    c.transport = std::make_shared<activation_test::LoggingTransport>(std::make_shared<activation_test::CallLog>());
    c.log_engine = std::make_shared<MurreFakeLogEngine>();
    c.read_gate = std::make_shared<MurreGroupReadGate>(g);
    c.resident_admission = std::make_shared<MurreResidentGroupAdmission>();
    c.membership_fence = std::make_shared<MurreMembershipLifecycleFence>();
    c.apply_target = std::make_shared<AcceptAllApplyTarget>();
    c.apply_target_ref.group_id = g;
    auto adapter = std::make_shared<MurreScriptedConsensusAdapter>();
    // The leader is set by hand before the group is created, so the baseline needs no election to
    // accept commands.
    adapter->SetLeader(1, 1);
    c.consensus = adapter;
    c.max_batch_size = 1024;
    c.max_inflight_batches = 1;
    c.coalescing_window_us = 0;
    c.start_proposal_worker = true;
    registry->CreateGroup(c);

    constexpr int kCount = 20000;
    std::vector<std::string> payloads;
    std::vector<MurreMultiRaftProposalInput> proposals;
    // Encoding and proposal building happen before the clock starts. The registry then gets
    // finished proposals and the activation encoded entries, so whatever the activation does to an
    // entry falls into its own figure.
    for (int i = 0; i < kCount; ++i) {
        const auto e = Barrier(g, "r" + std::to_string(i));
        payloads.push_back(MurreEncodeReplicatedEntry(e));
        proposals.push_back(MurreBuildReplicatedEntryProposal(e, payloads.back(), g, true));
    }
    // Warm both paths.
    for (int i = 0; i < 500; ++i) {
        // The "w" ids are apart from the "r" ids of the measured entries, so no measured request
        // repeats one from the warm-up.
        registry->SubmitShardCommandToLocalLeader(
            MurreBuildReplicatedEntryProposal(Barrier(g, "w" + std::to_string(i)), "", g, true), 5000);
        a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(Barrier(g, "w" + std::to_string(i))), 5000);
    }
    double base_ns = 1e30, act_ns = 1e30;
    for (int round = 0; round < 3; ++round) {
        // kCount / 3 is 6666, so the rounds take 0 to 6665, 6666 to 13331 and 13332 to 19997. Each
        // request id is submitted once on each path, and the last two entries are not sent.
        const int from = round * (kCount / 3), to = from + kCount / 3;
        auto t0 = Clock::now();
        for (int i = from; i < to; ++i) registry->SubmitShardCommandToLocalLeader(proposals[i], 5000);
        auto t1 = Clock::now();
        for (int i = from; i < to; ++i) a->SubmitReplicatedEntryToGroup(g, payloads[i], 5000);
        auto t2 = Clock::now();
        // The best of the three rounds is kept for each path, which drops rounds slowed by other
        // load. The two minima may come from different rounds.
        base_ns = std::min(base_ns, Nanos(t1 - t0) / (to - from));
        act_ns = std::min(act_ns, Nanos(t2 - t1) / (to - from));
    }
    std::printf(
        "submit_local_leader aim=\"overhead <= 2000 ns; ratio <= 1.2\" activation_ns=%.0f registry_ns=%.0f "
        "overhead_ns=%.0f ratio=%.3f %s\n",
        act_ns, base_ns, act_ns - base_ns, act_ns / base_ns, LoadAverage().c_str());
    registry->StopGroup(g);
}

// Gives the CPU time of the calling thread, so both readings of an interval must be made on the
// thread that does the work.
double ThreadCpuNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Each thread keeps what it reads in a sum of its own, so the threads share nothing but the
// reads under test.
struct alignas(64) ThreadResult {
    double nanos = 0;
    std::uint64_t sink = 0;
};

// Runs the given number of calls of fn on each thread and returns the mean cost of one call across
// the threads. All threads call the same fn object through a reference, so it must bear concurrent
// calls.
template <typename Fn>
double PerCallNanos(int threads, std::uint64_t calls, Fn fn) {
    // Holds the threads back until all have been created, so that early ones do not run their
    // reads alone.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    std::vector<ThreadResult> per(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // Thread CPU time: on a loaded machine 16 threads do not all run at once, and the
            // figure is about what one read costs, not about waiting for a core.
            const double start = ThreadCpuNanos();
            std::uint64_t sink = 0;
            for (std::uint64_t i = 0; i < calls; ++i) sink += fn();
            per[t].nanos = (ThreadCpuNanos() - start) / static_cast<double>(calls);
            per[t].sink = sink;
        });
    }
    go.store(true);
    for (auto& th : pool) th.join();
    double sum = 0;
    std::uint64_t sink = 0;
    for (const auto& r : per) sum += r.nanos, sink += r.sink;
    if (sink == 0x5eed) std::printf(" ");  // keeps the reads from being optimised away
    return sum / threads;
}

void LockFreeReads() {
    Node node;
    auto f = node.Factories();
    // Just this factory is replaced; the others stay as the fixture gives them. Without a target
    // that opens the physical catalog, the catalog_lease read below would have nothing to lease.
    f.replicated_apply_target = [](const MurreReplicatedApplyTargetRequest& r) {
        return std::make_shared<CatalogOwningTarget>(r.physical_catalogs);
    };
    auto a = node.Activate(node.Params(2), std::move(f));
    const std::string g = "c1_1";
    struct Read {
        const char* name;
        std::function<std::uint64_t()> fn;
    };
    const std::vector<Read> reads = {
        {"ingress_state",
         [&]() -> std::uint64_t {
             bool l = false, k = false;
             return a->MutationIngressStateForGroup(g, l, k);
         }},
        {"applied_index", [&]() -> std::uint64_t { return a->AppliedIndexForGroup(g); }},
        {"follower_lease", [&]() -> std::uint64_t { return a->TryServeFollowerReadLeaseForGroup(g).disposition; }},
        {"catalog_lease", [&]() -> std::uint64_t { return a->AcquirePhysicalCatalogReadLease(g) != nullptr; }},
    };
    for (const auto& r : reads) {
        const double one = PerCallNanos(1, 2000000, r.fn);
        // Sixteen threads make 6,400,000 calls in all against 2,000,000 by one. As the cost is CPU
        // time per call, a ratio near 1 means that the threads do not slow each other down.
        const double sixteen = PerCallNanos(16, 400000, r.fn);
        std::printf(
            "read_%s aim=\"<=100 ns; 16 threads <= 2x one\" ns_1_thread=%.1f ns_16_threads=%.1f "
            "baseline=ns_1_thread ratio=%.2f %s\n",
            r.name, one, sixteen, sixteen / one, LoadAverage().c_str());
    }
}

void SchedulerTick() {
    Node node;
    auto a = node.Activate(node.Params(64));
    // Ticks are driven by hand, 200 of them, so the figure does not depend on the scheduler's
    // wait. The max with 1 in the mean keeps the division defined if no tick was counted.
    for (int i = 0; i < 200; ++i) a->RunRuntimeSchedulerTickForTesting();
    const auto m = a->SchedulerMetrics();
    std::printf("scheduler_tick_64_groups aim=\"max CPU <= 200 us\" max_cpu_us=%llu mean_cpu_us=%.1f ticks=%llu %s\n",
                static_cast<unsigned long long>(m.max_cpu_micros),
                static_cast<double>(m.total_cpu_micros) / static_cast<double>(std::max<std::uint64_t>(m.ticks, 1)),
                static_cast<unsigned long long>(m.ticks), LoadAverage().c_str());
}

// The scheduler's own thread against its 50 ms wait: the mean time between ticks, how soon a
// request runs its pass and how soon a stop returns, each as a ratio to the wait.
void SchedulerWait() {
    constexpr double kWaitMs = 50;
    Node node;
    activation_test::ReconcilePassCounter passes;
    activation_test::ReconcilePassCounter::CreateTables(node.db);
    auto a = node.ActivateWithItsScheduler();
    const auto since = Clock::now();
    const auto before = a->SchedulerMetrics().ticks;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Ticks from before the pause are subtracted. About 40 ticks in 2 seconds give 50 ms and a
    // ratio of 1.00.
    const auto ticks = a->SchedulerMetrics().ticks - before;
    const double interval_ms =
        Micros(Clock::now() - since) / 1000.0 / static_cast<double>(std::max<std::uint64_t>(ticks, 1));
    std::printf(
        "scheduler_tick_interval aim=\"6 to 11 ticks per 500 ms\" interval_ms=%.1f baseline=wait_ms ratio=%.2f %s\n",
        interval_ms, interval_ms / kWaitMs, LoadAverage().c_str());
    std::vector<double> wakes;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        // Read before the request: a pass that ended between the request and this reading would be
        // taken as old, and the loop would wait for the next one.
        const auto seen = passes();
        const auto asked = Clock::now();
        a->RequestDurableRuntimeReconciliation();
        // The poll interval of 200 microseconds bounds how finely a wake is measured. After a
        // second the loop gives up, and the miss shows as about 1000 ms in max_ms.
        while (passes() == seen && Clock::now() - asked < std::chrono::seconds(1))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        wakes.push_back(Micros(Clock::now() - asked) / 1000.0);
    }
    std::sort(wakes.begin(), wakes.end());
    std::printf(
        "scheduler_request_wake aim=\"a pass within 15 ms of a request, never 120 ms\" median_ms=%.2f max_ms=%.2f "
        "baseline=wait_ms ratio=%.2f %s\n",
        wakes[wakes.size() / 2], wakes.back(), wakes[wakes.size() / 2] / kWaitMs, LoadAverage().c_str());
    const auto stopping = Clock::now();
    a.reset();
    const double stop_ms = Micros(Clock::now() - stopping) / 1000.0;
    std::printf("scheduler_stop aim=\"<= 500 ms\" stop_ms=%.1f baseline=wait_ms ratio=%.2f %s\n", stop_ms,
                stop_ms / kWaitMs, LoadAverage().c_str());
}

void GroupListing() {
    // Declared before the node, so it is destroyed after it and the raised ceiling holds for the
    // activation's whole life.
    activation_test::ScopedEnv ceiling(MURRE_ENV_ACTIVE_GROUP_CEILING, "1024");
    Node node;
    auto p = node.Params(1024);
    p.replicated_entry_apply = false;
    p.live_dml_routing = true;
    auto a = node.Activate(p);
    double best = 1e30;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        const auto ids = a->RegisteredGroupIds();
        // The best of 50 is kept, and the size check comes after the reading, so it adds nothing
        // to the figure.
        best = std::min(best, Micros(Clock::now() - t0));
        if (ids.size() != 1024) std::printf("unexpected group count %zu\n", ids.size());
    }
    std::printf("registered_group_ids_1024 aim=\"<= 200 us\" best_us=%.1f %s\n", best, LoadAverage().c_str());
}

void RealNode() {
    Node node;
    auto f = MurreDefaultActivationFactories();
    f.replicated_apply_target = [](const MurreReplicatedApplyTargetRequest& r) {
        return std::make_shared<CatalogOwningTarget>(r.physical_catalogs);
    };
    auto p = node.Params(1);
    p.single_group_naming = true;
    p.cert_file = node.dir + "/n1.pem";
    p.key_file = node.dir + "/n1.key";
    p.client_ca_file = node.dir + "/ca.pem";
    p.log_encryption_key = "bench-key";
    const std::string g = "c1";
    // Taken before Activate, so the figure covers activation and election together. A leader id of
    // 0 or less means none yet; the wait ends after ten seconds either way.
    const auto t0 = Clock::now();
    auto a = node.Activate(p, f);
    while (a->LeaderIdForGroup(g) <= 0 && Clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double to_leader_ms = Micros(Clock::now() - t0) / 1000;

    constexpr int kThreads = 8, kPer = 125;
    std::vector<std::vector<double>> lat(kThreads);
    std::atomic<int> failed{0};
    const auto s0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                // Thread 3's entry 17 gets the id "t3-17", unique in the run. Encoding is done
                // before the clock is read, so the latency is that of the submission.
                const auto payload =
                    MurreEncodeReplicatedEntry(Barrier(g, "t" + std::to_string(t) + "-" + std::to_string(i)));
                const auto b = Clock::now();
                const auto r = a->SubmitReplicatedEntryToGroup(g, payload, 5000);
                lat[t].push_back(Micros(Clock::now() - b));
                if (r.code != MurreMultiRaftProposalCode::accepted) failed.fetch_add(1);
            }
        });
    }
    for (auto& th : pool) th.join();
    const double seconds = Micros(Clock::now() - s0) / 1e6;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // 8 threads with 125 entries give 1000 samples, so p99 is index 990 of the sorted times.
    const double p99 = all[static_cast<std::size_t>(all.size() * 0.99)];
    const auto d0 = Clock::now();
    // The threads hold the activation by reference, so the joins above must come before this
    // reset.
    a.reset();
    const double teardown_ms = Micros(Clock::now() - d0) / 1000;
    std::printf(
        "real_node aim=\"to leader <= 2000 ms; teardown <= 1000 ms\" activate_to_leader_ms=%.1f teardown_ms=%.1f %s\n",
        to_leader_ms, teardown_ms, LoadAverage().c_str());
    std::printf(
        "real_node_read_barriers aim=\"rate and p99 reported\" count=%zu threads=%d rate_per_s=%.0f p99_us=%.0f "
        "failed=%d %s\n",
        all.size(), kThreads, all.size() / seconds, p99, failed.load(), LoadAverage().c_str());
}

}  // namespace

// The aims are printed beside the figures and not checked: the exit code is 0 whatever was
// measured.
int main() {
    SubmissionOverhead();
    LockFreeReads();
    SchedulerTick();
    SchedulerWait();
    GroupListing();
    RealNode();
    return 0;
}
