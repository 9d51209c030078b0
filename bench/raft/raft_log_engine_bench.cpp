// The shared Raft log engine: its durability floors on this disk, group commit under 1 to 64
// groups, raw append speed over a store that only stages, term reads of large entries and
// recovery of a large log. Figures are printed beside the floors measured in the same run.
//
//   raft_log_engine DIR [RECOVER_MIB]
//   RAFT_LOG_BENCH_FLUSH_ONLY=1 stops after the one-entry flush line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/common/fsync_floor.hpp"
#include "duckdb.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using duckdb::MurreMultiRaftGroupLogStore;

// Keeps the fraction, so 1500 ns comes out as 1.5.
double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// p is a fraction from 0 to 1, not a percentage. 1000 values at 0.5 give index 500, and p = 1 is
// held to the last value. An empty vector gives 0, and sorting works on a copy.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void PrintLoad(const char* when) {
    double load[3];
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// The field name has to include its colon, as in "VmRSS:", because everything after the prefix
// goes to stoull, which skips the blanks and stops at the unit. Where /proc is absent or the field
// is not found the result is 0.
std::uint64_t ProcStatusKib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

// Every entry has term 1, which also fixes the checksum of the read loops in main.
nuraft::ptr<nuraft::log_entry> Entry(std::size_t size, char fill = 'a') {
    return std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string(std::string(size, fill)));
}

// Microseconds, apart from syncs_per_s. main sets the engine's figures against these.
struct Floors {
    double fsync_p50, fsync_p99, syncs_per_s, commit_p50, commit_p99;
};

// Takes two floors one after the other: bare synced writes, then single-row commits through an
// encrypted DuckDB file. It runs before any engine is opened, so neither shares the disk with the
// engine's own writes.
Floors MeasureFloors(const std::filesystem::path& dir) {
    Floors f{};
    {
        auto lat = qm::bench::FsyncFloorMicros(dir / "fsync-floor.bin");
        double total = 0;
        for (double l : lat) total += l;
        f.fsync_p50 = Percentile(lat, 0.5);
        f.fsync_p99 = Percentile(lat, 0.99);
        // The 1000 must equal the number of samples in lat. A total of 2000000 us then gives 500
        // syncs per second, a mean rate rather than one taken from the median.
        f.syncs_per_s = 1000 / (total / 1e6);
    }
    {
        duckdb::DBConfig config;
        config.options.autoload_known_extensions = false;
        config.options.maximum_threads = 1;  // as the store runs it
        // The database itself lives in memory; only the file attached as f reaches the disk.
        duckdb::DuckDB db(nullptr, &config);
        duckdb::InstallOpenSSLEncryptionUtil(*db.instance);
        duckdb::Connection con(db);
        const auto path = (dir / "commit-floor.duckdb").string();
        // A failed statement returns quickly and would pass for a very fast commit, so any error
        // ends the program with status 1.
        auto check = [](std::unique_ptr<duckdb::MaterializedQueryResult> r) {
            if (r->HasError()) {
                std::fprintf(stderr, "commit floor: %s\n", r->GetError().c_str());
                std::exit(1);
            }
        };
        check(con.Query("ATTACH '" + path + "' AS f (ENCRYPTION_KEY 'bench-key', ENCRYPTION_CIPHER 'GCM')"));
        check(con.Query("CREATE TABLE f.t(i INTEGER, v VARCHAR)"));
        std::vector<double> lat;
        // No transaction is open, so each INSERT commits by itself and each sample holds one
        // commit, along with parsing and planning the statement.
        for (int i = 0; i < 1000; ++i) {
            const auto t = Clock::now();
            check(con.Query("INSERT INTO f.t VALUES (" + std::to_string(i) + ", 'row')"));
            lat.push_back(Micros(Clock::now() - t));
        }
        check(con.Query("DETACH f"));
        f.commit_p50 = Percentile(lat, 0.5);
        f.commit_p99 = Percentile(lat, 0.99);
    }
    return f;
}

