// The Raft-backed consensus adapter on three in-process nodes (memory transport, real threads):
// proposals through the runtime against the same batches through the core alone and against the
// floors of the same run (one fdatasync, one log engine alone), lease reads, the write fence,
// failover and 64 groups. Figures with the load average beside them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "duckdb.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"

using namespace duckdb;
using Clock = std::chrono::steady_clock;

namespace {

// Linux puts the 1, 5 and 15 minute averages in the first three fields. If the file can't be read,
// the strings stay empty and only the two separating spaces come back.
std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is q times the
// size, rounded down and held to the last element: 4 samples at 0.5 give index 2, and 100 samples
// at 0.99 give index 99, the largest. No samples give 0.
double Pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

MurreMultiRaftProposalInput Kib(const std::string& group, std::uint64_t i) {
    auto p = MurreAdapterCluster::Put(group, "p" + std::to_string(i), "k" + std::to_string(i % 512),
                                      static_cast<std::int64_t>(i));
    // Spaces bring the payload to exactly 1024 bytes. The unpadded payload must not be longer than
    // that, since the unsigned subtraction would wrap around.
    p.payload.append(1024 - p.payload.size(), ' ');
    return p;
}

struct Engines {
    std::string dir;
    std::shared_ptr<FileSystem> files{FileSystem::CreateLocal().release()};
    explicit Engines(const std::string& name) {
        // The process id keeps benchmarks running at the same time in separate folders, and
        // anything left under the same name is removed before use.
        dir = (std::filesystem::temp_directory_path() / ("raft_adapter_bench_" + name + "_" + std::to_string(getpid())))
                  .string();
        std::filesystem::remove_all(dir);
    }
    ~Engines() { std::filesystem::remove_all(dir); }
    // The returned function captures this, so the Engines object must outlive every use of it.
    // Each index maps to its own folder, and Recover is called before the engine is handed out.
    std::function<std::shared_ptr<MurreMultiRaftLogEngine>(int)> Factory() {
        return [this](int i) {
            const std::string d = dir + "/n" + std::to_string(i);
            std::filesystem::create_directories(d);
            auto e = MurreCreateDuckDBMultiRaftLogEngine(*files, d, "0123456789abcdef0123456789abcdef");
            e->Recover();
            return e;
        };
    }
};

struct Figures {
    double rate = 0, p50 = 0, p99 = 0;
};

// `count` calls of `one` from eight threads, each timed.
template <class F>
Figures RunEight(std::uint64_t count, F&& one) {
    constexpr int kThreads = 8;
    std::atomic<std::uint64_t> next{0};
    std::mutex mutex;
    std::vector<double> lat;
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&] {
            // Each thread collects its own samples and takes the mutex once, after its last call,
            // so the timed loop has no lock of its own.
            std::vector<double> mine;
            // fetch_add gives each index to exactly one thread, whichever is free next. With a
            // count of 4000 the calls get 0 to 3999, and a thread ends when it draws 4000 or more.
            for (std::uint64_t i; (i = next.fetch_add(1)) < count;) {
                const auto a = Clock::now();
                one(i);
                mine.push_back(Ms(Clock::now() - a));
            }
            std::lock_guard lock(mutex);
            lat.insert(lat.end(), mine.begin(), mine.end());
        });
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The rate is calls over wall time, including the starting and joining of the threads, while
    // the percentiles come from the single calls.
    return {static_cast<double>(count) / secs, Pct(lat, 0.5), Pct(lat, 0.99)};
}

// What the disk alone gives: 1 KiB written and synced, one thread, in the benchmark's folder.
Figures FsyncFloor(const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/fsync_floor";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return {};
    const std::string block(1024, 'x');
    std::vector<double> lat;
    const auto t0 = Clock::now();
    // Every write extends the file, so each fdatasync has to make the new file size durable along
    // with the data.
    for (int i = 0; i < count; ++i) {
        const auto a = Clock::now();
        // A short write or a failed sync ends the loop without a sample. The rate below divides by
        // the samples taken, not by the count asked for.
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0)
            break;
        lat.push_back(Ms(Clock::now() - a));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    std::filesystem::remove(path);
    return {static_cast<double>(lat.size()) / secs, Pct(lat, 0.5), Pct(lat, 0.99)};
}

