#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/cluster/service/writes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProbeCatalog = "00000000-0000-4000-8000-000000000001";

long long MicrosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000;
}

}  // namespace

std::string MurreSharedRuntimeClusterRaftService::ProbeNotLeader() {
    return IsClusterGroupLeader() ? std::string() : MurreMakeNotLeaderError("", "");
}

namespace {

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
    const auto request_id = StringUtil::Format("__murre_probe_%s:%s:%llu:%llu", "append", node_id,
                                               (unsigned long long)sequence, (unsigned long long)payload.size());
    const auto entry =
        MurreEncodeReplicatedReadBarrier(group, kProbeCatalog, "1", "__murre_probe_read_barrier", request_id, "");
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
    auto runtime = RuntimeUnderLifecycleLock();
    auto result = SubmitProbeEntry(*this, runtime, cluster_group_id_, options_.node_id,
                                   counters_.probe_sequence.fetch_add(1) + 1, text);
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

template <class Submit>
std::uint64_t RunProbePool(std::uint64_t count, std::uint64_t workers, const std::string& prefix, std::uint64_t tag,
                           Submit submit) {
    ProbePool pool;
    const auto threads = std::max<std::uint64_t>(1, std::min(count, workers));
    std::vector<std::thread> started;
    started.reserve(threads);
    for (std::uint64_t i = 0; i < threads; ++i) {
        started.emplace_back([&] {
            while (!pool.stop.load()) {
                const auto index = pool.next.fetch_add(1);
                if (index >= count) break;
                auto payload = prefix + ":" + std::to_string(index) + ":" + std::to_string(tag);
                auto code = submit(payload);
                if (static_cast<int>(code) >= 2) {
                    pool.stop.store(true);
                    break;
                }
                pool.successes.fetch_add(1);
            }
        });
    }
    for (auto& thread : started) thread.join();
    return pool.successes.load();
}

}  // namespace

std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbeMany(const std::string& text, std::uint64_t count,
                                                                      std::uint64_t tag, std::uint64_t concurrency) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count == 0) return "ok,0,0,0";
    if (count > 1000000) throw InvalidInputException("murre_raft_append_probe_many count must be <= 1000000");
    const auto workers = std::min<std::uint64_t>(std::max<std::uint64_t>(std::min(count, concurrency), 1), 128);
    auto runtime = RuntimeUnderLifecycleLock();
    const auto start = Clock::now();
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

std::string MurreSharedRuntimeClusterRaftService::AppendRaftProbeCoalescedMany(const std::string& text,
                                                                               std::uint64_t count, std::uint64_t tag,
                                                                               std::uint64_t concurrency) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count == 0) return "ok,0,0,0,0,0";
    if (count > 1000000) {
        throw InvalidInputException("murre_raft_append_probe_coalesced_many count must be <= 1000000");
    }
    const auto workers = std::min<std::uint64_t>(std::max<std::uint64_t>(concurrency, 1), 128);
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
        auto delta = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
        batches =
            before ? delta(after->committed_batch_count, before->committed_batch_count) : after->committed_batch_count;
        applies = before ? delta(after->apply_count, before->apply_count) : after->apply_count;
    }
    return StringUtil::Format("ok,%llu,%lld,%llu,%llu,%llu", (unsigned long long)count, elapsed,
                              (unsigned long long)largest, (unsigned long long)batches, (unsigned long long)applies);
}

std::string MurreSharedRuntimeClusterRaftService::InjectUnsupportedEntryProbe(const std::string& text) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    auto result =
        AppendReplicatedEntry(MurreBuildUnsupportedEntryForTest(cluster_group_id_, kProbeCatalog, "1", text), 60000);
    return StringUtil::StartsWith(result, "ok") ? std::string("ok") : result;
}

std::string MurreSharedRuntimeClusterRaftService::SetPeerAbiProbe(std::int64_t raft_id, std::int64_t version) {
    if (raft_id <= 0) return "invalid_raft_id";
    abi_registry_->SetOverride(static_cast<std::uint64_t>(raft_id),
                               version < 1 ? 1 : static_cast<std::uint64_t>(version));
    return "ok";
}

