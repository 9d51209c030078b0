// Group runtime figures over the scripted adapter, each beside a baseline measured in the same
// run, with the load average: submission, batching, lock-free lease checks, quiesce evaluation
// of many groups, status, and the batch codec against memcpy.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/timing.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/fake_transport.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;

// Gives the first three fields, the averages over 1, 5 and 15 minutes. They are printed beside the
// figures because other work on the machine slows the timings.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// With n = 1 it gives the length of a single call, as the reader loop in LeaseFigures uses it; n
// must not be 0.
double NsPer(Clock::duration d, std::uint64_t n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

// One group member whose parts are all test doubles around the real runtime. The adapter and
// target stay reachable here, so a benchmark can still drive them after the runtime has been given
// the config. Changes to the config must come before the runtime is constructed from it.
struct Node {
    std::shared_ptr<MurreScriptedConsensusAdapter> adapter = std::make_shared<MurreScriptedConsensusAdapter>();
    std::shared_ptr<MurreKvApplyTarget> target = std::make_shared<MurreKvApplyTarget>();
    MurreMultiRaftGroupConfig config;
    // Without a log argument each node gets a log engine of its own; QuiesceFigures passes one
    // that all its groups share.
    explicit Node(const std::string& group, std::shared_ptr<MurreMultiRaftLogEngine> log = nullptr) {
        config.raft_group_id = config.catalog_group = group;
        config.local_node_id = "n1";
        config.local_raft_id = 1;
        config.local_endpoint = "raft://n1";
        config.apply_target_ref.group_id = group;
        config.consensus = adapter;
        config.apply_target = target;
        config.log_engine = log ? log : std::make_shared<MurreFakeLogEngine>();
        config.transport = std::make_shared<MurreFakeRuntimeTransport>();
        config.read_gate = std::make_shared<MurreGroupReadGate>(group);
        config.max_pending_proposals = 1 << 20;
        config.coalescing_window_us = 0;
        // Names raft id 1, the local node, as leader. LeaseFigures overrides this with id 2 to
        // make the node a follower.
        adapter->SetLeader(1, 1);
    }
};

// Builds a small command over 16 rotating keys and pads it with spaces: i = 17 with size 64 gives
// "P k1 17" and 57 spaces. A command longer than size is left whole. The group has to be that of
// the runtime the proposal is submitted to.
MurreMultiRaftProposalInput Proposal(std::uint64_t i, std::size_t size, const std::string& group = "g1") {
    MurreMultiRaftProposalInput p;
    p.raft_group_id = group;
    p.table_id = "kv";
    p.request_id = "req-" + std::to_string(i);
    p.payload_type = "kv.command.v1";
    p.payload = "P k" + std::to_string(i % 16) + " " + std::to_string(i);
    if (p.payload.size() < size) p.payload.resize(size, ' ');
    return p;
}

void SubmitFigures() {
    constexpr std::uint64_t n = 200000;
    // Built before the clock starts, so that making the strings is not part of either figure.
    std::vector<MurreMultiRaftProposalInput> inputs;
    inputs.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) inputs.push_back(Proposal(i, 64));
    // Baseline: the least a queue of proposals costs, a copy pushed under a mutex.
    std::mutex m;
    std::deque<MurreMultiRaftProposalInput> q;
    auto t0 = Clock::now();
    for (const auto& p : inputs) {
        std::lock_guard l(m);
        q.push_back(p);
    }
    const double base = NsPer(Clock::now() - t0, n);
    Node node("g1");
    // One more than the number of submissions, so the pending limit is not reached even if nothing
    // has drained by the end of the loop.
    node.config.max_pending_proposals = n + 1;
    MurreMultiRaftGroupRuntime rt(node.config);
    rt.Start();
    t0 = Clock::now();
    for (const auto& p : inputs) rt.Submit(p);
    const double submit = NsPer(Clock::now() - t0, n);
    std::printf("submit_uncontended_ns=%.0f baseline_locked_push_ns=%.0f ratio=%.2f target_ns<=2000 load=%s\n", submit,
                base, submit / base, LoadAverage().c_str());
    // Outside the measured time: the submit figure covers only handing the proposals over, not
    // committing them.
    rt.FlushAll();

    Node many("g2");
    many.config.max_pending_proposals = n + 1;
    MurreMultiRaftGroupRuntime rt2(many.config);
    rt2.Start();
    std::vector<MurreMultiRaftProposalInput> inputs2;
    for (std::uint64_t i = 0; i < n; ++i) inputs2.push_back(Proposal(i, 64, "g2"));
    std::vector<std::thread> threads;
    t0 = Clock::now();
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes t, t + 16, t + 32 and so on, so every input is submitted exactly once
            // and each thread makes 12,500 calls.
            for (std::uint64_t i = t; i < n; i += 16) rt2.Submit(inputs2[i]);
        });
    for (auto& th : threads) th.join();
    // Wall time over all threads, so the cost per operation is the inverse of the total throughput
    // and not the latency of one call: 0.1 s gives 500 ns and 2,000,000 per second.
    const auto took = Clock::now() - t0;
    std::printf("submit_16_threads_ns_per_op=%.0f throughput_per_s=%.0f ratio_to_uncontended=%.2f load=%s\n",
                NsPer(took, n), n / std::chrono::duration<double>(took).count(), NsPer(took, n) / submit,
                LoadAverage().c_str());
    rt2.FlushAll();

    Node batches("g3");
    MurreMultiRaftGroupRuntime rt3(batches.config);
    rt3.Start();
    // Not timed, so the proposals can be built in the loop. The target of 16 batches means an
    // average of at least 62.5 proposals in each.
    for (std::uint64_t i = 0; i < 1000; ++i) rt3.Submit(Proposal(i, 1024, "g3"));
    // Must come before the batch count is read, or batches still pending would be missing from it.
    rt3.FlushAll();
    std::printf("batches_for_1000_proposals_of_1KiB=%" PRIu64 " target<=16\n", rt3.Status().committed_batch_count);
    t0 = Clock::now();
    const int status_runs = 20000;
    for (int i = 0; i < status_runs; ++i) (void)rt3.Status();
    const double status_ns = NsPer(Clock::now() - t0, status_runs);
    // The baseline for Status is a copy of one short string under an uncontended lock.
    std::mutex sm;
    t0 = Clock::now();
    for (int i = 0; i < status_runs; ++i) {
        std::lock_guard l(sm);
        std::string copy = rt3.GroupId();
        (void)copy;
    }
    const double status_base = NsPer(Clock::now() - t0, status_runs);
    std::printf("status_one_group_ns=%.0f baseline_locked_copy_ns=%.0f ratio=%.1f target_ns<=20000 load=%s\n",
                status_ns, status_base, status_ns / status_base, LoadAverage().c_str());
}