// What one node's log engine alone gives: eight threads appending 1 KiB to one group and
// waiting for its group commit, as a leader and a follower each do once per proposal.
Figures EngineFloor(const std::shared_ptr<MurreMultiRaftLogEngine>& engine, std::uint64_t count) {
    engine->RegisterGroup("floor");
    const std::string payload(1024, 'x');
    // A sample covers building the entry, appending it and waiting in Flush. All eight threads use
    // one group, so a single physical flush can serve several of them; Floors prints how many on
    // average.
    auto f = RunEight(count, [&](std::uint64_t) {
        auto e = std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string(payload));
        engine->Append("floor", e);
        engine->Flush("floor");
    });
    engine->UnregisterGroup("floor");
    return f;
}

// Measures two paths on one cluster, one after the other: first proposals through the cluster's
// Propose, then the same kind of batch appended directly to the leader's Raft server. Both use
// RunEight with the same count, so their rates can be divided.
Figures Proposals(const char* label, std::function<std::shared_ptr<MurreMultiRaftLogEngine>(int)> engines,
                  std::uint64_t count) {
    MurreAdapterClusterOptions o;
    o.engine_factory = std::move(engines);
    o.coalescing_window_us = 0;
    MurreAdapterCluster c(o);
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* m = c.MemberAt(leader, "g1");
    auto run = [&](auto&& one) {
        const auto f = RunEight(count, one);
        return std::make_tuple(f.rate, f.p50, f.p99);
    };
    std::atomic<std::uint64_t> refused{0};
    auto [rate, p50, p99] = run([&](std::uint64_t i) {
        // A refused proposal still counts in the rate and the percentiles, so the figures should
        // be read together with the refused count.
        if (c.Propose("g1", Kib("g1", i)).code != MurreMultiRaftProposalCode::accepted) ++refused;
    });
    // The same batches (one proposal each) straight into the core.
    std::mutex server_mutex;
    auto server = m->adapter->ServerForTesting();
    // Eight threads share the server pointer, so checking it and replacing it happen under one
    // lock. If leadership has moved, the thread holding the lock waits up to 5 seconds for a new
    // leader while the others queue behind it. The pointer is returned by value, so a thread keeps
    // its server alive even if another swaps the shared one.
    auto current = [&] {
        std::lock_guard lock(server_mutex);
        if (!server || !server->is_leader()) {
            const int now = c.WaitForLeader("g1", std::chrono::seconds(5));
            if (now) server = c.MemberAt(now, "g1")->adapter->ServerForTesting();
        }
        return server;
    };
    std::atomic<std::uint64_t> core_refused{0};
    auto [core_rate, core_p50, core_p99] = run([&](std::uint64_t i) {
        // Numbers continue after those of the first pass: with a count of 4000 that pass used p0
        // to p3999 and this one uses p4000 to p7999, so no proposal id is repeated.
        auto p = Kib("g1", count + i);
        std::vector<nuraft::ptr<nuraft::buffer>> b{nuraft::buffer::from_string(MurreEncodeMultiRaftProposalBatch({p}))};
        auto r = current()->append_entries(b);
        // The result code is read only after get() has returned. A null result has no code and is
        // counted as a refusal.
        if (r) r->get();
        if (!r || r->get_result_code() != nuraft::OK) {
            // fetch_add returns the value before the addition, so only the first refusal can print
            // its reason and a run with many of them doesn't flood stderr.
            if (core_refused.fetch_add(1) == 0 && r)
                std::fprintf(stderr, "core refusal: %s\n", nuraft::cmd_result_code_text(r->get_result_code()));
        }
    });
    // The ratio is core rate over adapter rate: 6000/s against 5000/s prints 1.20, meaning the
    // direct path handled 1.2 times as many.
    std::printf(
        "%s: 1 KiB SubmitAndWait x8 threads: %.0f/s p50_ms=%.3f p99_ms=%.3f refused=%llu | core append_entries "
        "%.0f/s p50_ms=%.3f p99_ms=%.3f refused=%llu | ratio(core/adapter throughput)=%.2f | load %s\n",
        label, rate, p50, p99, static_cast<unsigned long long>(refused.load()), core_rate, core_p50, core_p99,
        static_cast<unsigned long long>(core_refused.load()), core_rate / rate, LoadAverage().c_str());
    // Only the adapter's figures are returned; main passes them to Ratios to be set against the
    // floors.
    return {rate, p50, p99};
}

