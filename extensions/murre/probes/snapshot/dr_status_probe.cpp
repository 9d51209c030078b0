/*
 * Checks that the recorded upload status lives in the database file and not just in the process.
 * One database file is seeded, exported and uploaded, then closed and reopened with the status
 * cache cleared between, and the status is read again. A failing upload follows, with the same
 * close, clear and reopen. Small helpers search the status rows by the end of their names. The
 * first broken expectation throws; otherwise the scratch directory is removed and "ok" returned.
 */
#include "extensions/murre/probes/snapshot/dr_status_probe.hpp"

#include "duckdb.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/snapshot/snapshot_fixture.hpp"
#include "extensions/murre/probes/snapshot/snapshot_paths.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"

namespace duckdb {
namespace dr_status_probe {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// tail.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// An unsigned decimal number, or false for anything else (no sign, no space, no overflow).
bool ParseCount(const std::string& text, std::uint64_t& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits. Longer text is refused even
    // if it is only leading zeros.
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = c - '0';
        // Tests before multiplying, so `value` cannot wrap. With value 1844674407370955161, digit
        // 5 passes and gives the maximum, while digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Rows whose name matches but whose value differs are passed over, so one matching row is enough.
bool HasValue(const Rows& rows, const std::string& tail, const std::string& value) {
    for (auto& row : rows) {
        if (EndsWith(row.first, tail) && row.second == value) return true;
    }
    return false;
}

// Searched from the first row: a number that fails `ok` lets the search go on, text that is no
// number ends it as failed.
template <typename Ok>
bool HasNumber(const Rows& rows, const std::string& tail, Ok&& ok) {
    for (auto& row : rows) {
        if (!EndsWith(row.first, tail)) continue;
        std::uint64_t number;
        // `number` is set only when parsing succeeds, so it must not be read past a failure.
        if (!ParseCount(row.second, number)) return false;
        if (ok(number)) return true;
    }
    return false;
}

// Index 3 is where the seed entries end, so a lower uploaded index means that the upload missed
// part of the seed.
bool Healthy(const Rows& rows) {
    return HasValue(rows, ":dr_stale", "false") &&
           HasNumber(rows, ":last_uploaded_index", [](std::uint64_t n) { return n >= 3; });
}

}  // namespace dr_status_probe

std::string ProbeDuckDBSnapshotDRStatusPersistence(FileSystem& fs, const std::string& directory,
                                                   const MurreSnapshotProbeServices& ops) {
    using namespace dr_status_probe;
    if (directory.empty()) {
        throw InvalidInputException("DuckDB snapshot DR status persistence probe directory must not be empty");
    }
    MurreFreshProbeScratch(fs, kMurreDRStatusProbeLabel, directory);
    const auto id = MurreSnapshotProbeIdentityOf("mdr_", directory);
    const auto suffix = MurreProbeIdentitySuffix(directory);
    const auto key = "dr-status-persistence-key-" + suffix;
    const auto source = fs.JoinPath(directory, "source.duckdb");
    const auto artifact = fs.JoinPath(directory, "snapshot_artifact");
    const auto missing = fs.JoinPath(directory, "missing_snapshot_artifact");
    const auto healthy_prefix = MurreSnapshotProbeObjectPrefix(fs, directory, id, "snapshot_1");
    const auto failing_prefix = MurreSnapshotProbeObjectPrefix(fs, directory, id, "bad_upload");

    MurreSnapshotWalCompanionPaths(fs, source);
    auto db = std::make_unique<DuckDB>(source);
    {
        // The machine works on this database, so it is confined to this block and destroyed before
        // the database is closed below.
        auto machine = MurreSnapshotProbeMachine(*db->instance, id.group);
        const auto seed = MurreSnapshotProbeSeedEntries(id, {{900, "dr_snapshot_0"}});
        // Log indexes start at 1, hence i + 1.
        for (std::uint64_t i = 0; i < seed.size(); i++) MurreSnapshotProbeCommit(*machine, i + 1, seed[i]);
        // Expects index 3 with one row whose value sums to 900, so that the export starts from a
        // known state.
        MurreSnapshotProbeRequireState(*db->instance, id, 3, 1, 900);
        ops.export_artifacts(*db->instance, fs, artifact, id.group, id.catalog, id.tenant, 0, 0, "");
        const auto uploaded = ops.upload_and_record_dr_status(*db->instance, fs, artifact, healthy_prefix, id.group,
                                                              id.catalog, id.tenant, key, "");
        // The outcome is read from the start of the returned text: "ok," here, "dr_stale," for the
        // failing upload further down.
        if (uploaded.rfind("ok,", 0) != 0) {
            throw InternalException("DuckDB snapshot DR status persistence upload did not succeed: %s", uploaded);
        }
        if (!Healthy(ops.dr_status(*db->instance))) {
            throw InternalException("DuckDB snapshot DR status persistence probe did not expose healthy live status");
        }
    }
    db.reset();
    // Without clearing the cache, the check after the reopen could be met from memory and would
    // say nothing about the file.
    ops.clear_dr_status_cache();
    db = std::make_unique<DuckDB>(source);
    const auto reloaded = ops.dr_status(*db->instance);
    // An empty error is required as well, so a healthy flag beside a leftover error message does
    // not pass.
    if (!Healthy(reloaded) || !HasValue(reloaded, ":last_error", "")) {
        throw InternalException("DuckDB snapshot DR status persistence probe did not reload healthy status");
    }
    // Nothing was exported to `missing`, so this upload has no artifact to send. It uses its own
    // object prefix, apart from the healthy upload's objects.
    const auto failed = ops.upload_and_record_dr_status(*db->instance, fs, missing, failing_prefix, id.group,
                                                        id.catalog, id.tenant, key, "");
    if (failed.rfind("dr_stale,", 0) != 0) {
        throw InternalException("DuckDB snapshot DR status persistence probe did not return dr_stale");
    }
    db.reset();
    ops.clear_dr_status_cache();
    db = std::make_unique<DuckDB>(source);
    const auto stale = ops.dr_status(*db->instance);
    // Both rows must survive the reopen: the stale flag and a failure count other than zero.
    if (!HasValue(stale, ":dr_stale", "true") ||
        !HasNumber(stale, ":failures", [](std::uint64_t n) { return n != 0; })) {
        throw InternalException("DuckDB snapshot DR status persistence probe did not reload stale status");
    }
    // The database file lies inside the scratch directory, so it is closed before the directory is
    // removed.
    db.reset();
    MurreRemoveProbeScratch(fs, kMurreDRStatusProbeLabel, directory);
    return "ok";
}

}  // namespace duckdb
