// The log store probes against stores that break one contract each, against a file system
// that stops at its k-th step, and on leftovers of earlier runs.
#include <gtest/gtest.h>

#include <map>

#include "common/testing/files.hpp"
#include "extensions/murre/probes/raft/duckdb_log_probe.hpp"
#include "extensions/murre/probes/raft/durable_log_probe.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"

namespace raft_probe_test {
namespace {

using duckdb::FileSystem;
using duckdb::MurreProbeLogOpener;

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// compare would throw out_of_range. For "/t/d_tail" and "_tail" the comparison starts at 9 - 5 = 4
// and matches. An empty suffix matches every text.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Per directory: how many times it was opened so far (1 on the first open).
struct OpenCounts {
    // Keyed by the full directory path, so a sibling such as "d_tail" has its own count. A path
    // not seen before starts at 0 through operator[], which is why the first Next returns 1.
    std::map<std::string, int> opens;
    int Next(const std::string& dir) { return ++opens[dir]; }
};

using Plant =
    std::function<std::unique_ptr<nuraft::log_store>(FileSystem&, const std::string&, std::uint64_t, OpenCounts&)>;

// Wraps the store that the real opener builds, with no hook set, so each planted fault departs
// from sound behaviour only in the hooks its row adds. The caller's segment limit is passed on
// unchanged.
std::unique_ptr<LogDecorator> Real(FileSystem& fs, const std::string& dir, std::uint64_t limit) {
    return std::make_unique<LogDecorator>(duckdb::MurreDurableSegmentedLogOpener()(fs, dir, limit));
}

// Each row runs the probe once with a planted store and expects the exact text of one broken
// contract, then runs the unmodified probe on the same directory, which must cope with whatever
// the failed run left there.
TEST(raft_durable_log_probe, PlantedFaultsFailWithTheirContractAndARerunPasses) {
    struct Row {
        const char* name;
        // Called for every store the probe opens, reopenings and sibling directories included. A
        // fault meant for one open or one directory has to select it by the count or by the path.
        Plant plant;
        const char* expected;
    };
    const Row rows[] = {
        {"durable before flush",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             // The hook keeps a plain pointer because d itself is moved out to the caller. The
             // decorator owns the hook, so the pointer stays valid for as long as the hook can
             // run.
             auto* raw = d.get();
             // The last appended index is reported as durable whether or not it was flushed. With
             // next_slot at 4 this answers 3 straight after the append.
             d->on_last_durable = [raw] { return raw->inner().next_slot() - 1; };
             return d;
         },
         "durable Raft log store advanced durability before flush"},
        {"lost entry on reload",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts& counts) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             // The first open of a directory stays sound so that the probe can write its entries;
             // only the reopened store loses entry 2. Counting per directory keeps opens of the
             // siblings from shifting the number.
             if (counts.Next(dir) == 2) {
                 d->on_entry_at = [raw](std::uint64_t i) { return i == 2 ? nullptr : raw->inner().entry_at(i); };
             }
             return d;
         },
         "durable Raft log store probe reloaded wrong payload"},
        {"write_at keeps the suffix",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             // Both hooks need the same flag and outlive this lambda, so it is held by a
             // shared_ptr that each of them copies.
             auto wrote = std::make_shared<bool>(false);
             d->on_write_at = [raw, wrote](std::uint64_t i, nuraft::ptr<nuraft::log_entry>& e) {
                 // The flag is set after the inner call, so a write_at that throws does not switch
                 // the stale answer on.
                 raw->inner().write_at(i, e);
                 *wrote = true;
             };
             // Until the first successful write_at, entry 5 is read from the real store.
             // Afterwards it comes back as a term 1 entry, as if the overwritten suffix had
             // survived, while next_slot still reports what the inner store holds.
             d->on_entry_at = [raw, wrote](std::uint64_t i) {
                 return *wrote && i == 5 ? duckdb::MurreMakeRaftLogEntry(1, "stale") : raw->inner().entry_at(i);
             };
             return d;
         },
         "durable Raft log store probe write_at preserved conflicting suffix"},
        {"gap accepted",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             d->on_write_at = [raw](std::uint64_t i, nuraft::ptr<nuraft::log_entry>& e) {
                 // A write beyond next_slot is dropped without an exception, which to the caller
                 // looks like acceptance. With next_slot at 4, index 4 still goes through and
                 // index 5 vanishes.
                 if (i <= raw->inner().next_slot()) raw->inner().write_at(i, e);
             };
             return d;
         },
         "durable Raft log store probe accepted non-contiguous write_at"},
        {"gap refused for another reason",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             d->on_write_at = [raw](std::uint64_t i, nuraft::ptr<nuraft::log_entry>& e) {
                 // The store does refuse the gap, yet the row expects the same text as the row
                 // before: a DuckDB exception whose message does not speak of contiguity must not
                 // count as the right refusal.
                 if (i > raw->inner().next_slot()) throw duckdb::IOException("index out of range");
                 raw->inner().write_at(i, e);
             };
             return d;
         },
         "durable Raft log store probe accepted non-contiguous write_at"},
        {"gap refused outside the DuckDB family passes through",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             d->on_write_at = [raw](std::uint64_t i, nuraft::ptr<nuraft::log_entry>& e) {
                 // This text does contain "non-contiguous", but the exception is not a DuckDB one.
                 // The row expects it to arrive unaltered, not turned into the probe's own
                 // message.
                 if (i > raw->inner().next_slot()) throw std::runtime_error("plain non-contiguous");
                 raw->inner().write_at(i, e);
             };
             return d;
         },
         "plain non-contiguous"},
        {"wrong packed range",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             // Asking for one entry less yields a well-formed pack that is too short: a request
             // for 3 entries packs 2, so the fault shows only after the pack is installed.
             d->on_pack = [raw](std::uint64_t i, std::int32_t n) { return raw->inner().pack(i, n - 1); };
             return d;
         },
         "durable Raft log store probe apply_pack did not install packed suffix"},
        {"gap pack accepted",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             d->on_apply_pack = [raw](std::uint64_t i, nuraft::buffer& p) {
                 // The boundary is the same as for write_at: a pack that starts at next_slot or
                 // below is applied, and one that starts beyond it is swallowed without an error.
                 if (i <= raw->inner().next_slot()) raw->inner().apply_pack(i, p);
             };
             return d;
         },
         "durable Raft log store probe accepted non-contiguous apply_pack"},
        {"wrong compacted range",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             // Compaction up to 2 reports success without touching the store, so its start index
             // does not move. Every other index is compacted for real.
             d->on_compact = [raw](std::uint64_t i) { return i == 2 ? true : raw->inner().compact(i); };
             return d;
         },
         "durable Raft log store probe compact produced wrong range"},
        {"torn tail kept",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts& counts) {
             auto d = Real(fs, dir, limit);
             auto* raw = d.get();
             // The suffix is tested first, so only opens of the tail directory are counted. Its
             // second open reports one slot too many, as if the torn record were still part of the
             // log.
             if (EndsWith(dir, "_tail") && counts.Next(dir) == 2) {
                 d->on_next_slot = [raw] { return raw->inner().next_slot() + 1; };
             }
             return d;
         },
         "durable Raft log tail probe did not recover valid prefix"},
        {"flipped bit loaded",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit,
            OpenCounts&) -> std::unique_ptr<nuraft::log_store> {
             try {
                 return Real(fs, dir, limit);
             } catch (const std::exception&) {
                 // Only the corruption directory may hide a failed open. Anywhere else the
                 // exception goes on to the probe, so an unrelated failure is not mistaken for
                 // this fault.
                 if (!EndsWith(dir, "_corrupt")) throw;
                 // Opens as if the damaged record were not there.
                 std::filesystem::remove(std::filesystem::path(dir) / duckdb::MurreDurableRaftLogSegmentName(1));
                 return Real(fs, dir, limit);
             }
         },
         "durable Raft log corruption probe accepted a corrupted flushed record"},
        {"no rollover",
         [](FileSystem& fs, const std::string& dir, std::uint64_t, OpenCounts&) { return Real(fs, dir, 67108864); },
         "durable Raft log segment probe did not force segment rollover"},
        {"rollover lost after compaction",
         [](FileSystem& fs, const std::string& dir, std::uint64_t limit, OpenCounts&) {
             auto d = Real(fs, dir, limit);
             // The other directories get the plain decorator, because the probe's earlier
             // compaction checks have to pass before it reaches the segment check.
             if (!EndsWith(dir, "_segments")) return d;
             auto* raw = d.get();
             // Compaction rewrites the kept suffix into one segment, as a store that ignores its
             // segment limit when rewriting would.
             d->on_compact = [raw, &fs, dir](std::uint64_t upto) {
                 std::vector<nuraft::ptr<nuraft::log_entry>> kept;
                 // The suffix has to be read before the store is closed and its files are deleted.
                 // With upto 2 and next_slot 6 this keeps entries 3, 4 and 5.
                 for (auto i = upto + 1; i < raw->inner().next_slot(); i++) kept.push_back(raw->inner().entry_at(i));
                 // Destroys the old store before its files are removed beneath it. From here until
                 // the new store is installed inner() has nothing to refer to, so nothing may call
                 // through the decorator.
                 raw->replace_inner(nullptr);
                 // The marker file is spared so that the directory can still be recognised as
                 // probe scratch by a later run.
                 for (const auto& f : std::filesystem::directory_iterator(dir))
                     if (f.path().filename() != ".murre-probe-scratch") std::filesystem::remove_all(f.path());
                 // A limit far above the probe's data keeps all entries in one segment, which is
                 // the loss of rollover this row plants.
                 auto fresh = duckdb::MurreDurableSegmentedLogOpener()(fs, dir, 67108864);
                 // The new store numbers its entries from 1, so fillers must take the compacted
                 // positions. With upto 2 they occupy 1 and 2, and the first kept entry lands on
                 // its old index 3.
                 for (std::uint64_t i = 1; i <= upto; i++) {
                     auto filler = duckdb::MurreMakeRaftLogEntry(1, "compacted");
                     fresh->append(filler);
                 }
                 for (auto& e : kept) fresh->append(e);
                 // Flushes once before compaction and once after it, so that neither the copied
                 // entries nor the compacted state is still pending when the store is handed over.
                 fresh->flush();
                 const bool done = fresh->compact(upto);
                 fresh->flush();
                 raw->replace_inner(std::move(fresh));
                 return done;
             };
             return d;
         },
         "durable Raft log segment probe lost rollover after compaction rewrite"},
    };
    for (const auto& row : rows) {
        // A new folder and new open counts for each row keep one row's leftovers and ordinals out
        // of the next.
        TempDir tmp("raft-log-probe");
        const auto d = (tmp / "d").string();
        auto fs = FileSystem::CreateLocal();
        OpenCounts counts;
        // The counts are captured by reference, so they carry over from one open to the next
        // within a probe run.
        MurreProbeLogOpener open = [&](FileSystem& f, const std::string& dir, std::uint64_t limit) {
            return row.plant(f, dir, limit, counts);
        };
        EXPECT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftLogStoreInternal(*fs, d, 4, open); }), row.expected)
            << row.name;
        EXPECT_TRUE(Exists(d)) << row.name << ": a failed run keeps its directory";
        // This run uses the probe's own opener, so a pass shows that the earlier failure came from
        // the planted fault and that its leftovers do no harm.
        EXPECT_EQ(duckdb::ProbeDurableMurreRaftLogStore(*fs, d, 4), "ok,4") << row.name;
        // The empty suffix stands for the main directory. The siblings are checked too, since a
        // failed run may have left some of them behind.
        for (const char* suffix : {"", "_pack", "_gap_pack", "_tail", "_corrupt", "_segments"}) {
            EXPECT_FALSE(Exists(d + suffix)) << row.name << suffix;
        }
    }
}

