/*
 * Runs a metadata state machine over a segmented log, destroys both, reopens them on the same
 * directory and checks what the restart restored. An empty group id selects file mode, where the
 * applied index lives in a file beside the log; a real group id selects typed mode, where it lives
 * in the database. The phases run in sequence and each prepares its own directory, with scopes
 * that close machine and log before the next reopen or removal. A broken expectation throws at
 * once, so scratch directories are removed only when their phase succeeds.
 */
#include "extensions/murre/probes/raft/replay_probe.hpp"

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/meta/meta_verify.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace replay_probe {

using Machine = std::unique_ptr<MurreMemoryStateMachine>;
using Log = std::shared_ptr<nuraft::log_store>;

// Digest that counts as nothing hashed yet; the replay check fails if a restarted machine still
// shows this value.
constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

struct Counters {
    std::uint64_t applied_index, payloads, digest, typed_applies, failures;
};

// Copies the counters under the machine's mutex, so they belong to one moment. The two failure
// counts are added because callers only ask whether the sum is zero.
Counters Read(MurreMemoryStateMachine& m) {
    std::lock_guard<std::mutex> lock(m.mutex);
    return {m.applied_index, m.committed_payload_count, m.committed_hash, m.applied_count,
            m.failed_install_count + m.degraded_count};
}

std::vector<std::string> Payloads() {
    return {"durable-replay-probe-0", "durable-replay-probe-1", "durable-replay-probe-2"};
}

// The entry is a named local because append takes its pointer by non-const reference. Returned
// indexes are not checked here; the main phase and the typed phase do that for their own appends.
void AppendAll(nuraft::log_store& log, const std::vector<std::string>& payloads) {
    for (auto& p : payloads) {
        auto entry = MurreLogEntryFromString(p);
        log.append(entry);
    }
}

// Plants an applied index of the probe's choosing, which lets a phase disagree with the log on
// purpose. The index is passed as decimal text, such as "9".
void WriteAppliedFile(FileSystem& fs, const std::string& dir, const std::string& index) {
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(dir, "raft-applied.bin"), index);
}

struct Identity {
    std::string schema, table, group, catalog, tenant, session;
};

// Every name derives from the directory alone, so cleanup can rebuild the same identity without
// being handed it. Cleanup and typed phase must therefore be given the same directory, the base
// one and not its "_typed" sibling.
Identity IdentityOf(const std::string& directory) {
    const auto h = MurreProbeIdentitySuffix(directory);
    return {"mreplay_schema_" + h,  "mreplay_table_" + h,  "mreplay_group_" + h,
            "mreplay_catalog_" + h, "mreplay_tenant_" + h, "mreplay_session_" + h};
}

// Gives the probe its own connection, apart from the one running the SQL call. The release step
// moves ownership from DuckDB's unique_ptr type to the standard one.
std::unique_ptr<Connection> PrivateConnection(DatabaseInstance& database) {
    auto connection = make_uniq<Connection>(database);
    ClientConfig::GetConfig(*connection->context).enable_progress_bar = false;
    return std::unique_ptr<Connection>(connection.release());
}