// Measures the lock-free lease check of a follower, first alone and then beside a writer that
// keeps replacing the grant. Everything runs on a virtual clock that is installed for the whole
// process and taken out again at the end.
void LeaseFigures() {
    MurreVirtualLeaseClock clock(7000000, 1700000000000000ULL);
    MurreSetLeaseClockForTesting(&clock);
    Node node("gl");
    // The grant below has to agree with this scripted state: it repeats leader 2 and the values 3,
    // 10 and 5 set here. Changing one side alone would make the figure measure something other
    // than served reads.
    node.adapter->SetCommittedPeers({{"n1", "raft://n1", 1, false, 1}, {"n2", "raft://n2", 2, false, 1}}, 5);
    node.adapter->SetLeader(2, 3);
    node.adapter->SetCommitIndex(10);
    {
        MurreMultiRaftGroupRuntime rt(node.config);
        rt.Start();
        // Applied straight to the target at index 10, the commit index set above and the index the
        // grant carries.
        MurreMultiRaftAppliedCommand seed;
        seed.log_index = 10;
        seed.request_id = "seed";
        seed.payload = "P seed 1";
        node.target->Apply(seed);
        MurreFollowerReadLeaseGrant g{2, 1, 3, 10, 5, clock.UnixMicros(), 100000};
        rt.ObserveFollowerReadLease(2, g, MurreFollowerReadLeaseResponderStamp());
        constexpr int n = 1000000;
        int served = 0;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            const auto r = rt.TryServeFollowerReadLeaseLockFree();
            // A pass counts as served only if the first check gives disposition 1 and the token
            // taken from it then holds. The second check is skipped when the first fails, so the
            // time describes the full pair only if served comes out as 1,000,000.
            served +=
                r.disposition == 1 && rt.RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r));
        }
        const double pair = NsPer(Clock::now() - t0, n);
        // Baseline: two reads of a nine-word sequence-locked record.
        std::atomic<std::uint64_t> seq{0}, words[9] = {};
        // Collects every loaded word and is printed at the end, which keeps the compiler from
        // removing the baseline loop.
        std::uint64_t sink = 0;
        t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 2; ++k) {
                // Two acquire loads around nine relaxed ones. Nobody writes the record, so the
                // difference of the two sequence values is 0 and no retry is needed.
                const std::uint64_t s = seq.load(std::memory_order_acquire);
                for (auto& w : words) sink += w.load(std::memory_order_relaxed);
                sink += seq.load(std::memory_order_acquire) - s;
            }
        const double base = NsPer(Clock::now() - t0, n);
        std::printf(
            "lease_validate_and_revalidate_ns=%.0f served=%d baseline_two_seqlock_reads_ns=%.1f ratio=%.1f "
            "target_ns<=200 load=%s sink=%" PRIu64 "\n",
            pair, served, base, pair / base, LoadAverage().c_str(), sink % 2);

        // Readers beside a writer that republishes without pause: the slowest reader call.
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // Starts at 2 because the grant above used 1; each publication then carries a new
            // number.
            std::uint64_t gen = 2;
            while (!stop.load()) {
                MurreFollowerReadLeaseGrant gg{2, gen++, 3, 10, 5, clock.UnixMicros(), 100000};
                rt.ObserveFollowerReadLease(2, gg, MurreFollowerReadLeaseResponderStamp());
            }
        });
        double worst = 0;
        std::uint64_t calls = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < end) {
            const auto a = Clock::now();
            (void)rt.TryServeFollowerReadLeaseLockFree();
            // Keeps the slowest single call of 300 ms. One interruption by the scheduler is enough
            // to set it, so it has to be read together with the load average.
            worst = std::max(worst, NsPer(Clock::now() - a, 1));
            ++calls;
        }
        // The writer uses rt and clock, so it must be joined before this scope destroys the
        // runtime.
        stop = true;
        writer.join();
        std::printf("lease_reader_beside_writer_calls=%" PRIu64 " worst_call_ns=%.0f load=%s\n", calls, worst,
                    LoadAverage().c_str());
    }
    // Done after the inner scope has destroyed the runtime and before clock itself goes out of
    // scope, so the global pointer never outlives its object.
    MurreSetLeaseClockForTesting(nullptr);
}

