#include "sessionferry/src/arrow_convert.hpp"

#include "sessionferry/src/schemas.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sessionferry::arrow_convert {

namespace {

using namespace columnar;

using AnyBuilder = std::variant<StringBuilder, Int32Builder, Int64Builder, Float64Builder, BooleanBuilder>;

// Column builders in schema order, pre-sized for n rows; each row is appended with `<<`
// in column order, and the value's C++ type picks the builder.
class BatchBuilder {
   public:
    BatchBuilder(SchemaRef schema, std::size_t n, std::initializer_list<std::pair<std::string_view, std::size_t>> bytes)
        : schema_(std::move(schema)) {
        auto rows = static_cast<std::int64_t>(n);
        for (const auto& f : schema_->fields) {
            switch (f.type.id) {
                case TypeId::Utf8: {
                    std::size_t reserve = 1024;
                    for (auto [name, per_row] : bytes)
                        if (name == f.name) reserve = per_row * n;
                    cols_.emplace_back(std::in_place_type<StringBuilder>, std::max<std::int64_t>(rows, 1), reserve);
                    break;
                }
                case TypeId::Int32:
                    cols_.emplace_back(std::in_place_type<Int32Builder>, f.type, rows);
                    break;
                case TypeId::Float64:
                    cols_.emplace_back(std::in_place_type<Float64Builder>, f.type, rows);
                    break;
                case TypeId::Boolean:
                    cols_.emplace_back(std::in_place_type<BooleanBuilder>, rows);
                    break;
                default:
                    cols_.emplace_back(std::in_place_type<Int64Builder>, f.type, rows);
                    break;
            }
        }
    }

    BatchBuilder& row() {
        next_ = 0;
        return *this;
    }
    BatchBuilder& operator<<(const std::string& v) {
        return put<StringBuilder>([&](auto& b) { b.append(v); });
    }
    BatchBuilder& operator<<(const OptText& v) {
        return put<StringBuilder>([&](auto& b) { b.append_opt(v); });
    }
    BatchBuilder& operator<<(std::int64_t v) {
        return put<Int64Builder>([&](auto& b) { b.append(v); });
    }
    BatchBuilder& operator<<(std::int32_t v) {
        return put<Int32Builder>([&](auto& b) { b.append(v); });
    }
    BatchBuilder& operator<<(const OptI64& v) {
        return put<Int64Builder>([&](auto& b) { append_opt_i64(b, v); });
    }
    BatchBuilder& operator<<(const OptF64& v) {
        return put<Float64Builder>([&](auto& b) { append_opt_f64(b, v); });
    }
    BatchBuilder& operator<<(const OptBool& v) {
        return put<BooleanBuilder>([&](auto& b) { append_opt_bool(b, v); });
    }
    BatchBuilder& operator<<(UtcTime v) {
        return put<Int64Builder>([&](auto& b) { b.append(to_micros(v)); });
    }

    qm::Result<RecordBatch> finish() {
        std::vector<Array> arrays;
        arrays.reserve(cols_.size());
        for (auto& c : cols_) arrays.push_back(std::visit([](auto& b) { return b.finish(); }, c));
        return RecordBatch::make(schema_, std::move(arrays));
    }

   private:
    template <class B, class F>
    BatchBuilder& put(F&& f) {
        f(std::get<B>(cols_[next_++]));
        return *this;
    }
    SchemaRef schema_;
    std::vector<AnyBuilder> cols_;
    std::size_t next_ = 0;
};

// Each kind's columns in schema order, written once for the batch builder and the size count.
template <class Out>
Out& put_row(Out& o, const ConversationRecord& r) {
    return o << r.session_id << r.message_uuid << r.parent_uuid << r.ts << r.msg_type << r.role << r.model
             << r.content_text << r.content_types << r.stop_reason << r.is_sidechain << r.is_subagent << r.agent_id
             << r.user_type << r.cc_version << r.input_tokens << r.output_tokens << r.cache_write_tokens
             << r.cache_read_tokens << r.service_tier << r.project_path << r.git_branch << r.request_id << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const ToolCallRecord& r) {
    return o << r.session_id << r.message_uuid << r.tool_use_id << r.ts << r.tool_name << r.tool_input_command
             << r.tool_input_path << r.tool_input_pattern << r.tool_input_description << r.tool_input_json
             << r.tool_result_content << r.tool_result_is_error << r.tool_result_status << r.duration_ms << r.model
             << r.project_path << r.git_branch << r.is_subagent << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const SessionRecord& r) {
    return o << r.session_id << r.event_type << r.ts << r.project_path << r.git_branch << r.cc_version << r.pid
             << r.duration_secs << r.message_count << r.tool_call_count << r.total_input_tokens << r.total_output_tokens
             << r.total_cost_usd << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const DebugLogRecord& r) {
    return o << r.session_id << r.ts << r.log_level << r.log_message << r.log_component << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const TelemetryRecord& r) {
    return o << r.session_id << r.event_name << r.ts << r.model << r.device_id << r.user_type << r.entrypoint
             << r.is_interactive << r.cc_version << r.platform << r.betas << r.metadata_json << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const FileEditRecord& r) {
    return o << r.session_id << r.ts << r.file_path << r.file_hash << r.version << r.file_size_bytes << r.file_extension
             << r.language << r.lines_added << r.lines_removed << r.project_path << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const CostRecord& r) {
    return o << r.date_str << r.ts << r.model << r.input_tokens << r.output_tokens << r.cache_read_tokens
             << r.cache_write_tokens << r.total_cost_usd << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const PromptRecord& r) {
    return o << r.ts << r.prompt_text << r.project_path << r.has_pasted_content << r.prompt_length << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const ActivityRecord& r) {
    return o << r.date_str << r.ts << r.message_count << r.session_count << r.tool_call_count << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const SubagentRecord& r) {
    return o << r.parent_session_id << r.agent_id << r.agent_type << r.ts << r.message_count << r.tool_call_count
             << r.total_input_tokens << r.total_output_tokens << r.total_cache_read_tokens << r.duration_ms
             << r.project_path << r.git_branch << r.user_id;
}
template <class Out>
Out& put_row(Out& o, const TaskRecord& r) {
    return o << r.session_id << r.task_id << r.ts << r.source_type << r.title << r.description << r.status << r.priority
             << r.blocks << r.blocked_by << r.project_path << r.user_id;
}

// Bytes a record adds to its batch's columns: text bytes plus their offsets, eight bytes for
// every other value.
struct ColumnBytes {
    std::size_t bytes = 0;
    ColumnBytes& operator<<(const std::string& v) {
        bytes += v.size() + 4;
        return *this;
    }
    ColumnBytes& operator<<(const OptText& v) {
        bytes += (v ? v->size() : 0) + 4;
        return *this;
    }
    template <class T>
    ColumnBytes& operator<<(const T&) {
        bytes += 8;
        return *this;
    }
};

}  // namespace

