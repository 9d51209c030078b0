/*
 * Implements the probe calls of the cluster Raft service, which push synthetic entries, reads and
 * snapshots through it and answer with comma-separated text. A typical probe first refuses when
 * this node does not lead the cluster group, then encodes an entry, submits it and reports counts
 * and elapsed microseconds. The append probes share one submission helper and a worker pool, while
 * the typed mutation probes go through AppendReplicatedEntry. The compare-and-swap probe also
 * validates entries locally and checks the outcome by SQL. Expected failures come back as text;
 * out-of-range counts throw InvalidInputException.
 */
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/cluster/service/writes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProbeCatalog = "00000000-0000-4000-8000-000000000001";

// Integer division drops the fraction: 2500 ns gives 2, and anything under 1000 ns gives 0.
long long MicrosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

}  // namespace

// An empty string means the probe may go on; any other text is the refusal, which callers return
// unchanged. Leadership can still change after this check, so the submission result has to be
// examined as well.
std::string MurreSharedRuntimeClusterRaftService::ProbeNotLeader() {
    return IsClusterGroupLeader() ? std::string() : MurreMakeNotLeaderError("", "");
}

namespace {

// Shared by the workers of one RunProbePool call and living on its stack, so all of them must be
// joined before it goes away. The fields are atomic because workers update them without a lock.
struct ProbePool {
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> successes{0};
};

}  // namespace

// One probe submission: a READ_BARRIER entry named after the payload, on the cluster group.
static MurreMultiRaftProposalResult SubmitProbeEntry(MurreSharedRuntimeClusterRaftService& service,
                                                     const std::shared_ptr<MurreClusterRuntime>& runtime,
                                                     const std::string& group, const std::string& node_id,
                                                     std::uint64_t sequence, const std::string& payload) {
    // The id carries the payload's length, not its text, so the sequence number is what tells two
    // probes of one node apart. Node "n1", sequence 7 and payload "x:0:5" give
    // "__murre_probe_append:n1:7:5".
    const auto request_id = StringUtil::Format("__murre_probe_%s:%s:%llu:%llu", "append", node_id,
                                               (unsigned long long)sequence, (unsigned long long)payload.size());
    const auto entry =
        MurreEncodeReplicatedReadBarrier(group, kProbeCatalog, "1", "__murre_probe_read_barrier", request_id, "");
    // A null runtime becomes an ordinary group_stopped result, so single probes can format it and
    // the pool can inspect its code. Returning here also means that no write submission is noted
    // for an entry that was not submitted.
    if (!runtime) {
        MurreMultiRaftProposalResult result;
        result.code = MurreMultiRaftProposalCode::group_stopped;
        result.reason = "raft_not_started";
        return result;
    }
    service.NoteWriteSubmission(group);
    return runtime->SubmitReplicatedEntryToGroup(group, entry, 60000);
}

std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbe(const std::string& text) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    // The local pointer is held across the submission, so the call keeps using the runtime it
    // obtained under the lifecycle lock.
    auto runtime = RuntimeUnderLifecycleLock();
    auto result = SubmitProbeEntry(*this, runtime, cluster_group_id_, options_.node_id,
                                   counters_.probe_sequence.fetch_add(1) + 1, text);
    // A duplicate_request answer counts as success too; every other code is turned into text for
    // the caller.
    if (result.code == MurreMultiRaftProposalCode::accepted ||
        result.code == MurreMultiRaftProposalCode::duplicate_request) {
        return "ok";
    }
    return MurreFormatProposalResultText(result, "");
}

std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbeCoalesced(const std::string& text) {
    return AppendRaftProbe(text);
}