TEST(raft_durable_log_probe, LeftoverGapPackStoreIsClearedFirst) {
    TempDir tmp("raft-log-probe");
    const auto d = (tmp / "d").string();
    auto fs = FileSystem::CreateLocal();
    // What a failed run leaves: a marked sibling whose store holds entries 1 and 2, so a pack at
    // 3 would fit without a gap.
    duckdb::MurreFreshProbeScratch(*fs, duckdb::kMurreDurableLogProbeLabel, d + "_gap_pack");
    {
        // The inner block closes this store before the probe opens the same directory.
        duckdb::MurreDurableSegmentedLogStore store(*fs, d + "_gap_pack", 67108864);
        for (const char* text : {"old-1", "old-2"}) {
            auto e = duckdb::MurreMakeRaftLogEntry(1, text);
            store.append(e);
        }
        // The old entries must be on disk, or the reopened store might be empty and the test would
        // pass without any clearing.
        store.flush();
    }
    EXPECT_EQ(duckdb::ProbeDurableMurreRaftLogStore(*fs, d, 4), "ok,4");
    EXPECT_FALSE(Exists(d + "_gap_pack"));
}

// The probe stopped at each step of its file system fails, never answers, and a rerun on the
// same directory passes.
template <typename Probe>
void SweepStops(const std::string& name, Probe&& probe) {
    TempDir tmp("raft-probe-stop");
    const auto d = (tmp / "d").string();
    auto local = FileSystem::CreateLocal();
    // The loop has no upper bound and ends at the first k beyond the probe's last step. If the
    // probe takes 30 steps, k from 1 to 30 stop it and k = 31 lets it finish.
    for (std::uint64_t k = 1;; k++) {
        // Built anew for every k, so that its step count starts over.
        murre_test::FaultFileSystem faulty(murre_test::FaultPlan{k});
        auto error = ErrorOf([&] { probe(faulty, d); });
        // Asks the file system, not the error text, whether the fault struck. A probe that
        // swallowed the stop would otherwise look like a completed run and end the sweep early.
        if (!faulty.Stopped()) {
            EXPECT_EQ(error, "") << name << " after " << k - 1 << " steps";
            break;
        }
        // A fatal assertion leaves the function, so the sweep does not go on from a state that is
        // already wrong.
        ASSERT_NE(error, "") << name << " answered although stopped at step " << k;
        // The rerun uses the real file system and also clears the directory, so the next k starts
        // without leftovers of this one.
        ASSERT_EQ(ErrorOf([&] { probe(*local, d); }), "") << name << " rerun after a stop at step " << k;
    }
}

