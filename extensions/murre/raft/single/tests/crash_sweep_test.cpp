// A workload on the segmented store and the state files, stopped at every write, sync,
// truncate, move and remove, with and without a torn last write. Every reopening must hold what
// was reported durable, no suffix that a finished rewrite removed, the start index, and the last
// saved state and configuration. Skipping directory syncs must be caught.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"

namespace murre_test {
namespace {

using duckdb::MurreDurableSegmentedLogStore;

using Log = std::map<std::uint64_t, std::string>;  // index -> payload

// What the workload has been told, kept as it goes.
struct Model {
    std::uint64_t start = 1;
    Log held;                   // the store's log right now (completed operations)
    Log durable;                // what the last durability point covered
    std::optional<Log> before;  // the log before an operation that did not finish
    // Set while a compaction runs; a reopened log may then show either the old or the new start
    // index.
    std::optional<std::uint64_t> pending_start;
    std::optional<std::uint64_t> cut_from;  // an unfinished rewrite gives up what lies from here on
    std::string state, config;
    std::optional<std::string> pending_state, pending_config;
};

// Runs a fixed series of operations and may be stopped by an exception at any file system step.
// The model is therefore changed around each call in such an order that, wherever the stop falls,
// it describes every outcome `Check` should accept.
void Workload(duckdb::FileSystem& fs, const std::string& dir, Model& m) {
    const auto log_dir = dir + "/log";
    MurreDurableSegmentedLogStore log(fs, log_dir, 360);
    int serial = 0;
    // The running number makes each payload unique, so `Check` can tell an old entry from its
    // replacement at the same index.
    auto payload = [&](std::size_t size) {
        auto text = "p" + std::to_string(++serial) + "-";
        text.resize(size, static_cast<char>('a' + serial % 26));
        return text;
    };
    auto append = [&](std::size_t size) {
        auto text = payload(size);
        auto e = Entry(text);
        const auto index = log.append(e);
        // Noted only after the append returns; an entry that shows up from an unfinished append
        // would count as foreign.
        m.held[index] = text;
    };
    auto durable_now = [&] { m.durable = m.held; };
    auto flush = [&] {
        log.flush();
        durable_now();
    };
    // Keeps a copy of the old log while `op` runs. The operations change `held` before calling the
    // store, so after a stop both the old and the new suffix are accepted.
    auto rewrite = [&](std::uint64_t index, auto&& op) {
        m.before = m.held;
        m.cut_from = index;
        op();
        m.before.reset();
        m.cut_from.reset();
        durable_now();
    };
    auto write_at = [&](std::uint64_t index, std::size_t size) {
        rewrite(index, [&] {
            auto text = payload(size);
            auto e = Entry(text);
            m.held.erase(m.held.lower_bound(index), m.held.end());
            m.held[index] = text;
            log.write_at(index, e);
        });
    };
    auto apply_pack = [&](std::uint64_t index, int count) {
        rewrite(index, [&] {
            std::vector<nuraft::ptr<nuraft::log_entry>> entries;
            m.held.erase(m.held.lower_bound(index), m.held.end());
            for (int i = 0; i < count; i++) {
                // Three entries have 40, 130 and 220 bytes, 390 in all, so a pack of three cannot
                // fit in one 360-byte segment.
                auto text = payload(40 + 90 * i);
                m.held[index + i] = text;
                entries.push_back(Entry(text));
            }
            auto pack = duckdb::MurreEncodeDurableRaftLogPack(index, entries);
            log.apply_pack(index, *pack);
        });
    };
    auto compact = [&](std::uint64_t last) {
        m.before = m.held;
        m.pending_start = last + 1;
        log.compact(last);
        m.start = last + 1;
        // Entries leave the model only after the compaction returns, since a stop before that may
        // leave them in the log.
        m.held.erase(m.held.begin(), m.held.lower_bound(m.start));
        m.before.reset();
        m.pending_start.reset();
        durable_now();
    };
    auto save = [&](const char* file, std::string& value, std::optional<std::string>& pending) {
        // Set before the write, because a stop may fall on either side of the moment the new
        // record takes effect.
        pending = payload(20);
        duckdb::MurreWriteChecksummedDurableRecord(fs, dir + "/" + file, *pending);
        value = *pending;
        pending.reset();
    };

    save("raft-state.bin", m.state, m.pending_state);
    save("raft-config.bin", m.config, m.pending_config);
    for (int i = 0; i < 4; i++) append(60 + 70 * i);  // rolls at 360 bytes
    flush();
    append(200);
    append(30);
    // Entries 4 to 6 give way to a single new 4, and the append that follows becomes 5.
    write_at(4, 150);  // replaces an unflushed suffix
    append(90);
    flush();
    save("raft-state.bin", m.state, m.pending_state);
    compact(2);
    append(250);
    // The start is 3 by now and the log ends at 6; entries 5 and 6 are replaced and 7 is added.
    apply_pack(5, 3);
    append(10);                    // never flushed
    // The next slot is 9, so this compacts through 11: the log is empty, and the next append gets
    // index 12.
    compact(log.next_slot() + 2);  // past the end
    append(120);
    append(220);
    flush();
    // The index equals the start, so every segment is removed and the cut ends with no file to
    // continue.
    write_at(m.start, 70);  // the whole log
    save("raft-config.bin", m.config, m.pending_config);
    append(40);
    flush();
}

// Reopens the directory through the real file system and compares it with the model. Returns an
// empty string when all holds, otherwise the first difference found.
std::string Check(const std::string& dir, const Model& m) {
    auto fs = LocalFs();
    std::string state, config;
    auto state_ok = [&](const char* file, const std::string& done, const std::optional<std::string>& pending) {
        std::string value;
        duckdb::MurreReadChecksummedDurableRecord(*fs, dir + "/" + file, value);
        return value == done || (pending && value == *pending);
    };
    std::unique_ptr<MurreDurableSegmentedLogStore> log;
    const auto error = ErrorOf([&] { log = std::make_unique<MurreDurableSegmentedLogStore>(*fs, dir + "/log", 360); });
    if (!error.empty()) return "reopen failed: " + error;
    const auto start = log->start_index();
    if (start != m.start && !(m.pending_start && start == *m.pending_start))
        return "start index " + std::to_string(start);
    for (const auto& [index, text] : m.durable) {
        // Entries below the reopened start were compacted, and those at or above an unfinished
        // rewrite may be gone; neither counts as lost.
        if (index < start || (m.cut_from && index >= *m.cut_from)) continue;
        if (Text(log->entry_at(index)) != text) return "durable entry " + std::to_string(index) + " lost";
    }
    // The reverse check: whatever the log holds must come from the current model or from the one
    // before an unfinished operation. This catches a removed suffix that comes back.
    for (auto index = start; index < log->next_slot(); index++) {
        const auto text = Text(log->entry_at(index));
        auto held = m.held.find(index);
        const bool now = held != m.held.end() && held->second == text;
        bool before = false;
        if (m.before) {
            auto it = m.before->find(index);
            before = it != m.before->end() && it->second == text;
        }
        if (!now && !before) return "entry " + std::to_string(index) + " is a removed or foreign one";
    }
    if (!state_ok("raft-state.bin", m.state, m.pending_state)) return "state lost";
    if (!state_ok("raft-config.bin", m.config, m.pending_config)) return "configuration lost";
    return {};
}

struct SweepResult {
    std::uint64_t points = 0;
    std::uint64_t violations = 0;
    std::string first;
    std::uint64_t log_violations = 0;  // of the log itself, not the state files
};

// Counts the steps of one undisturbed run, then repeats the workload in a fresh directory for each
// step and each kind of tear, and checks what is left.
SweepResult Sweep(bool skip_directory_syncs) {
    std::uint64_t steps = 0;
    {
        TempDir tmp{"raft-sweep"};
        FaultFileSystem fs({0, Tear::none, skip_directory_syncs});
        Model m;
        Workload(fs, tmp.path().string(), m);
        steps = fs.Steps();
    }
    SweepResult result;
    for (std::uint64_t k = 1; k <= steps; k++) {
        for (Tear tear : {Tear::none, Tear::prefix, Tear::zeros, Tear::garbage}) {
            TempDir tmp{"raft-sweep"};
            const auto dir = tmp.path().string();
            Model m;
            {
                FaultFileSystem fs({k, tear, skip_directory_syncs});
                try {
                    Workload(fs, dir, m);
                } catch (const std::exception&) {
                }
                // By now the exception has unwound the workload's store and released its directory
                // lock, so `Check` can open the same log.
                fs.MaterializeCrash();
            }
            result.points++;
            // A reopening that cuts a tail prints a line, which would otherwise fill the output of
            // the sweep.
            testing::internal::CaptureStderr();
            auto verdict = Check(dir, m);
            testing::internal::GetCapturedStderr();
            // Garbage where a record was is damage the store must refuse, never cut.
            if (tear == Tear::garbage && verdict.find("reopen failed: durable Raft log record") == 0) verdict.clear();
            if (!verdict.empty()) {
                result.violations++;
                // Failures are told apart by the verdict text, so rewording the messages in
                // `Check` changes this count.
                if (verdict.find("state") == std::string::npos && verdict.find("configuration") == std::string::npos)
                    result.log_violations++;
                if (result.first.empty())
                    result.first = "step " + std::to_string(k) + " tear " + std::to_string(int(tear)) + ": " + verdict;
            }
        }
    }
    return result;
}

TEST(CrashSweep, EveryStepHoldsWhatWasReported) {
    const auto result = Sweep(false);
    std::printf("crash sweep: %llu points, %llu violations\n", static_cast<unsigned long long>(result.points),
                static_cast<unsigned long long>(result.violations));
    // Each step gives four points, so this needs at least 51 steps and keeps the test from passing
    // on a workload that hardly ran.
    EXPECT_GT(result.points, 200u);
    EXPECT_EQ(result.violations, 0u) << result.first;
}

TEST(CrashSweep, SkippedDirectorySyncsAreCaught) {
    const auto result = Sweep(true);
    std::printf("crash sweep without directory syncs: %llu points, %llu violations, %llu of the log (%s)\n",
                static_cast<unsigned long long>(result.points), static_cast<unsigned long long>(result.violations),
                static_cast<unsigned long long>(result.log_violations), result.first.c_str());
    // Counts violations of the log alone, so that a lost state file cannot satisfy the test by
    // itself.
    EXPECT_GT(result.log_violations, 0u);
}

}  // namespace
}  // namespace murre_test