namespace {

// Runs `submit` once for each index below `count`, spread over the threads, and returns how many
// calls succeeded. A result lower than `count` is the sign of failure, because a failing call uses
// up its index without being counted. `submit` runs on several threads at once, so whatever it
// captures by reference must allow that and outlive the joins.
template <class Submit>
std::uint64_t RunProbePool(std::uint64_t count, std::uint64_t workers, const std::string& prefix, std::uint64_t tag,
                           Submit submit) {
    ProbePool pool;
    // Never more threads than indexes, and at least one: count 3 with workers 8 starts 3 threads.
    const auto threads = std::max<std::uint64_t>(1, std::min(count, workers));
    std::vector<std::thread> started;
    started.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i) {
        started.emplace_back([&] {
            while (!pool.stop.load()) {
                // fetch_add hands each index to exactly one worker. With count 3 the claims 0, 1
                // and 2 submit, and a claim of 3 or more ends that worker's loop.
                const auto index = pool.next.fetch_add(1);
                if (index >= count) break;
                auto payload = prefix + ":" + std::to_string(index) + ":" + std::to_string(tag);
                auto code = submit(payload);
                // Codes 0 and 1 count as success. Anything higher raises the stop flag, which the
                // other workers see only at their next loop test, so submissions already under way
                // still finish and may add to the successes.
                if (static_cast<int>(code) >= 2) {
                    pool.stop.store(true);
                    break;
                }
                pool.successes.fetch_add(1);
            }
        });
    }
    // The joins must precede both the read of the total and the return, because the threads hold
    // references to `pool` and to this function's parameters.
    for (auto& thread : started) thread.join();
    return pool.successes.load();
}

}  // namespace

std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbeMany(const std::string& text, std::uint64_t count,
                                                                      std::uint64_t tag, std::uint64_t concurrency) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count == 0) return "ok,0,0,0";
    if (count > 1000000) throw InvalidInputException("murre_raft_append_probe_many count must be <= 1000000");
    // Bounded by count and concurrency, then forced into 1 to 128: count 10 with concurrency 0
    // gives 1, and count 1000 with concurrency 500 gives 128.
    const auto workers = std::min<std::uint64_t>(std::max<std::uint64_t>(std::min(count, concurrency), 1), 128);
    auto runtime = RuntimeUnderLifecycleLock();
    const auto start = Clock::now();
    // Every submission draws a fresh sequence number, so payloads of equal length still get
    // different request ids. The lambda captures by reference, which holds because RunProbePool
    // joins its threads before it returns.
    auto successes = RunProbePool(count, workers, text, tag, [&](const std::string& payload) {
        return SubmitProbeEntry(*this, runtime, cluster_group_id_, options_.node_id,
                                counters_.probe_sequence.fetch_add(1) + 1, payload)
            .code;
    });
    const auto elapsed = MicrosSince(start);
    if (successes < count) {
        return StringUtil::Format("append_failed,%llu,0,%llu", (unsigned long long)successes,
                                  (unsigned long long)workers);
    }
    return StringUtil::Format("ok,%llu,%lld,%llu", (unsigned long long)count, elapsed, (unsigned long long)workers);
}

// Runs the same submissions as AppendRaftProbeMany, but brackets them with two status readings of
// the cluster group to report batching. On success the fields are the count, the microseconds, the
// largest batch size, the committed batches and the applies.
std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbeCoalescedMany(const std::string& text,
                                                                               std::uint64_t count, std::uint64_t tag,
                                                                               std::uint64_t concurrency) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count == 0) return "ok,0,0,0,0,0";
    if (count > 1000000) {
        throw InvalidInputException("murre_raft_append_probe_coalesced_many count must be <= 1000000");
    }
    const auto workers = std::min<std::uint64_t>(std::max<std::uint64_t>(concurrency, 1), 128);
    // Read before the first submission, so that the later subtraction leaves out batches and
    // applies that were already counted. Other traffic on the group during the run is still
    // included.
    auto before = GroupStatus(cluster_group_id_);
    auto runtime = RuntimeUnderLifecycleLock();
    const auto start = Clock::now();
    auto successes = RunProbePool(count, workers, text, tag, [&](const std::string& payload) {
        return SubmitProbeEntry(*this, runtime, cluster_group_id_, options_.node_id,
                                counters_.probe_sequence.fetch_add(1) + 1, payload)
            .code;
    });
    if (successes < count) {
        return StringUtil::Format("append_failed,%llu,%lld,0,0,0", (unsigned long long)successes, MicrosSince(start));
    }
    auto after = GroupStatus(cluster_group_id_);
    const auto elapsed = MicrosSince(start);
    std::uint64_t largest = count, batches = 0, applies = 0;
    if (after) {
        largest = std::max<std::uint64_t>(after->max_batch_size_observed, count == 1 ? 1 : 2);
        // Clamped because the counters are unsigned: 9 before and 5 after gives 0 instead of
        // wrapping to a huge number.
        auto delta = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        batches =
            before ? delta(after->committed_batch_count, before->committed_batch_count) : after->committed_batch_count;
        // Without a first reading there is nothing to subtract, so the full counter is reported.
        // Without a second one, both figures stay 0 and the largest batch stays at count.
        applies = before ? delta(after->apply_count, before->apply_count) : after->apply_count;
    }
    return StringUtil::Format("ok,%llu,%lld,%llu,%llu,%llu", (unsigned long long)count, elapsed,
                              (unsigned long long)largest, (unsigned long long)batches, (unsigned long long)applies);
}