// Times one evaluation pass over 10,000 groups that share a log engine, as the median of 20 ticks.
// The target of 5 ms leaves 500 ns for each group.
void QuiesceFigures() {
    constexpr int groups = 10000;
    auto log = std::make_shared<MurreFakeLogEngine>();
    std::vector<std::unique_ptr<Node>> nodes;
    // Declared after nodes and therefore destroyed first, so each runtime goes before the node it
    // was configured from.
    std::vector<std::unique_ptr<MurreMultiRaftGroupRuntime>> rts;
    for (int i = 0; i < groups; ++i) {
        nodes.push_back(std::make_unique<Node>("q" + std::to_string(i), log));
        rts.push_back(std::make_unique<MurreMultiRaftGroupRuntime>(nodes.back()->config));
        rts.back()->Start();
    }
    std::vector<double> ticks;
    for (std::uint64_t tick = 0; tick < 20; ++tick) {
        const auto t0 = Clock::now();
        for (auto& rt : rts) rt->EvaluateQuiesce(tick);
        ticks.push_back(qm::bench::Ms(Clock::now() - t0));
    }
    // One mutex for each group, each locked once without contention: the least that a pass taking
    // a lock per group could cost.
    std::vector<std::mutex> mutexes(groups);
    const auto t0 = Clock::now();
    for (auto& m : mutexes) {
        std::lock_guard l(m);
    }
    const double base = qm::bench::Ms(Clock::now() - t0);
    std::printf(
        "evaluate_quiesce_10000_groups_ms_per_tick=%.2f baseline_10000_lock_unlock_ms=%.3f ratio=%.0f "
        "target_ms<=5 state=%d load=%s\n",
        qm::bench::Median(ticks), base, qm::bench::Median(ticks) / base,
        static_cast<int>(nodes[0]->config.read_gate->State()), LoadAverage().c_str());
}

void CodecFigures() {
    std::vector<MurreMultiRaftProposalInput> ps;
    std::uint64_t payload = 0;
    // 64 proposals of 16 KiB each, so one batch holds 1 MiB of payload.
    for (std::uint64_t i = 0; i < 64; ++i) {
        ps.push_back(Proposal(i, 16384));
        payload += ps.back().payload.size();
    }
    const int runs = 400;
    std::string bytes;
    auto t0 = Clock::now();
    for (int r = 0; r < runs; ++r) bytes = MurreEncodeMultiRaftProposalBatch(ps);
    const double enc = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<MurreMultiRaftProposalInput> out;
    t0 = Clock::now();
    for (int r = 0; r < runs; ++r) MurreDecodeMultiRaftProposalBatch(bytes, out);
    const double dec = std::chrono::duration<double>(Clock::now() - t0).count();
    // Allocated and filled once outside the loop, so memcpy is not charged for new memory.
    std::string dst(bytes.size(), '\0');
    t0 = Clock::now();
    for (int r = 0; r < runs; ++r) {
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        // Tells the compiler that memory may have been read, so it cannot drop repeated copies of
        // the same bytes.
        asm volatile("" ::: "memory");
    }
    const double cpy = std::chrono::duration<double>(Clock::now() - t0).count();
    // Counts payload bytes only, 1,048,576 x 400 or about 0.42 GB, and serves as the numerator for
    // all three rates. The ratios therefore compare times for the same batch.
    const double total = static_cast<double>(payload) * runs / 1e9;
    std::printf(
        "batch_encode_gb_per_s=%.2f batch_decode_gb_per_s=%.2f memcpy_gb_per_s=%.2f encode_ratio=%.2f "
        "decode_ratio=%.2f target_gb_per_s>=1 load=%s\n",
        total / enc, total / dec, total / cpy, (total / enc) / (total / cpy), (total / dec) / (total / cpy),
        LoadAverage().c_str());
}

}  // namespace

// Prints the targets beside the figures but does not enforce them: the exit code is 0 even when
// one is missed. The load is read first, before the benchmarks add to it.
int main() {
    std::printf("load_average_at_start=%s\n", LoadAverage().c_str());
    SubmitFigures();
    LeaseFigures();
    QuiesceFigures();
    CodecFigures();
    return 0;
}