template <class F>
double NsPerOp(std::uint64_t n, F&& f) {
    // The clock is read twice for the whole loop, because a reading per call would add its own
    // cost to operations of a few nanoseconds. The result is a mean that includes loop overhead,
    // and n must be above zero.
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

void Reads() {
    MurreAdapterCluster c({});
    c.StartGroup("g1");
    const int leader = c.WaitForLeader("g1");
    auto* m = c.MemberAt(leader, "g1");
    c.Propose("g1", Kib("g1", 0));
    std::uint64_t served = 0;
    // One untimed call goes first, so any work done only on the first read stays out of the loop.
    m->adapter->TryServeLeaderLeaseRead(0);
    // The served count is printed beside the time, because a read that was not served by the lease
    // may take another path. The time describes lease reads only as far as the count is close to
    // 1000000.
    const double leader_ns = NsPerOp(1000000, [&] { served += m->adapter->TryServeLeaderLeaseRead(0).lease_served; });
    // A follower with a lease.
    const int f = leader == 1 ? 2 : 1;
    auto* fm = c.MemberAt(f, "g1");
    // The request goes to the leader's runtime and names the follower, while the check runs on the
    // follower itself. With 200 tries 10 ms apart this gives up after about two seconds, and a
    // lease that never arrived shows as a low served count.
    for (int i = 0; i < 200; ++i) {
        m->runtime->RequestFollowerReadLease("n" + std::to_string(f));
        if (fm->runtime->TryServeFollowerReadLeaseLockFree().lease_served) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::uint64_t fserved = 0;
    // A follower read has two halves: the first call yields a result, and the token made from it
    // is checked again. If the first is not served the second is skipped, so such rounds cost less
    // and add nothing to the count.
    const double follower_ns = NsPerOp(1000000, [&] {
        auto r = fm->runtime->TryServeFollowerReadLeaseLockFree();
        if (r.lease_served)
            fserved += fm->runtime->RevalidateFollowerReadLeaseLockFree(MurreMultiRaftGroupRuntime::TokenOf(r));
    });
    // This state is newly made and no lease has been issued from it, so the loop measures the
    // fence with nothing to wait for. The atomic load below runs the same number of times through
    // the same helper as a yardstick.
    MurreFollowerReadLeaseIssuerState idle;
    std::uint64_t passed = 0;
    const double fence_ns = NsPerOp(10000000, [&] { passed += idle.WaitForWriteFence(100, false); });
    std::atomic<std::uint64_t> word{0};
    std::uint64_t sink = 0;
    const double load_ns = NsPerOp(10000000, [&] { sink += word.load(std::memory_order_acquire); });
    std::printf(
        "leader lease read: %.1f ns (served %llu of 1000000) | follower validate+revalidate: %.1f ns (served "
        "%llu) | fence with no lease out: %.2f ns vs one atomic load %.2f ns | load %s\n",
        leader_ns, static_cast<unsigned long long>(served), follower_ns, static_cast<unsigned long long>(fserved),
        fence_ns, load_ns, LoadAverage().c_str());
    (void)passed;
    (void)sink;
}

void Failover(int runs) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        // Every run builds its own cluster, so a member stopped in one run can't affect the next.
        MurreAdapterCluster c({});
        c.StartGroup("g1");
        c.Propose("g1", Kib("g1", 0));
        const int leader = c.WaitForLeader("g1");
        // The clock starts before StopMember, so the time needed to stop the leader is part of the
        // failover time.
        const auto t0 = Clock::now();
        c.StopMember(leader, "g1");
        // A run whose proposal isn't accepted adds no sample, so the percentiles may rest on fewer
        // values than the printed number of runs. With 20 samples the 0.99 index is 19, the last
        // one, so p99 equals the maximum.
        if (c.Propose("g1", Kib("g1", 1)).code == MurreMultiRaftProposalCode::accepted)
            ms.push_back(Ms(Clock::now() - t0));
    }
    std::printf(
        "failover (leader stopped -> first commit by its successor), %d runs: p50_ms=%.1f p99_ms=%.1f max_ms=%.1f "
        "| load %s\n",
        runs, Pct(ms, 0.5), Pct(ms, 0.99), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()),
        LoadAverage().c_str());
}