std::size_t column_bytes(const ParsedRecord& record) {
    return std::visit(
        [](const auto& r) {
            ColumnBytes c;
            return put_row(c, r).bytes;
        },
        record.value());
}

std::int64_t to_micros(UtcTime t) {
    return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void append_opt_i64(Int64Builder& b, const OptI64& v) {
    b.append_opt(v);
}
void append_opt_f64(Float64Builder& b, const OptF64& v) {
    b.append_opt(v);
}
void append_opt_bool(BooleanBuilder& b, const OptBool& v) {
    b.append_opt(v);
}

qm::Result<RecordBatch> conversations_to_batch(std::span<const ConversationRecord> rs) {
    BatchBuilder b(schemas::conversation_schema(), rs.size(),
                   {{"session_id", 36},
                    {"message_uuid", 36},
                    {"parent_uuid", 36},
                    {"msg_type", 10},
                    {"role", 10},
                    {"model", 30},
                    {"stop_reason", 10},
                    {"agent_id", 20},
                    {"user_type", 10},
                    {"cc_version", 10},
                    {"service_tier", 10},
                    {"git_branch", 20},
                    {"request_id", 40},
                    {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> tool_calls_to_batch(std::span<const ToolCallRecord> rs) {
    BatchBuilder b(schemas::tool_call_schema(), rs.size(),
                   {{"session_id", 36},
                    {"message_uuid", 36},
                    {"tool_use_id", 36},
                    {"tool_name", 10},
                    {"tool_result_status", 10},
                    {"model", 30},
                    {"git_branch", 20},
                    {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> sessions_to_batch(std::span<const SessionRecord> rs) {
    BatchBuilder b(schemas::session_schema(), rs.size(),
                   {{"session_id", 36}, {"event_type", 10}, {"git_branch", 20}, {"cc_version", 10}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> debug_logs_to_batch(std::span<const DebugLogRecord> rs) {
    BatchBuilder b(schemas::debug_log_schema(), rs.size(),
                   {{"session_id", 36}, {"log_level", 6}, {"log_component", 20}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> telemetry_to_batch(std::span<const TelemetryRecord> rs) {
    BatchBuilder b(schemas::telemetry_schema(), rs.size(),
                   {{"session_id", 36},
                    {"event_name", 30},
                    {"model", 30},
                    {"device_id", 64},
                    {"user_type", 10},
                    {"entrypoint", 10},
                    {"cc_version", 10},
                    {"platform", 10},
                    {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> file_edits_to_batch(std::span<const FileEditRecord> rs) {
    BatchBuilder b(schemas::file_edit_schema(), rs.size(),
                   {{"session_id", 36}, {"file_hash", 16}, {"file_extension", 5}, {"language", 10}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> costs_to_batch(std::span<const CostRecord> rs) {
    BatchBuilder b(schemas::cost_schema(), rs.size(), {{"date_str", 10}, {"model", 30}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> prompts_to_batch(std::span<const PromptRecord> rs) {
    BatchBuilder b(schemas::prompt_schema(), rs.size(), {{"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> activity_to_batch(std::span<const ActivityRecord> rs) {
    BatchBuilder b(schemas::activity_schema(), rs.size(), {{"date_str", 10}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> subagents_to_batch(std::span<const SubagentRecord> rs) {
    BatchBuilder b(
        schemas::subagent_schema(), rs.size(),
        {{"parent_session_id", 36}, {"agent_id", 20}, {"agent_type", 20}, {"git_branch", 20}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

qm::Result<RecordBatch> tasks_to_batch(std::span<const TaskRecord> rs) {
    BatchBuilder b(
        schemas::task_schema(), rs.size(),
        {{"session_id", 36}, {"task_id", 36}, {"source_type", 5}, {"status", 12}, {"priority", 8}, {"user_id", 30}});
    for (const auto& r : rs) put_row(b.row(), r);
    return b.finish();
}

}  // namespace sessionferry::arrow_convert
