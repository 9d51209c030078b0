#pragma once
// The byte-budget probe: the per-peer in-flight byte budget driven against a live peer, first
// through the multi-group transport, then through fresh stand-alone clients while the process's
// resident memory is watched.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace duckdb {

struct MurreRaftHttpResponse;

// How a local admission refusal reads: curl code 81 with "byte budget" in its text is a byte-budget
// refusal, any other code-81 text (a full request queue) a count refusal.
enum class MurreBudgetRefusal { none, byte_budget, request_count };
MurreBudgetRefusal MurreClassifyBudgetRefusal(const MurreRaftHttpResponse& response);
// A control request's exception text names a budget refusal: its byte budget or a full queue.
bool MurreControlRefusalIsBudget(const std::string& exception_text);

struct MurreProductionTransportBudgetProbeResult {
    uint64_t groups = 0;
    uint64_t shared_http_clients = 0;
    uint64_t bulk_callbacks = 0;
    uint64_t bulk_byte_rejections = 0;
    uint64_t generation_bulk_callbacks = 0;
    uint64_t control_callbacks = 0;
    uint64_t current_bytes = 0;
    bool generation_budget_shared = false;
    bool generation_bulk_rejected = false;
    bool control_byte_budget_rejected = false;
};

struct MurreQueuedStopProbeResult {
    uint64_t attempts = 0;
    uint64_t callbacks = 0;
    uint64_t cancelled = 0;
    uint64_t current_bytes = 0;
    uint64_t elapsed_ms = 0;
};

// (range, growth per cycle) of the second half of the samples: growth is the median pairwise
// slope, 0 when negative or when fewer than two samples remain.
std::pair<int64_t, int64_t> MurreSummarizeRssTail(const std::vector<int64_t>& samples);
// The resident size from /proc/self/statm; 0 when it cannot be read.
uint64_t MurreResidentMemoryBytes();

MurreProductionTransportBudgetProbeResult ProbeProductionMultiGroupTransportBudget(
    const std::string& peer_uri, const std::string& peer_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, uint64_t bulk_body_bytes, uint64_t bulk_attempts,
    uint64_t timeout_ms);
// The probe's JSON line. IOException for a phase that cannot complete.
std::string ProbeMurreRaftTransportByteBudget(const std::string& peer_uri, const std::string& peer_node_id,
                                              const std::string& cert_file, const std::string& key_file,
                                              const std::string& client_ca_file, uint64_t bulk_body_bytes,
                                              uint64_t bulk_attempts, uint64_t timeout_ms, uint64_t cycles);

}  // namespace duckdb