// Rates are per second and times are microseconds. RunGroups fills this by position, and as all
// fields are doubles, a changed order would still compile and mislabel the figures.
struct GroupRun {
    double flushes_per_s, groups_per_flush, entries_per_s, p99_flush_us, appender_batch_us;
    // Reads of a group that commits nothing, taken meanwhile: what a Raft server waits for.
    double idle_read_p99_us, idle_read_max_us;
};

// Runs one thread per group for the given time, each appending 16 entries and then waiting for
// them to be flushed, while one more thread times reads of a group that nobody writes. The engine
// keeps running totals, so the results are differences from the values read before the load
// starts.
GroupRun RunGroups(duckdb::FileSystem& fs, const std::filesystem::path& dir, int groups, double seconds) {
    auto engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(fs, dir.string(), "bench-key");
    std::vector<std::unique_ptr<MurreMultiRaftGroupLogStore>> logs;
    for (int g = 0; g < groups; ++g)
        logs.push_back(std::make_unique<MurreMultiRaftGroupLogStore>("g" + std::to_string(g), engine));
    const auto flushes0 = engine->PhysicalFlushes();
    const auto batches0 = engine->GroupCommitBatches();
    const auto appender_batches0 = engine->AppenderBatches();
    const auto appender_micros0 = engine->AppenderTotalMicros();
    const auto groups0 = engine->GroupCommitGroups();
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> entries{0};
    // One vector per thread, so samples need no lock. The outer vector gets its full size here
    // because growing it later would move the inner ones under running threads.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(groups));
    std::vector<std::thread> threads;
    std::vector<double> idle_reads;
    // Registered and given its one entry before the reader starts, as the reader asks for the term
    // at index 1 straight away.
    engine->RegisterGroup("idle");
    engine->Append("idle", Entry(256));
    threads.emplace_back([&] {
        while (!stop.load()) {
            // Both reads together make one sample, so the idle figures are for the pair.
            const auto t = Clock::now();
            (void)engine->TermAt("idle", 1);
            (void)engine->NextSlot("idle");
            idle_reads.push_back(Micros(Clock::now() - t));
            // The pause keeps the reader from becoming a load of its own: at most about 5000
            // samples a second.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto start = Clock::now();
    for (int g = 0; g < groups; ++g) {
        // g is copied because the loop variable changes while the threads run; everything else is
        // captured by reference and outlives them thanks to the joins.
        threads.emplace_back([&, g] {
            // The same entry is appended over and over, so building payloads costs nothing inside
            // the loop.
            auto entry = Entry(256);
            while (!stop.load()) {
                // Outside the timed part: a flush sample covers end_of_append_batch alone, not the
                // 16 appends before it.
                for (int i = 0; i < 16; ++i) logs[g]->append(entry);
                const auto t = Clock::now();
                logs[g]->end_of_append_batch(0, 16);
                lat[g].push_back(Micros(Clock::now() - t));
                entries.fetch_add(16);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // A thread notices stop only after finishing its batch, so the elapsed time is read after the
    // joins and covers those last flushes. The joins also make lat and idle_reads ready to be read
    // here.
    for (auto& t : threads) t.join();
    const auto elapsed = Micros(Clock::now() - start) / 1e6;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    // Can be zero in a very short run, hence the test before dividing by it below; the appender
    // average guards itself with a minimum of 1.
    const auto batches = engine->GroupCommitBatches() - batches0;
    return {static_cast<double>(engine->PhysicalFlushes() - flushes0) / elapsed,
            batches ? static_cast<double>(engine->GroupCommitGroups() - groups0) / static_cast<double>(batches) : 0,
            static_cast<double>(entries.load()) / elapsed,
            Percentile(all, 0.99),
            static_cast<double>(engine->AppenderTotalMicros() - appender_micros0) /
                static_cast<double>(std::max<std::uint64_t>(1, engine->AppenderBatches() - appender_batches0)),
            Percentile(idle_reads, 0.99),
            idle_reads.empty() ? 0 : *std::max_element(idle_reads.begin(), idle_reads.end())};
}

// CPU time of the calling thread only, so two readings can be subtracted only when the same thread
// took both.
double ThreadCpuMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A lone group flushing one small entry at a time with the window at its floor: the durable
// append a replicated write waits for. Microseconds per Flush call, wall and on-CPU (the
// flush runs on the calling thread, so the second is what it costs beyond waiting for the disk).
std::pair<std::vector<double>, std::vector<double>> OneEntryFlushes(duckdb::FileSystem& fs,
                                                                    const std::filesystem::path& dir, int flushes) {
    auto engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(fs, dir.string(), "bench-key");
    // With nobody else to share a flush, a longer window would only add waiting to every sample.
    engine->SetGroupCommitWindowMicros(1);
    engine->RegisterGroup("g");
    auto entry = Entry(256);
    std::vector<double> lat, cpu;
    for (int i = 0; i < flushes; ++i) {
        // Appending comes before both clocks start, so only the flush is measured.
        engine->Append("g", entry);
        const auto t = Clock::now();
        // The CPU clock is started after the wall clock and read before it, so the CPU span lies
        // within the wall span.
        const auto c = ThreadCpuMicros();
        // The first member of the result tells whether the flush succeeded. A failed one ends the
        // run rather than entering the samples.
        if (!engine->Flush("g").first) {
            std::fprintf(stderr, "one-entry flush failed\n");
            std::exit(1);
        }
        cpu.push_back(ThreadCpuMicros() - c);
        lat.push_back(Micros(Clock::now() - t));
    }
    return {lat, cpu};
}

// Stages nothing anywhere: what is left is the engine's own cost.
class StageOnlyStore : public duckdb::multiraft::SharedBlockStore {
   public:
    // The record is dropped here, so the TermAt and EntryAt loops in main must be answered from
    // what the engine holds in memory.
    void StageRecord(const std::string&, std::uint64_t, const duckdb::multiraft::LogRecord&) override {}
    void StageTruncateFrom(const std::string&, std::uint64_t) override {}
    void StageCompaction(const std::string&, std::uint64_t) override {}
    void DropStagedGroup(const std::string&) override {}
    void PhysicalFlush(const std::vector<std::string>&) override {}
    // With nothing to replay, an engine over this store starts without any earlier log.
    std::vector<duckdb::multiraft::ReplayRecord> ReplayRecords() override { return {}; }
    std::vector<duckdb::multiraft::ReplayRecord> ReplayGroupRecords(const std::string&) override { return {}; }
    std::vector<duckdb::multiraft::CompactionRow> ReplayCompactions() override { return {}; }
    void PersistQuarantine(const duckdb::multiraft::GroupQuarantineRecord&) override {}
    void ClearQuarantine(const std::string&) override {}
    std::vector<duckdb::multiraft::GroupQuarantineRecord> ReplayQuarantines() override { return {}; }
    std::string StoreName() const override { return "stage-only"; }
    bool Encrypted() const override { return false; }
    std::string EncryptionKeyId() const override { return {}; }
    // The counters stay at zero, so an engine over this store has no appender or flush figures to
    // give; RunGroups takes its own from the DuckDB engine.
    std::uint64_t AppenderBatches() override { return 0; }
    std::uint64_t AppenderEntries() override { return 0; }
    std::uint64_t AppenderTotalMicros() override { return 0; }
    std::uint64_t AppenderMaxBatchMicros() override { return 0; }
    std::uint64_t PhysicalFlushes() override { return 0; }
};

// Total rate over all threads, each appending to its own group, so what slows eight threads
// compared with one is what the groups share. Nothing is flushed.
double AppendsPerSecond(int threads_count, std::uint64_t per_thread) {
    auto engine = duckdb::MurreCreateCoreMultiRaftLogEngine(std::make_shared<StageOnlyStore>());
    for (int g = 0; g < threads_count; ++g) engine->RegisterGroup("g" + std::to_string(g));
    // ready and go form a starting gate: the threads report in after building their entry and then
    // spin, which keeps thread creation out of the measured time.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int g = 0; g < threads_count; ++g) {
        threads.emplace_back([&, g] {
            const auto id = "g" + std::to_string(g);
            auto entry = Entry(64);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (std::uint64_t i = 0; i < per_thread; ++i) engine->Append(id, entry);
        });
    }
    while (ready.load() < threads_count) std::this_thread::yield();
    // Read before go is set, so no append can happen ahead of the clock.
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    // Eight threads with 250000 appends each make 2000000; done in 0.5 s that is 4000000 per
    // second.
    return static_cast<double>(per_thread) * threads_count / (Micros(Clock::now() - start) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: raft_log_engine DIR [RECOVER_MIB]\n");
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::absolute(argv[1]);
    // 0 skips the recovery part, and so does text that is not a number, because strtoull returns 0
    // for it.
    const std::uint64_t recover_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::filesystem::create_directories(dir);
    auto fs = duckdb::FileSystem::CreateLocal();
    PrintLoad("at start");

    // Measured first, as the flush and group figures below are divided by these floors or by aims
    // built from them.
    const auto floors = MeasureFloors(dir);
    std::printf("fsync floor (4 KiB write + fdatasync): p50 %.0f us, p99 %.0f us, %.0f syncs/s\n", floors.fsync_p50,
                floors.fsync_p99, floors.syncs_per_s);
    std::printf("commit floor (one-row INSERT, encrypted attach): p50 %.0f us, p99 %.0f us\n", floors.commit_p50,
                floors.commit_p99);

    {
        const auto [lat, cpu] = OneEntryFlushes(*fs, dir / "one-entry", 2000);
        const auto p50 = Percentile(lat, 0.5);
        std::printf(
            "one-entry flush, window 1 us: p50 %.0f us = %.2f x fsync floor p50, p99 %.0f us; on CPU p50 %.0f us\n",
            p50, p50 / floors.fsync_p50, Percentile(lat, 0.99), Percentile(cpu, 0.5));
        PrintLoad("after the one-entry flushes");
        // Only the presence of the variable is tested, so setting it to 0 stops the run here as
        // well.
        if (std::getenv("RAFT_LOG_BENCH_FLUSH_ONLY")) return 0;
    }

    // Microseconds, used only to work out the aims below. RunGroups does not set a window, so this
    // number has to agree with the one the engine uses by itself.
    const double window = 500;
    double one_group_entries = 0;
    // Length of each run, not of all four together: the default of 5 makes about 20 s.
    const double seconds =
        std::getenv("RAFT_LOG_BENCH_SECONDS") ? std::atof(std::getenv("RAFT_LOG_BENCH_SECONDS")) : 5.0;
    // 1 has to come before 16, because the 16-group line divides by the entries per second saved
    // from the one-group run.
    for (int groups : {1, 4, 16, 64}) {
        // A directory for each group count, so no run opens the log of the one before it.
        auto run = RunGroups(*fs, dir / ("groups-" + std::to_string(groups)), groups, seconds);
        std::printf(
            "%2d groups: %.0f flushes/s, %.1f groups/flush, %.0f entries/s, p99 flush %.0f us, appender batch %.0f "
            "us\n",
            groups, run.flushes_per_s, run.groups_per_flush, run.entries_per_s, run.p99_flush_us,
            run.appender_batch_us);
        std::printf("   reads of an idle group meanwhile: p99 %.0f us, max %.0f us\n", run.idle_read_p99_us,
                    run.idle_read_max_us);
        if (groups == 1) {
            one_group_entries = run.entries_per_s;
            // A commit floor p50 of 1000 us gives 0.6 * 1000000 / 1500 = 400 flushes per second as
            // the aim.
            const auto aim = 0.6 * 1e6 / (window + floors.commit_p50);
            std::printf("   one group: %.0f flushes/s = %.2f x the aim 0.6 / (window + commit floor p50) = %.0f/s\n",
                        run.flushes_per_s, run.flushes_per_s / aim, aim);
        }
        // With a commit floor p99 of 2000 us the limit is 500 + 6000 = 6500 us, and a printed
        // ratio below 1 is within it.
        const auto p99_aim = window + 3 * floors.commit_p99;
        std::printf("   p99 flush / (window + 3 x commit floor p99 = %.0f us) = %.2f\n", p99_aim,
                    run.p99_flush_us / p99_aim);
        if (groups == 16)
            std::printf("   16 groups: %.2f x the one-group entries/s (aim >= 8)\n",
                        run.entries_per_s / one_group_entries);
    }

    const auto one = AppendsPerSecond(1, 1000000);
    const auto eight = AppendsPerSecond(8, 250000);
    std::printf("appends over a stage-only store: 1 group %.2f M/s (aim >= 1), 8 groups %.2f M/s = %.2f x (aim >= 3)\n",
                one / 1e6, eight / 1e6, eight / one);

    {
        auto engine = duckdb::MurreCreateCoreMultiRaftLogEngine(std::make_shared<StageOnlyStore>());
        engine->RegisterGroup("g");
        // Fills indexes 1 to 16, the range that 1 + i % 16 cycles through in both loops below.
        for (int i = 0; i < 16; ++i) engine->Append("g", Entry(1 << 20));
        const int reads = 1000000;
        // Both loops add to this and it is printed at the end, so the compiler cannot drop the
        // reads. All terms are 1, so it comes to 1001000.
        std::uint64_t sum = 0;
        auto t = Clock::now();
        for (int i = 0; i < reads; ++i) sum += engine->TermAt("g", 1 + static_cast<std::uint64_t>(i % 16));
        const auto term_ns = Micros(Clock::now() - t) * 1000 / reads;
        t = Clock::now();
        // A thousandth of the term reads, because each call here copies a 1 MiB entry.
        for (int i = 0; i < 1000; ++i) sum += engine->EntryAt("g", 1 + static_cast<std::uint64_t>(i % 16))->get_term();
        // The first 1000 turns microseconds into nanoseconds, the second is the number of reads.
        const auto entry_ns = Micros(Clock::now() - t) * 1000 / 1000;
        std::printf("term_at of 1 MiB entries: %.0f ns (aim <= 1000); entry_at copies: %.0f ns (checksum %llu)\n",
                    term_ns, entry_ns, static_cast<unsigned long long>(sum));
    }

    if (recover_mib > 0) {
        const auto rdir = dir / "recover";
        const std::uint64_t total = recover_mib << 20;
        const std::uint64_t per_entry = 4096;
        // 1024 MiB gives 16384 entries for each of the 16 groups. The division rounds down, which
        // is why held_mib below is worked out from the entries and not from the argument.
        const std::uint64_t per_group = total / per_entry / 16;
        {
            // Lives only in this block, so the directory is closed before the second engine opens
            // it for recovery.
            auto engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(*fs, rdir.string(), "bench-key");
            engine->SetGroupCommitWindowMicros(1);
            auto entry = Entry(per_entry);
            for (int g = 0; g < 16; ++g) {
                const auto id = "g" + std::to_string(g);
                engine->RegisterGroup(id);
                for (std::uint64_t i = 0; i < per_group; ++i) {
                    engine->Append(id, entry);
                    // Flushes after entries 4096, 8192 and so on, so at most 16 MiB of payload
                    // waits at a time. The flush after the loop picks up any remainder.
                    if (i % 4096 == 4095) engine->Flush(id);
                }
                engine->Flush(id);
            }
        }
        // Read after the writing engine is gone, so the baseline leaves out whatever memory it has
        // given back.
        const auto rss_before = ProcStatusKib("VmRSS:");
        auto engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(*fs, rdir.string(), "bench-key");
        for (int g = 0; g < 16; ++g) engine->RegisterGroup("g" + std::to_string(g));
        // Opening the engine and registering the groups come before the clock; only Recover itself
        // is timed.
        const auto t = Clock::now();
        const bool ok = engine->Recover();
        const auto secs = Micros(Clock::now() - t) / 1e6;
        // VmHWM is the highest resident size since the process began, so earlier parts of this
        // run, filling the log included, can set it too.
        const auto peak = ProcStatusKib("VmHWM:");
        const double held_mib = static_cast<double>(per_group * 16 * per_entry) / (1 << 20);
        std::printf(
            "recover %s of %.0f MiB (16 groups, 4 KiB entries): %.2f s = %.2f s/GiB (aim <= 5); "
            "peak RSS %.0f MiB above the %.0f MiB held log\n",
            ok ? "ok" : "FAILED", held_mib, secs, secs / (held_mib / 1024),
            (static_cast<double>(peak) - static_cast<double>(rss_before)) / 1024 - held_mib, held_mib);
    }
    PrintLoad("at end");
    return 0;
}