TEST(raft_durable_log_probe, StoppedAtEveryStepFailsAndARerunPasses) {
    SweepStops("durable log",
               [](FileSystem& fs, const std::string& d) { return duckdb::ProbeDurableMurreRaftLogStore(fs, d, 4); });
}

TEST(raft_duckdb_log_probe, PlainAndEncryptedAnswers) {
    TempDir tmp("raft-duckdb-log-probe");
    auto fs = FileSystem::CreateLocal();
    const auto plain = duckdb::ProbeDuckDBMurreRaftLogStore(*fs, (tmp / "k").string(), 4);
    // rfind with position 0 tests for a prefix. It stops right after "plaintext_seen=" and the
    // next check starts at the following comma, so for the plain store that value is left open.
    EXPECT_EQ(plain.rfind("ok,4,encrypted=false,key_id=,plaintext_seen=", 0), 0u) << plain;
    EXPECT_TRUE(EndsWith(plain, ",appender_batches=2,appender_entries=5")) << plain;
    const auto encrypted = duckdb::ProbeEncryptedDuckDBMurreRaftLogStore(*fs, (tmp / "e").string(), 4);
    // With a key the whole answer is fixed, including that no plaintext was found.
    EXPECT_EQ(encrypted, "ok,4,encrypted=true,key_id=" + duckdb::MurreDuckDBLogKeyId(duckdb::kMurreDuckDBLogProbeKey) +
                             ",plaintext_seen=false,appender_batches=2,appender_entries=5");
    // The expected answer above takes the id from this same function, so a shortened id could pass
    // there. The length is therefore pinned separately, at 71 characters.
    EXPECT_EQ(duckdb::MurreDuckDBLogKeyId(duckdb::kMurreDuckDBLogProbeKey).size(), 7u + 64u);
    for (const char* name : {"k", "k_pack", "e", "e_pack"}) EXPECT_FALSE(Exists(tmp / name)) << name;

    // A stale directory of the other encryption mode is wiped before the first open.
    duckdb::MurreFreshProbeScratch(*fs, duckdb::kMurreDuckDBLogProbeLabel, (tmp / "m").string());
    { duckdb::MurreDuckDBLogStore store(*fs, (tmp / "m").string(), ""); }
    EXPECT_EQ(
        duckdb::ProbeEncryptedDuckDBMurreRaftLogStore(*fs, (tmp / "m").string(), 4).rfind("ok,4,encrypted=true", 0),
        0u);
}