// Order matters: schema, table, then rows, since each entry needs the one before it. They become
// log indexes 1, 2 and 3, which is where the expected applied index of 3 comes from.
std::vector<std::string> Entries(const Identity& id) {
    std::vector<std::string> entries;
    entries.push_back(MurreEncodeReplicatedMutation(id.group, id.catalog, id.tenant, id.session,
                                                    MurreReplicatedPayloadType::CREATE_SCHEMA, id.session + ":schema",
                                                    MurreEncodeCreateSchemaPayload(id.schema), ""));
    entries.push_back(MurreEncodeReplicatedCreateTableMutation(
        id.group, id.catalog, id.tenant, id.session, id.session + ":table", id.schema, id.table, {"id", "value"},
        {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 4);
    // Keys run from 9000 to 9003, so the table must end with 4 rows and a key sum of 9000 + 9001 +
    // 9002 + 9003 = 36006. Changing the rows means changing both figures in the typed checks.
    for (idx_t row = 0; row < 4; row++) {
        const std::uint64_t key = 9000 + row;
        chunk.SetValue(0, row, Value::UBIGINT(key));
        chunk.SetValue(1, row, Value("value_" + std::to_string(key)));
    }
    // SetValue does not raise the row count, so without this the chunk would be encoded as empty.
    chunk.SetCardinality(4);
    entries.push_back(MurreEncodeReplicatedAppendChunkMutation(id.group, id.catalog, id.tenant, id.session,
                                                               id.session + ":append", id.schema, id.table, chunk, ""));
    return entries;
}

void CheckDatabase(DatabaseInstance& database, const Identity& id) {
    MurreVerifyAppliedIndex(database, id.group, 3);
    MurreReadRaftAppliedState(database, id.group, 3);
    MurreQueryTypedRowStats(database, id.catalog, id.tenant, id.schema, id.table, 4, 36006);
}

}  // namespace replay_probe

// Must work on a database that has never seen the probe as well as after an aborted run. The text
// in failure is a format string and needs one %s for the database's error.
void MurreCleanTypedReplayFixture(DatabaseInstance& database, const std::string& directory, const char* failure) {
    using namespace replay_probe;
    const auto id = IdentityOf(directory);
    auto connection = PrivateConnection(database);
    const auto physical = MurreReplicatedPhysicalSchemaNameForScope(id.catalog, id.tenant, id.schema);
    std::vector<std::string> statements = {
        "DROP SCHEMA IF EXISTS " + KeywordHelper::WriteQuoted(physical, '"') + " CASCADE",
        "DROP SCHEMA IF EXISTS " + id.schema + " CASCADE"};
    // Only bookkeeping tables that exist are listed, so a database without them gets no DELETE
    // that would fail. Rows of other groups stay untouched.
    auto tables = connection->Query(
        "SELECT table_name FROM duckdb_tables() WHERE schema_name = 'murre_internal' AND database_name = "
        "current_database() AND table_name IN ('raft_applied_state', 'result_cache', 'dedup_watermark')");
    if (!tables || tables->HasError()) {
        throw InternalException(failure, tables ? tables->GetError() : std::string("no result"));
    }
    for (idx_t row = 0; row < tables->RowCount(); row++) {
        statements.push_back("DELETE FROM murre_internal." + tables->GetValue(0, row).ToString() +
                             " WHERE group_id = " + KeywordHelper::WriteQuoted(id.group, '\''));
    }
    // Each statement commits by itself. If one fails, the earlier ones stay done, and a rerun can
    // pick up from there because the drops use IF EXISTS.
    for (auto& sql : statements) {
        auto result = connection->Query(sql);
        if (!result || result->HasError()) {
            throw InternalException(failure, result ? result->GetError() : std::string("no result"));
        }
    }
}

void MurreProbeTypedReplayPhase(DatabaseInstance& database, FileSystem& fs, const std::string& d,
                                const MurreProbeDurableMachineFactory& make) {
    using namespace replay_probe;
    const auto t = d + "_typed";
    MurreFreshProbeScratch(fs, kMurreReplayProbeLabel, t);
    const auto id = IdentityOf(d);
    // A fresh directory is not enough here: typed state lives in the database, so leftovers of an
    // aborted run would make the machine start at an old applied index.
    MurreCleanTypedReplayFixture(database, d, "durable Raft replay probe failed typed schema cleanup: %s");
    const auto entries = Entries(id);
    const auto log_dir = fs.JoinPath(t, "log");
    {
        Log s1 = MurreMakeDurableSegmentedLogStore(fs, log_dir);
        Machine m1 = make(database, id.group, fs, t, s1);
        for (std::uint64_t k = 0; k < entries.size(); k++) {
            auto entry = MurreLogEntryFromString(entries[k]);
            if (s1->append(entry) != k + 1) Fail("durable Raft replay probe observed wrong typed append index");
            // The commit uses the index that append just returned, so log and machine advance in
            // step. The flush comes after the loop and covers all three entries.
            m1->commit(k + 1, *MurreBufferFromString(entries[k]));
        }
        const bool flushed = s1->flush();
        auto live = Read(*m1);
        if (!flushed || live.applied_index != 3 || live.failures != 0) {
            Fail("durable Raft replay probe failed typed apply flush");
        }
        MurreVerifyAppliedIndex(database, id.group, 3);
        MurreReadRaftAppliedState(database, id.group, 3);
        // With a group id the applied index belongs in the database. A file as well would give a
        // restart two sources that could disagree.
        if (fs.FileExists(fs.JoinPath(t, "raft-applied.bin"))) {
            Fail("typed durable Raft replay wrote legacy file applied-index metadata");
        }
        MurreQueryTypedRowStats(database, id.catalog, id.tenant, id.schema, id.table, 4, 36006);
    }
    {
        Log s2 = MurreMakeDurableSegmentedLogStore(fs, log_dir);
        Machine m2 = make(database, id.group, fs, t, s2);
        auto resumed = Read(*m2);
        // The restarted machine must take index 3 from the database and replay nothing, hence zero
        // payloads and zero typed applies. The query that follows would expose a repeated append,
        // for example as 8 rows summing to 72012.
        if (resumed.applied_index != 3 || resumed.payloads != 0 || resumed.typed_applies != 0 ||
            resumed.failures != 0) {
            Fail("durable Raft replay probe failed typed durable replay");
        }
        CheckDatabase(database, id);
    }
    MurreCleanTypedReplayFixture(database, d, "durable Raft replay probe failed typed schema cleanup after replay: %s");
    MurreRemoveProbeScratch(fs, kMurreReplayProbeLabel, t);
}

std::string ProbeDurableMurreRaftReplay(DatabaseInstance& database, FileSystem& fs, const std::string& directory) {
    // One factory serves both modes, since the group id passed by each phase makes the choice. The
    // machine receives the address of the file system, which therefore has to outlive it.
    return ProbeDurableMurreRaftReplayInternal(database, fs, directory,
                                               [](DatabaseInstance& db, const std::string& group, FileSystem& files,
                                                  const std::string& dir, std::shared_ptr<nuraft::log_store> log) {
                                                   return std::make_unique<MurreMemoryStateMachine>(
                                                       db, group, &files, dir, std::move(log), "");
                                               });
}

std::string ProbeDurableMurreRaftReplayInternal(DatabaseInstance& database, FileSystem& fs, const std::string& d,
                                                const MurreProbeDurableMachineFactory& make) {
    using namespace replay_probe;
    if (d.empty()) throw InvalidInputException("durable Raft replay probe directory must not be empty");
    const auto compact_dir = d + "_compact", behind_dir = d + "_behind";
    // All four directories are checked before the first is prepared, so a problem with a later one
    // shows up before any work is done.
    MurreCheckProbeScratch(fs, kMurreReplayProbeLabel, {d, d + "_typed", compact_dir, behind_dir});
    MurreFreshProbeScratch(fs, kMurreReplayProbeLabel, d);
    const auto log_dir = fs.JoinPath(d, "log");
    const auto payloads = Payloads();
    const std::uint64_t n = payloads.size();
    {
        Log s1 = std::make_shared<MurreDurableSegmentedLogStore>(fs, log_dir, 67108864);
        for (std::uint64_t i = 0; i < n; i++) {
            auto entry = MurreMakeRaftLogEntry(1, payloads[i]);
            if (s1->append(entry) != i + 1) Fail("durable Raft replay probe observed wrong append index");
        }
        if (!s1->flush() || s1->last_durable_index() != n) Fail("durable Raft replay probe failed initial log flush");
        Machine m1 = make(database, "", fs, d, s1);
        for (std::uint64_t i = 0; i < n; i++) m1->commit(i + 1, *MurreBufferFromString(payloads[i]));
        if (Read(*m1).applied_index != n) Fail("durable Raft replay probe failed to persist applied index");
    }
    {
        Log s2 = MurreMakeDurableSegmentedLogStore(fs, log_dir);
        Machine m2 = make(database, "", fs, d, s2);
        auto replayed = Read(*m2);
        // The new machine starts with empty counters, so 3 payloads can only come from reading the
        // log again. The digest test adds that their content was hashed, not just counted.
        if (replayed.applied_index != n || replayed.payloads != n || replayed.digest == kOffsetBasis) {
            Fail("durable Raft replay probe did not replay committed durable log entries");
        }
    }
    // The log ends at index 3, so 9 points at entries that do not exist. This comes after the
    // replay check because it overwrites the valid applied index in the same directory.
    WriteAppliedFile(fs, d, "9");
    // Opening the log is part of the tested operation, but only the listed messages count as the
    // refusal. A DuckDB error with other wording makes the probe fail.
    if (!MurreProbeRefusedWith(
            [&] {
                Log s3 = MurreMakeDurableSegmentedLogStore(fs, log_dir);
                Machine m3 = make(database, "", fs, d, s3);
            },
            {"applied index exceeds", "references missing"})) {
        Fail("durable Raft replay probe accepted applied index ahead of durable log");
    }

    MurreProbeTypedReplayPhase(database, fs, d, make);

    MurreFreshProbeScratch(fs, kMurreReplayProbeLabel, compact_dir);
    {
        Log s4 = MurreMakeDurableSegmentedLogStore(fs, fs.JoinPath(compact_dir, "log"));
        AppendAll(*s4, payloads);
        s4->flush();
        // Compacting through 3 removes all three entries, so nothing is left to replay. The
        // applied index of 3 must then be trusted as it stands, with zero payloads counted.
        s4->compact(n);
        WriteAppliedFile(fs, compact_dir, std::to_string(n));
        Machine m4 = make(database, "", fs, compact_dir, s4);
        auto kept = Read(*m4);
        if (kept.applied_index != n || kept.payloads != 0) {
            Fail("durable Raft replay probe did not preserve compacted applied index");
        }
    }
    MurreRemoveProbeScratch(fs, kMurreReplayProbeLabel, compact_dir);

    MurreFreshProbeScratch(fs, kMurreReplayProbeLabel, behind_dir);
    {
        Log s5 = MurreMakeDurableSegmentedLogStore(fs, fs.JoinPath(behind_dir, "log"));
        AppendAll(*s5, payloads);
        s5->flush();
        s5->compact(n);
        // Entries 2 and 3 are compacted away, so a machine at index 1 could never catch up from
        // this log. Starting anyway would skip them silently, so construction has to throw.
        WriteAppliedFile(fs, behind_dir, "1");
        // Only building the machine is inside the tested operation; an error from the log calls
        // above ends the probe instead of passing as the refusal.
        if (!MurreProbeRefusedWith([&] { Machine m5 = make(database, "", fs, behind_dir, s5); },
                                   {"behind the retained durable log"})) {
            Fail("durable Raft replay probe accepted applied index behind retained log");
        }
    }
    // Runs after the scope has closed, so no log store still holds the directory being removed.
    MurreRemoveProbeScratch(fs, kMurreReplayProbeLabel, behind_dir);
    MurreRemoveProbeScratch(fs, kMurreReplayProbeLabel, d);
    return "ok";
}

}  // namespace duckdb
