#pragma once
// Records of one kind into one record batch of their topic's schema.
#include "common/error.hpp"
#include "sessionferry/src/columnar.hpp"
#include "sessionferry/src/records.hpp"

#include <span>

namespace sessionferry::arrow_convert {

using columnar::RecordBatch;
using namespace records;

qm::Result<RecordBatch> conversations_to_batch(std::span<const ConversationRecord> records);
qm::Result<RecordBatch> tool_calls_to_batch(std::span<const ToolCallRecord> records);
qm::Result<RecordBatch> sessions_to_batch(std::span<const SessionRecord> records);
qm::Result<RecordBatch> debug_logs_to_batch(std::span<const DebugLogRecord> records);
qm::Result<RecordBatch> telemetry_to_batch(std::span<const TelemetryRecord> records);
qm::Result<RecordBatch> file_edits_to_batch(std::span<const FileEditRecord> records);
qm::Result<RecordBatch> costs_to_batch(std::span<const CostRecord> records);
qm::Result<RecordBatch> prompts_to_batch(std::span<const PromptRecord> records);
qm::Result<RecordBatch> activity_to_batch(std::span<const ActivityRecord> records);
qm::Result<RecordBatch> subagents_to_batch(std::span<const SubagentRecord> records);
qm::Result<RecordBatch> tasks_to_batch(std::span<const TaskRecord> records);

void append_opt_i64(columnar::Int64Builder& b, const OptI64& v);
void append_opt_f64(columnar::Float64Builder& b, const OptF64& v);
void append_opt_bool(columnar::BooleanBuilder& b, const OptBool& v);

// About how many bytes `record` adds to the columns of its batch.
std::size_t column_bytes(const ParsedRecord& record);

// Microseconds since the epoch; sub-microsecond digits are dropped (floor).
std::int64_t to_micros(UtcTime t);

}  // namespace sessionferry::arrow_convert