// Derives from the store instead of wrapping it, because the opener of this probe must return a
// MurreDuckDBLogStore. Writes stay real; only the reading of entry 5 can be falsified.
class BrokenDuckDBLog : public duckdb::MurreDuckDBLogStore {
   public:
    using MurreDuckDBLogStore::MurreDuckDBLogStore;
    bool keep_suffix = false;
    // Belongs to the instance and is not reset, so a reopened store answers correctly until its
    // own first write_at.
    bool wrote = false;
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override {
        // The base call comes first: if it throws, as for a refused index, the flag stays false
        // and entry 5 is still read from the store.
        MurreDuckDBLogStore::write_at(index, entry);
        wrote = true;
    }
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override {
        if (keep_suffix && wrote && index == 5) return duckdb::MurreMakeRaftLogEntry(1, "stale");
        return MurreDuckDBLogStore::entry_at(index);
    }
};

TEST(raft_duckdb_log_probe, PlantedFaultsFailWithTheirContract) {
    struct Row {
        const char* name;
        std::function<std::unique_ptr<duckdb::MurreDuckDBLogStore>(FileSystem&, const std::string&, const std::string&)>
            open;
        const char* expected;
        // Rows that leave this out run the probe without a key; the last row sets it, since a
        // missing key id matters only for an encrypted store.
        const char* key = "";  // the probe's key: empty for the plain store
    };
    const Row rows[] = {
        {"write_at keeps the suffix",
         [](FileSystem& fs, const std::string& dir, const std::string& key) {
             auto store = std::make_unique<BrokenDuckDBLog>(fs, dir, key);
             store->keep_suffix = true;
             return store;
         },
         "DuckDB Raft log store probe write_at preserved conflicting suffix"},
        {"snapshot blob as a file",
         [](FileSystem& fs, const std::string& dir, const std::string& key) {
             auto store = std::make_unique<duckdb::MurreDuckDBLogStore>(fs, dir, key);
             // Planted after the store is open, so this open does not meet the file and the probe
             // itself has to find it.
             qm::testing::write_file(std::filesystem::path(dir) / "raft-snapshot.bin", "blob");
             return store;
         },
         "DuckDB Raft snapshot must be stored in DuckDB, not a raft-snapshot.bin file"},
        // An opener that drops the key opens the file plain, with no key id.
        {"empty key id",
         [](FileSystem& fs, const std::string& dir, const std::string&) {
             return std::make_unique<duckdb::MurreDuckDBLogStore>(fs, dir, "");
         },
         "encrypted DuckDB Raft log store did not expose a key id", duckdb::kMurreDuckDBLogProbeKey},
    };
    for (const auto& row : rows) {
        TempDir tmp("raft-duckdb-log-probe");
        auto fs = FileSystem::CreateLocal();
        EXPECT_EQ(ErrorOf([&] {
                      duckdb::ProbeDuckDBMurreRaftLogStoreInternal(*fs, (tmp / "d").string(), 4, row.key, row.open);
                  }),
                  row.expected)
            << row.name;
    }
}

TEST(raft_duckdb_log_probe, StoppedAtEveryStepFailsAndARerunPasses) {
    SweepStops("duckdb log", [](FileSystem& fs, const std::string& d) {
        return duckdb::ProbeEncryptedDuckDBMurreRaftLogStore(fs, d, 4);
    });
}

}  // namespace
}  // namespace raft_probe_test
