#include "sessionferry/src/ingestion/transcript_reader.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "sessionferry/src/parser/json.hpp"
#include "sessionferry/src/parser/session.hpp"
#include "sessionferry/src/record_bounds.hpp"

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using records::ParsedRecord;

namespace {

std::string text_of(const fs::path& p) {
    return qm::utf8::lossy(p.string());
}

// The session folder holding a "subagents" folder on the way from `projects` to `file`.
std::optional<fs::path> subagent_parent(const fs::path& file, const fs::path& projects) {
    std::optional<fs::path> parent;
    fs::path prev;
    for (const auto& part : file.lexically_relative(projects).parent_path()) {
        if (part == "subagents") parent = prev;
        prev = part;
    }
    return parent;
}

}  // namespace

std::string extract_project_path(const fs::path& file) {
    if (!file.has_parent_path()) return "";
    for (fs::path dir = file.parent_path(); dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path())
        if (dir.parent_path().filename() == "projects") return text_of(dir);
    return text_of(file.parent_path());
}

std::optional<std::uint64_t> open_call_at(const state::BackfillState& s, const std::string& path) {
    auto it = s.open_calls.find(path);
    if (it == s.open_calls.end()) return std::nullopt;
    return it->second;
}

TranscriptReader::TranscriptReader(const fs::path& file, const fs::path& projects, std::string_view user_id)
    : progress_(subagent_parent(file, projects) ? records::topics::subagents : records::topics::conversations),
      user_id_(user_id) {
    if (auto parent = subagent_parent(file, projects)) {
        Subagent s;
        s.parent = parent->empty() ? "unknown" : parser::name_or_unknown(*parent);
        s.agent_id = parser::subagent_id(file);
        s.agent_type = parser::subagent_type(file);
        ctx_ = parser::subagent_context(s.parent, s.agent_id, user_id);
        subagent_ = std::move(s);
    } else {
        ctx_.session_id = parser::file_stem_or_unknown(file);
        ctx_.project_path = extract_project_path(file);
        ctx_.user_id = std::string(user_id);
    }
}

LineScan TranscriptReader::read(int fd, std::uint64_t from, const Emit& emit, const SkippedLine& skipped,
                                const RecordLine& seen, const std::function<bool()>& stop) {
    auto on_line = [&](std::string_view line, std::uint64_t start, std::uint64_t end) {
        if (seen) seen(line, start, end);
        LineSpan at{.start = start, .end = end, .digest = line_digest(line)};
        for (auto& r : parser::parse_session_line(line, ctx_)) {
            if (subagent_) subagent_->tally.add(r);
            LineSpan place = at;
            if (auto* call = r.get_if<records::ToolCallRecord>()) {
                // A call is made by its tool-use line: reading it again starts there.
                if (auto since = pending_since_.find(call->tool_use_id); since != pending_since_.end()) {
                    place.start = since->second.start;
                    pending_since_.erase(since);
                    made_by_.erase(call->tool_use_id);
                }
            }
            records::bound_text_fields(r);
            emit(std::move(r), place);
        }
        // A call is made by the latest line that used its id: one that comes again replaces it.
        for (const auto& id : ctx_.tool_uses_of_line) {
            auto call = ctx_.pending_tool_calls.find(id);
            if (call == ctx_.pending_tool_calls.end()) continue;
            pending_since_[id] = at;
            made_by_[id] = MadeBy{ctx_.response_of_line, ctx_.sidechain_line};
            // A call waiting for its result holds only what will be sent of it.
            records::ParsedRecord held(std::move(call->second));
            records::bound_text_fields(held);
            call->second = std::get<records::ToolCallRecord>(std::move(held.value()));
        }
        release_answered_calls(at, emit);
    };
    return read_record_lines(fd, from, on_line, skipped, stop);
}

void TranscriptReader::release_answered_calls(const LineSpan& at, const Emit& emit) {
    // The model is called again only once every result of its previous response is in. In a
    // main transcript, sidechain lines (older sub-agents written inline) belong to another
    // chain and show nothing about the main one; a sub-agent file is one chain.
    const std::string& response = ctx_.response_of_line;
    if (response.empty() || (!subagent_ && ctx_.sidechain_line)) return;
    std::vector<std::pair<LineSpan, std::string>> released;
    for (const auto& [id, _] : ctx_.pending_tool_calls) {
        auto made = made_by_.find(id);
        if (made == made_by_.end() || made->second.response == response || (!subagent_ && made->second.sidechain))
            continue;
        auto since = pending_since_.find(id);
        LineSpan place{.start = since == pending_since_.end() ? at.start : since->second.start,
                       .end = at.end,
                       .released = true,
                       .digest = at.digest};
        released.emplace_back(place, id);
    }
    std::sort(released.begin(), released.end(),
              [](const auto& a, const auto& b) { return a.first.start < b.first.start; });
    for (auto& [place, id] : released) {
        auto call = ctx_.pending_tool_calls.extract(id);
        pending_since_.erase(id);
        made_by_.erase(id);
        ParsedRecord r(std::move(call.mapped()));
        if (subagent_) subagent_->tally.add(r);
        emit(std::move(r), place);
    }
}

std::optional<records::SubagentRecord> TranscriptReader::summary() const {
    if (!subagent_) return std::nullopt;
    parser::SubagentTally tally = subagent_->tally;
    for (const auto& [_, call] : ctx_.pending_tool_calls) tally.add(ParsedRecord(call));
    return tally.record(subagent_->parent, subagent_->agent_id, subagent_->agent_type, ctx_, user_id_);
}

std::optional<std::uint64_t> TranscriptReader::oldest_open_call() const {
    std::optional<std::uint64_t> oldest;
    for (const auto& [id, at] : pending_since_)
        if (ctx_.pending_tool_calls.contains(id) && (!oldest || at.start < *oldest)) oldest = at.start;
    return oldest;
}

std::vector<std::pair<records::ToolCallRecord, LineSpan>> TranscriptReader::take_pending_tool_calls() {
    std::vector<std::pair<records::ToolCallRecord, LineSpan>> out;
    for (auto& [id, call] : ctx_.pending_tool_calls) {
        auto since = pending_since_.find(id);
        out.emplace_back(std::move(call), since == pending_since_.end() ? LineSpan{} : since->second);
        if (subagent_) subagent_->tally.add(ParsedRecord(out.back().first));
    }
    ctx_.pending_tool_calls.clear();
    pending_since_.clear();
    made_by_.clear();
    return out;
}

}  // namespace sessionferry::ingestion