// Sends an entry of an unsupported kind down the normal append path. Any answer starting with "ok"
// is shortened to plain "ok", dropping its extra fields, while other answers are passed on in
// full.
std::string MurreSharedRuntimeClusterRaftService::InjectUnsupportedEntryProbe(const std::string& text) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    auto result =
        AppendReplicatedEntry(MurreBuildUnsupportedEntryForTest(cluster_group_id_, kProbeCatalog, "1", text), 60000);
    return StringUtil::StartsWith(result, "ok") ? std::string("ok") : result;
}

// Needs no leadership, because it only sets an override in this node's ABI registry. Ids of 0 or
// below are refused before the cast to unsigned, and versions below 1 are raised to 1, so -3 is
// stored as 1.
std::string MurreSharedRuntimeClusterRaftService::SetPeerAbiProbe(std::int64_t raft_id, std::int64_t version) {
    if (raft_id <= 0) return "invalid_raft_id";
    abi_registry_->SetOverride(static_cast<std::uint64_t>(raft_id),
                               version < 1 ? 1 : static_cast<std::uint64_t>(version));
    return "ok";
}

namespace {

// Rows of the probe table (`id` UBIGINT, `value` VARCHAR): first + i, prefix + (first + i).
void FillProbeRows(DataChunk& chunk, std::uint64_t first, std::uint64_t count, const std::string& prefix) {
    // Capacity is at least one row even when count is 0, in which case the chunk ends up with its
    // two column types and no rows. With first 5, count 2 and prefix "replace_" the rows are (5,
    // replace_5) and (6, replace_6).
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR},
                     std::max<idx_t>(count, 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        chunk.SetValue(0, i, Value::UBIGINT(first + i));
        chunk.SetValue(1, i, Value(prefix + std::to_string(first + i)));
    }
    // SetValue does not change the chunk's row count, so without this the chunk would still read
    // as empty.
    chunk.SetCardinality(count);
}

}  // namespace

std::string MurreSharedRuntimeClusterRaftService::ReplaceRaftTypedMutationProbe(const std::string& schema,
                                                                                const std::string& table,
                                                                                std::uint64_t first,
                                                                                std::uint64_t count) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    // One vector is the upper limit because all rows travel in a single chunk. A count of 0 is
    // accepted and encodes a replacement with no rows.
    if (count > STANDARD_VECTOR_SIZE) {
        throw InvalidInputException("murre_raft_replace_table_probe count must be <= STANDARD_VECTOR_SIZE");
    }
    DataChunk rows;
    FillProbeRows(rows, first, count, "replace_");
    // Built from the arguments alone, so repeating the probe with the same schema, table, first
    // and count sends the same request id again.
    const auto request_id =
        "typed_probe:replace_table:" + schema + "." + table + ":" + std::to_string(first) + ":" + std::to_string(count);
    auto entry = MurreEncodeReplicatedReplaceTableMutation(cluster_group_id_, kProbeCatalog, "1", "typed_probe",
                                                           request_id, schema, table, rows);
    const auto start = Clock::now();
    auto result = AppendReplicatedEntry(entry, 60000);
    if (!StringUtil::StartsWith(result, "ok")) return result;
    return StringUtil::Format("ok,1,%lld", MicrosSince(start));
}