// The group timer scheduler: how late a timer runs past its deadline, as a ratio of the delay
// asked (heartbeats at 50 ms, election timers at 200-400 ms rely on it).
void TimerLateness(int timers) {
    MurreMultiRaftTaskScheduler scheduler;
    std::vector<double> ratios;
    for (const int asked_ms : {20, 60}) {
        for (int i = 0; i < timers; ++i) {
            // The callback writes to this local by reference. The polling loop below leaves only
            // once the flag is set, so the variable is still alive when the timer fires.
            std::atomic<bool> ran{false};
            auto task = nuraft::cs_new<nuraft::timer_task>([&] { ran = true; }, nuraft::election_timer);
            // schedule takes a non-const reference to a pointer to the base class, so the derived
            // pointer first needs a named variable of that type.
            nuraft::ptr<nuraft::delayed_task> t = task;
            const auto t0 = Clock::now();
            scheduler.schedule(t, asked_ms);
            while (!ran.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
            // Lateness is relative to the delay asked: 5 ms late gives 1.25 on a 20 ms timer but
            // about 1.08 on a 60 ms one. The 100 microsecond polling sleep is included.
            ratios.push_back(Ms(Clock::now() - t0) / asked_ms);
        }
    }
    std::printf(
        "timer delay (20 and 60 ms timers, %d each) aim=\"within 30-80 ms of a 20-60 ms deadline\" "
        "baseline=asked_delay ratio_p50=%.2f ratio_p99=%.2f ratio_max=%.2f | load %s\n",
        timers, Pct(ratios, 0.5), Pct(ratios, 0.99), *std::max_element(ratios.begin(), ratios.end()),
        LoadAverage().c_str());
    scheduler.Stop();
}

int Threads() {
    int n = 0;
    // Linux keeps one directory per thread of the process here, so counting the entries counts the
    // live threads.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

void ManyGroups(int groups, int per_second, int seconds) {
    const int before = Threads();
    MurreAdapterCluster c({});
    std::vector<std::string> ids;
    for (int g = 0; g < groups; ++g) {
        ids.push_back("g" + std::to_string(g));
        c.StartGroup(ids.back());
    }
    for (auto& g : ids) c.WaitForLeader(g);
    // Read after every group has been waited for but before the proposer threads start, so the
    // difference from the first reading leaves the proposers out.
    const int after = Threads();
    std::mutex mutex;
    std::vector<double> lat;
    std::atomic<std::uint64_t> accepted{0};
    std::vector<std::thread> ts;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    // Eight proposer threads share the groups; each group gets `per_second` proposals a second.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            std::vector<double> mine;
            std::uint64_t i = 0;
            auto next = Clock::now();
            while (Clock::now() < until) {
                // Thread t serves groups t, t + 8, t + 16 and so on, so no group has two
                // proposers. With 64 groups thread 3 takes 3, 11, up to 59, eight in all.
                for (int g = t; g < groups; g += 8) {
                    const auto a = Clock::now();
                    // The thread number sits above bit 40 and the thread's own counter below it,
                    // so numbers from different threads can't meet until a counter reaches 2 to
                    // the power of 40.
                    if (c.Propose(ids[g], Kib(ids[g], (static_cast<std::uint64_t>(t) << 40) + i++)).code ==
                        MurreMultiRaftProposalCode::accepted)
                        ++accepted;
                    mine.push_back(Ms(Clock::now() - a));
                }
                // The next round is set from the planned time, not from now, so after a slow round
                // sleep_until returns at once and the thread catches up. At 100 per second a round
                // has 10 ms for its eight proposals in turn, so they must average 1.25 ms or less
                // to hold the target.
                next += std::chrono::microseconds(1000000 / per_second);
                std::this_thread::sleep_until(next);
            }
            std::lock_guard lock(mutex);
            lat.insert(lat.end(), mine.begin(), mine.end());
        });
    for (auto& t : ts) t.join();
    std::printf(
        "%d groups on 3 nodes, target %d proposals/s each: %.0f proposals/s in all, p50_ms=%.2f p99_ms=%.2f | "
        "threads: %d for all nodes (%.1f per node; a timer and a flushing thread per group member) | load %s\n",
        groups, per_second, static_cast<double>(accepted.load()) / seconds, Pct(lat, 0.5), Pct(lat, 0.99),
        after - before, static_cast<double>(after - before) / 3.0, LoadAverage().c_str());
}

}  // namespace