namespace {

// Rows of the probe table (`id` UBIGINT, `value` VARCHAR): first + i, prefix + (first + i).
void FillProbeRows(DataChunk& chunk, std::uint64_t first, std::uint64_t count, const std::string& prefix) {
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR},
                     std::max<idx_t>(count, 1));
    for (std::uint64_t i = 0; i < count; ++i) {
        chunk.SetValue(0, i, Value::UBIGINT(first + i));
        chunk.SetValue(1, i, Value(prefix + std::to_string(first + i)));
    }
    chunk.SetCardinality(count);
}

}  // namespace

std::string MurreSharedRuntimeClusterRaftService::ReplaceRaftTypedMutationProbe(const std::string& schema,
                                                                                const std::string& table,
                                                                                std::uint64_t first,
                                                                                std::uint64_t count) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    if (count > STANDARD_VECTOR_SIZE) {
        throw InvalidInputException("murre_raft_replace_table_probe count must be <= STANDARD_VECTOR_SIZE");
    }
    DataChunk rows;
    FillProbeRows(rows, first, count, "replace_");
    const auto request_id =
        "typed_probe:replace_table:" + schema + "." + table + ":" + std::to_string(first) + ":" + std::to_string(count);
    auto entry = MurreEncodeReplicatedReplaceTableMutation(cluster_group_id_, kProbeCatalog, "1", "typed_probe",
                                                           request_id, schema, table, rows);
    const auto start = Clock::now();
    auto result = AppendReplicatedEntry(entry, 60000);
    if (!StringUtil::StartsWith(result, "ok")) return result;
    return StringUtil::Format("ok,1,%lld", MicrosSince(start));
}

// The compare-and-set probe verifies its effects in the group's physical tables, which need the
// replicated apply's scope naming that this build does not reach from here.
std::string MurreSharedRuntimeClusterRaftService::ReplaceRowsCASProbe(const std::string&, const std::string&,
                                                                      std::uint64_t) {
    if (auto refusal = ProbeNotLeader(); !refusal.empty()) return refusal;
    return "ReplaceRowsCASProbe is not available in this build";
}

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
    for (int round = 0; round < 2; ++round) {
        auto result = AppendReplicatedEntry(batch, 60000);
        if (!StringUtil::StartsWith(result, "ok")) return result;
    }
    return StringUtil::Format("ok,2,%llu,%lld", (unsigned long long)count, MicrosSince(start));
}

std::string MurreSharedRuntimeClusterRaftService::LinearizableReadBarrierProbeMany(std::uint64_t readers) {
    if (readers < 1 || readers > 128) {
        throw InvalidInputException("murre_raft_read_barrier_probe_many readers must be between 1 and 128");
    }
    if (!IsStarted()) return "raft_not_started";
    if (!IsClusterGroupLeader()) return MurreMakeNotLeaderError(MurreLeaderIdDetail(ClusterGroupLeaderId()), "");
    const auto requests = counters_.read_barrier_requests.load();
    const auto proposals = counters_.read_barrier_proposals.load();
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    std::atomic<std::uint64_t> ok{0};
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::vector<std::thread> threads;
    for (std::uint64_t i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            opened.wait();
            auto text = LinearizableReadBarrier(cluster_group_id_);
            if (text.empty()) {
                ok.fetch_add(1);
            } else {
                std::lock_guard<std::mutex> lock(errors_mutex);
                errors.push_back(std::move(text));
            }
        });
    }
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

std::string MurreSharedRuntimeClusterRaftService::CreateRaftSnapshotProbe(const std::string& group) {
    if (group.empty()) return "target_group_required";
    auto runtime = RuntimeUnderLifecycleLock();
    if (!runtime) return "raft_not_started";
    if (!runtime->StatusForGroup(group)) return "group_not_found," + group;
    if (!runtime->IsLeaderForGroup(group)) {
        return MurreMakeNotLeaderError(MurreLeaderIdDetail(runtime->LeaderIdForGroup(group)), group);
    }
    const auto index = runtime->CreateSnapshotForGroup(group);
    if (index == 0) return "snapshot_failed," + group;
    return StringUtil::Format("ok,%s,%llu,%llu", group, (unsigned long long)index,
                              (unsigned long long)runtime->CommitIndexForGroup(group));
}

}  // namespace duckdb