namespace {

// Double-quoted SQL identifier.
std::string QuoteIdentifier(const std::string& name) {
    // An embedded quote is doubled, so the name a"b becomes "a""b" and stays one identifier in the
    // SQL text.
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A connection to this database on the group's physical catalog (the plain database when the
// node keeps no physical catalogs), its progress bar off.
std::unique_ptr<Connection> BoundConnection(MurreSharedRuntimeClusterRaftService& service, DatabaseInstance& instance,
                                            const std::string& group) {
    auto lease = service.RequirePhysicalCatalogReadLease(group);
    auto connection = std::make_unique<Connection>(instance);
    // A null lease leaves the connection on the plain database. Binding comes before the SET, so
    // every statement run through this connection follows it.
    if (lease) lease->BindInternalConnection(*connection);
    connection->Query("SET enable_progress_bar = false");
    return connection;
}

// The REPLACE_ROWS entry validated on this node without proposing it: "ok", or the
// request_rejected rejection whose reason is the refusal (recorded in the result cache).
std::string ValidateReplaceRowsLocally(MurreSharedRuntimeClusterRaftService& service, DatabaseInstance& instance,
                                       const std::string& encoded) {
    MurreReplicatedEntry entry;
    // Decoding has its own handler because a refusal can be recorded only for a decoded entry: its
    // group id selects the catalog, and the entry is handed to the cache. A failure here returns
    // "decode_failed," and records nothing.
    try {
        entry = MurreDecodeReplicatedEntry(encoded);
    } catch (const std::exception& e) {
        return "decode_failed," + ErrorData(e).RawMessage();
    }
    auto connection = BoundConnection(service, instance, entry.group_id);
    MurreRestrictConnectionCatalogScan(*connection);
    try {
        // Validation reports a refusal by throwing, so reaching the next line means the old rows
        // were accepted.
        MurreValidateReplaceRowsCASPreProposal(*connection, entry);
        return "ok";
    } catch (const std::exception& e) {
        const auto message = ErrorData(e).RawMessage();
        // The same message goes into the cache and into the returned rejection.
        // ReplaceRowsCASProbe relies on both, matching the text first and later looking for the
        // cached row.
        MurreRecordRejectedReplicatedEntry(*connection, entry, message);
        const MurreRejectionDetail reason{"reason", message};
        return MurreEncodeRejection(MURRE_REJECT_REQUEST_REJECTED, &reason, 1);
    }
}

// Requires a parsable rejection, the request_rejected class and the needle somewhere in its
// reason. Plain failure text such as "decode_failed,..." therefore does not pass for the expected
// refusal, even if it contains the needle.
bool IsRequestRejectedWith(const std::string& text, const std::string& needle) {
    auto rejection = MurreExtractRejection(text);
    return rejection.present && rejection.rejection_class == MURRE_REJECT_REQUEST_REJECTED &&
           MurreFindRejectionDetail(rejection, "reason").find(needle) != std::string::npos;
}

// The first value of a one-row result as text, or the failure text.
bool OneRow(const unique_ptr<QueryResult>& result, std::string& value, std::string& failure) {
    if (!result) {
        failure = "no result";
        return false;
    }
    // The error must be ruled out before Fetch, since a failed result has no rows to give. A chunk
    // of any size other than one, including several rows, is reported as "no row".
    if (result->HasError()) {
        failure = result->GetError();
        return false;
    }
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() != 1) {
        failure = "no row";
        return false;
    }
    value = chunk->GetValue(0, 0).ToString();
    return true;
}

}  // namespace