struct FloorFigures {
    Figures disk, engine, memory;
};

FloorFigures Floors(Engines& engines) {
    const auto disk = FsyncFloor(engines.dir + "/floor", 500);
    const auto engine = EngineFloor(engines.Factory()(0), 4000);
    const auto memory = EngineFloor(MurreMakeMemoryLogEngine(), 20000);
    // The store's own commit, with the window at its smallest.
    auto bare_engine = engines.Factory()(9);
    bare_engine->SetGroupCommitWindowMicros(1);
    const auto bare = EngineFloor(bare_engine, 4000);
    // Mean time per appender batch; the lower bound of 1 avoids dividing by zero when no batch was
    // counted.
    const double insert_us = static_cast<double>(bare_engine->AppenderTotalMicros()) /
                             static_cast<double>(std::max<std::uint64_t>(1, bare_engine->AppenderBatches()));
    // The 4000.0 must match the count passed to EngineFloor above. With 500 physical flushes, for
    // example, it gives 8.0 entries per flush.
    const double per_flush = 4000.0 / static_cast<double>(std::max<std::uint64_t>(1, bare_engine->PhysicalFlushes()));
    std::printf(
        "floors: 1 KiB write+fdatasync %.0f/s p50_ms=%.3f p99_ms=%.3f | log engine alone, temp folder, 8 threads "
        "append+flush: %.0f/s p50_ms=%.3f p99_ms=%.3f | same, 1 us window: %.0f/s p50_ms=%.3f (%.1f entries and "
        "%.0f us of row insert per physical flush) | same over memory blocks: %.0f/s p50_ms=%.3f | load %s\n",
        disk.rate, disk.p50, disk.p99, engine.rate, engine.p50, engine.p99, bare.rate, bare.p50, per_flush, insert_us,
        memory.rate, memory.p50, LoadAverage().c_str());
    // The figures for the smallest window are only printed; the ratios use the engine with its
    // window left as created.
    return {disk, engine, memory};
}

// How far the whole path is from what its disk and its log engine allow in the same run.
void Ratios(const char* label, const Figures& adapter, const Figures& floor, const Figures* disk) {
    // Latency and throughput are both adapter over floor, so they read in opposite directions: a
    // p50 of 2.4 ms against 0.8 ms prints 3.00, while 3000/s against 6000/s prints 0.50. A null
    // disk leaves out the fdatasync part.
    std::printf("%s: commit p50 %.2f x the log engine alone's", label, adapter.p50 / floor.p50);
    if (disk) std::printf(", %.1f x one fdatasync's", adapter.p50 / disk->p50);
    std::printf(" | throughput %.2f of the log engine alone's | load %s\n", adapter.rate / floor.rate,
                LoadAverage().c_str());
}

int main(int argc, char** argv) {
    // Line buffering makes each result appear as soon as its line is complete, even when the
    // output goes to a pipe or file. It has to be set before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // "proposals" runs only the proposal figures.
    const bool only_proposals = argc > 1 && std::string(argv[1]) == "proposals";
    std::printf("load average at start: %s\n", LoadAverage().c_str());
    {
        // The block keeps the folder alive while the cluster uses the factory, and removes it
        // before the later measurements begin.
        Engines engines("duckdb");
        // The floors are measured first because both Ratios calls divide by them, and in the same
        // run so that machine and load are comparable.
        const auto floors = Floors(engines);
        const auto disk = Proposals("log engine in a temp folder", engines.Factory(), 4000);
        Ratios("temp folder against its floors", disk, floors.engine, &floors.disk);
        const auto memory = Proposals("log engine over memory blocks", {}, 20000);
        Ratios("memory blocks against their floor", memory, floors.memory, nullptr);
    }
    // Stage attribution: the same with the engine's group-commit window at 50 us instead of 500 us.
    Proposals(
        "memory blocks, 50 us group-commit window",
        [](int) {
            // Each call makes a separate engine, so every node has its own, with the window set
            // before the cluster receives it.
            auto e = MurreMakeMemoryLogEngine();
            e->SetGroupCommitWindowMicros(50);
            return e;
        },
        20000);
    if (only_proposals) return 0;
    Reads();
    Failover(20);
    TimerLateness(50);
    // The target comes to 64 times 100, or 6400 proposals a second over all groups, held for three
    // seconds.
    ManyGroups(64, 100, 3);
    return 0;
}