// Drives a REPLACE_ROWS update through its outcomes: a seed, a winning update, a stale update
// refused locally, a stale update committed as a no-op, and a half-stale update refused whole.
// Each stage depends on the table state left by the one before, so the order is fixed, and the
// first unexpected answer is returned under a prefix naming its stage.
std::string MurreSharedRuntimeClusterRaftService::ReplaceRowsCASProbe(const std::string& schema,
                                                                      const std::string& table, std::uint64_t b) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    const std::string seed_session = "typed_probe", session = "replace_rows_cas_probe";
    const auto scope = schema + "." + table;
    const auto base = std::to_string(b);
    // Gives each stage its own request id, which the cache lookups at the end rebuild. For schema
    // s, table t and b = 7, the winner's id is "replace_rows_cas_probe:winner:s.t:7".
    const auto step_id = [&](const char* step) { return session + ":" + step + ":" + scope + ":" + base; };
    // Each pair holds an id and a text prefix, and the id is appended to the prefix: {7, "value_"}
    // becomes the row (7, value_7).
    auto rows = [](std::vector<std::pair<std::uint64_t, std::string>> values) {
        auto chunk = make_uniq<DataChunk>();
        chunk->Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, values.size());
        for (idx_t i = 0; i < values.size(); ++i) {
            chunk->SetValue(0, i, Value::UBIGINT(values[i].first));
            chunk->SetValue(1, i, Value(values[i].second + std::to_string(values[i].first)));
        }
        chunk->SetCardinality(values.size());
        return chunk;
    };
    auto replace_rows = [&](const std::string& request_id, std::vector<std::pair<std::uint64_t, std::string>> old_rows,
                            std::vector<std::pair<std::uint64_t, std::string>> new_rows) {
        auto old_chunk = rows(std::move(old_rows));
        auto new_chunk = rows(std::move(new_rows));
        return MurreEncodeReplicatedReplaceRowsMutation(cluster_group_id_, kProbeCatalog, "1", session, request_id,
                                                        schema, table, *old_chunk, *new_chunk);
    };
    // Returns an empty string when the probe may go on, or a "cas_apply_pending" text with the
    // awaited and commit indexes. An applied index of 0 skips the wait.
    auto apply_wait = [&]() -> std::string {
        const auto index = ClusterGroupAppliedIndex();
        if (index != 0 && !WaitForAppliedIndex(index, 5000, cluster_group_id_)) {
            return StringUtil::Format("cas_apply_pending,%llu,%llu", (unsigned long long)index,
                                      (unsigned long long)CommitIndex(cluster_group_id_));
        }
        return std::string();
    };

    // Seed: the schema, the table and the rows (b, value_b), (b+1, value_b+1).
    std::string seed;
    // Leadership is tested again, so a change since the first check shows up as a "seed_failed,"
    // answer instead of an attempt to seed.
    if (!IsClusterGroupLeader()) {
        seed = MurreMakeNotLeaderError("", "");
    } else {
        std::vector<std::string> entries;
        // The schema has to exist before the table and the table before its rows, so the entries
        // are appended one at a time in this order.
        entries.push_back(MurreEncodeReplicatedMutation(
            cluster_group_id_, kProbeCatalog, "1", seed_session, MurreReplicatedPayloadType::CREATE_SCHEMA,
            seed_session + ":schema:" + schema, MurreEncodeCreateSchemaPayload(schema), ""));
        entries.push_back(MurreEncodeReplicatedCreateTableMutation(
            cluster_group_id_, kProbeCatalog, "1", seed_session, seed_session + ":table:" + scope, schema, table,
            {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
        auto seed_rows = rows({{b, "value_"}, {b + 1, "value_"}});
        entries.push_back(MurreEncodeReplicatedAppendChunkMutation(cluster_group_id_, kProbeCatalog, "1", seed_session,
                                                                   seed_session + ":append_chunk:" + scope + ":" +
                                                                       base + ":2",
                                                                   schema, table, *seed_rows, ""));
        const auto start = Clock::now();
        // Starts as a success text so that an unbroken loop leaves it standing. A refusal
        // overwrites it and ends the loop, because the later entries build on the failed one.
        seed = StringUtil::Format("ok,%llu,%lld", 3ULL, 0LL);
        for (const auto& entry : entries) {
            auto result = AppendReplicatedEntry(entry, 60000);
            if (!StringUtil::StartsWith(result, "ok")) {
                seed = result;
                break;
            }
        }
        if (StringUtil::StartsWith(seed, "ok")) seed = StringUtil::Format("ok,%llu,%lld", 3ULL, MicrosSince(start));
    }
    if (!StringUtil::StartsWith(seed, "ok")) return "seed_failed," + seed;
    if (auto pending = apply_wait(); !pending.empty()) return pending;

    // The winner replaces (b, value_b).
    auto winner = AppendReplicatedEntry(replace_rows(step_id("winner"), {{b, "value_"}}, {{b, "winner_"}}), 60000);
    if (!StringUtil::StartsWith(winner, "ok")) return "winner_failed," + winner;
    if (auto pending = apply_wait(); !pending.empty()) return pending;

    // The loser's old row is stale now: refused before proposal, nothing proposed.
    const auto l0 = ClusterGroupAppliedIndex();
    auto loser = ValidateReplaceRowsLocally(*this, instance_,
                                            replace_rows(step_id("loser"), {{b, "value_"}}, {{b, "loser_"}}));
    const auto l1 = ClusterGroupAppliedIndex();
    if (!IsRequestRejectedWith(loser, "old-row precondition failed")) return "loser_not_rejected," + loser;

    // The same stale update committed ends as a no-op.
    const auto a0 = ClusterGroupAppliedIndex();
    auto applied_loser =
        AppendReplicatedEntry(replace_rows(step_id("apply_loser"), {{b, "value_"}}, {{b, "loser_"}}), 60000);
    // The exact text is required, because a plain "ok" would not show that the stale update was
    // recognised as a no-op.
    if (applied_loser != "ok,precondition_noop") return "apply_loser_not_noop," + applied_loser;
    // A no-op still travels through the log, so the applied index is expected to be higher than a0
    // although no row changed.
    const auto a1 = ClusterGroupAppliedIndex();

    // Half stale: refused as a whole.
    const auto p0 = ClusterGroupAppliedIndex();
    // Row b is stale after the winner, but row b+1 still matches its seed. The refusal must
    // therefore name exactly 1 row; with b = 7, value_7 is gone while value_8 is still there.
    auto partial = ValidateReplaceRowsLocally(
        *this, instance_,
        replace_rows(step_id("partial_stale"), {{b, "value_"}, {b + 1, "value_"}}, {{b, "partial_"}, {b + 1, "partial_"}}));
    const auto p1 = ClusterGroupAppliedIndex();
    if (!IsRequestRejectedWith(partial, "old-row precondition failed: 1 row(s)")) {
        return "partial_stale_not_failed_closed," + partial;
    }

    // Verification in the table and in the durable result cache.
    auto connection = BoundConnection(*this, instance_, cluster_group_id_);
    // Both names are quoted because they are pasted into the SQL text, where a parameter cannot
    // stand for a table.
    const auto physical =
        QuoteIdentifier(MurreReplicatedPhysicalSchemaNameForScope(kProbeCatalog, "1", schema)) + "." +
        QuoteIdentifier(table);
    std::string failure;
    std::string row_count, row_value;
    {
        // The aggregate yields one row even when no id matches, so a missing row shows as count 0
        // with a NULL value, which becomes an empty string below.
        auto result = connection->Query(StringUtil::Format(
            "SELECT count(*)::UBIGINT, min(value) FROM %s WHERE id = %llu", physical, (unsigned long long)b));
        if (result->HasError()) return "verify_failed," + result->GetError();
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() != 1) return "verify_failed,no row";
        row_count = chunk->GetValue(0, 0).ToString();
        auto value = chunk->GetValue(1, 0);
        row_value = value.IsNull() ? std::string() : value.ToString();
    }
    // A refusal made before proposal has no log position, so its cached row is sought with index
    // and term 0. The other query wants an index above 0, which tells an outcome reached through
    // the log from a local refusal.
    const std::string cache_refused =
        "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND "
        "tenant_id = ? AND request_id = ? AND outcome_code = ? AND applied_index = 0 AND applied_term = 0 AND "
        "contains(result_metadata, ?)";
    const std::string cache_applied =
        "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND "
        "tenant_id = ? AND request_id = ? AND outcome_code = ? AND applied_index > 0 AND "
        "contains(result_metadata, ?)";
    // Returns an empty string and fills `into` on success, otherwise the prefix followed by the
    // failure. The Prepare error is checked first, since a statement that failed to prepare cannot
    // be executed.
    auto count = [&](const std::string& sql, vector<Value> values, const char* prefix, std::string& into) {
        auto prepared = connection->Prepare(sql);
        unique_ptr<QueryResult> result;
        if (prepared->HasError()) {
            failure = prepared->GetError();
        } else {
            // Passing false asks for a materialized result instead of a streaming one, so the
            // query has finished before OneRow looks at it.
            result = prepared->Execute(values, false);
            if (OneRow(result, into, failure)) return std::string();
        }
        return std::string(prefix) + failure;
    };
    // The values follow the order of the question marks in both cache queries: group, catalog,
    // tenant, request, outcome, then the text to find in the metadata. A change to either query
    // has to keep that order.
    auto cache_values = [&](const std::string& request_id, const std::string& needle) {
        return vector<Value>{Value(cluster_group_id_), Value(kProbeCatalog), Value("1"), Value(request_id),
                             Value("precondition_failed"), Value(needle)};
    };
    std::string loser_refusals, applied_outcomes, partial_refusals, untouched;
    if (auto bad = count(cache_refused, cache_values(step_id("loser"), "old-row precondition failed"),
                         "cache_verify_failed,", loser_refusals);
        !bad.empty()) {
        return bad;
    }
    if (auto bad = count(cache_applied, cache_values(step_id("apply_loser"), "old-row precondition failed"),
                         "apply_cache_verify_failed,", applied_outcomes);
        !bad.empty()) {
        return bad;
    }
    if (auto bad = count(cache_refused, cache_values(step_id("partial_stale"), "old-row precondition failed: 1 row(s)"),
                         "partial_cache_verify_failed,", partial_refusals);
        !bad.empty()) {
        return bad;
    }
    // Counts the seeded row (b+1, value_b+1). It is found only if the half-stale update left its
    // still matching row alone too.
    if (auto bad = count(StringUtil::Format("SELECT count(*)::UBIGINT FROM %s WHERE id = ? AND value = ?", physical),
                         {Value::UBIGINT(b + 1), Value("value_" + std::to_string(b + 1))},
                         "partial_value_verify_failed,", untouched);
        !bad.empty()) {
        return bad;
    }
    // The lookups' counts are reported, not judged, so the caller must compare them. The literal
    // 1s stand for checks that returned early on failure. With b = 7, a quiet group and one row
    // per lookup, the text is "ok,1,winner_7" followed by nine 1s.
    return StringUtil::Format("ok,%s,%s,%u,%s,%u,%u,%s,%u,%u,%s,%s", row_count, row_value, l0 == l1 ? 1u : 0u,
                              loser_refusals, 1u, a1 > a0 ? 1u : 0u, applied_outcomes, 1u, p0 == p1 ? 1u : 0u,
                              partial_refusals, untouched);
}

// Wraps a schema, a table and an append in one transaction batch, under the caller's catalog and
// tenant instead of the probe catalog used elsewhere. Unlike the replace-table probe it refuses a
// count of 0.
std::string MurreSharedRuntimeClusterRaftService::AppendRaftTransactionBatchProbe(
    const std::string& catalog_id, const std::string& tenant_id, const std::string& schema, const std::string& table,
    std::uint64_t first, std::uint64_t count) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count < 1 || count > STANDARD_VECTOR_SIZE) {
        throw InvalidInputException(
            "murre_raft_transaction_batch_probe count must be between 1 and STANDARD_VECTOR_SIZE");
    }
    const std::string session = "transaction_batch_probe";
    const auto scope = schema + "." + table;
    const auto span = std::to_string(first) + ":" + std::to_string(count);
    // Children are listed in dependency order, and each keeps its own request id next to the id of
    // the enclosing batch.
    std::vector<std::string> children;
    children.push_back(MurreEncodeReplicatedMutation(
        cluster_group_id_, catalog_id, tenant_id, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
        session + ":schema:" + schema, MurreEncodeCreateSchemaPayload(schema), ""));
    children.push_back(MurreEncodeReplicatedCreateTableMutation(
        cluster_group_id_, catalog_id, tenant_id, session, session + ":table:" + scope, schema, table, {"id", "value"},
        {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {}));
    DataChunk rows;
    FillProbeRows(rows, first, count, "batch_");
    children.push_back(MurreEncodeReplicatedAppendChunkMutation(cluster_group_id_, catalog_id, tenant_id, session,
                                                                session + ":append_chunk:" + scope + ":" + span, schema,
                                                                table, rows, ""));
    auto batch = MurreEncodeReplicatedTransactionBatchMutation(cluster_group_id_, catalog_id, tenant_id, session,
                                                               session + ":transaction_batch:" + scope + ":" + span,
                                                               children, "");
    const auto start = Clock::now();
    // The identical bytes, request id included, are appended twice, so the second round is a
    // replay of the first. Both must answer "ok", and the reported time covers the two together.
    for (int round = 0; round < 2; ++round) {
        auto result = AppendReplicatedEntry(batch, 60000);
        if (!StringUtil::StartsWith(result, "ok")) return result;
    }
    return StringUtil::Format("ok,2,%llu,%lld", (unsigned long long)count, MicrosSince(start));
}

// Lets many threads ask for a read barrier at the same moment and reports how many requests and
// proposals that took. Fewer proposals than requests means that readers shared them.
std::string MurreSharedRuntimeClusterRaftService::LinearizableReadBarrierProbeMany(std::uint64_t readers) {
    if (readers < 1 || readers > 128) {
        throw InvalidInputException("murre_raft_read_barrier_probe_many readers must be between 1 and 128");
    }
    if (!IsStarted()) return "raft_not_started";
    if (!IsClusterGroupLeader()) return MurreMakeNotLeaderError(MurreLeaderIdDetail(ClusterGroupLeaderId()), "");
    // Starting values for the differences reported below. The waiters figure is not a difference
    // but the counter as it stands after the joins.
    const auto requests = counters_.read_barrier_requests.load();
    const auto proposals = counters_.read_barrier_proposals.load();
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    std::atomic<std::uint64_t> ok{0};
    std::promise<void> gate;
    // Each thread waits on the shared future, so the readers start together instead of one by one
    // as their threads are created.
    auto opened = gate.get_future().share();
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            opened.wait();
            auto text = LinearizableReadBarrier(cluster_group_id_);
            // An empty text means the barrier succeeded; anything else is an error, kept under the
            // mutex because several threads may append at once.
            if (text.empty()) {
                ok.fetch_add(1);
            } else {
                std::lock_guard<std::mutex> lock(errors_mutex);
                errors.push_back(std::move(text));
            }
        });
    }
    // Must come before the joins, since every reader blocks until the gate opens and the joins
    // would otherwise wait forever.
    gate.set_value();
    for (auto& t : threads) t.join();
    if (errors.empty()) {
        return StringUtil::Format("ok,readers=%llu,requests=%llu,proposals=%llu,waiters=%llu",
                                  (unsigned long long)readers,
                                  (unsigned long long)(counters_.read_barrier_requests.load() - requests),
                                  (unsigned long long)(counters_.read_barrier_proposals.load() - proposals),
                                  (unsigned long long)counters_.read_barrier_waiters.load());
    }
    return StringUtil::Format("failed,ok=%llu,errors=%llu,first=%s,waiters=%llu", (unsigned long long)ok.load(),
                              (unsigned long long)errors.size(), errors.front(),
                              (unsigned long long)counters_.read_barrier_waiters.load());
}

// Works on any named group, so the leadership that counts is that of this group, not of the
// cluster group the other probes check.
std::string MurreSharedRuntimeClusterRaftService::CreateRaftSnapshotProbe(const std::string& group) {
    if (group.empty()) return "target_group_required";
    auto runtime = RuntimeUnderLifecycleLock();
    if (!runtime) return "raft_not_started";
    // Tested before leadership, so that an unknown group is reported as missing and not as led by
    // another node.
    if (!runtime->StatusForGroup(group)) return "group_not_found," + group;
    if (!runtime->IsLeaderForGroup(group)) {
        return MurreMakeNotLeaderError(MurreLeaderIdDetail(runtime->LeaderIdForGroup(group)), group);
    }
    const auto index = runtime->CreateSnapshotForGroup(group);
    // Index 0 is the failure value; any other is the snapshot's index, printed ahead of the
    // group's commit index, which is read afterwards and may have moved on.
    if (index == 0) return "snapshot_failed," + group;
    return StringUtil::Format("ok,%s,%llu,%llu", group, (unsigned long long)index,
                              (unsigned long long)runtime->CommitIndexForGroup(group));
}

}  // namespace duckdb
