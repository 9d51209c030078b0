#pragma once
// One session or sub-agent transcript below <claude_dir>/projects, read the same way by the
// backfill and the watcher: complete lines from a byte position on, parsed with one context
// per file. A sub-agent transcript also keeps the running totals of its summary record,
// which is refreshed whenever the file grew.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sessionferry/src/ingestion/line_reader.hpp"
#include "sessionferry/src/ingestion/progress.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/traits.hpp"

namespace sessionferry::ingestion {

// The project folder of a transcript: its first ancestor directly below a "projects" folder,
// else its parent folder.
std::string extract_project_path(const std::filesystem::path& file);

// Where a line lies in its file: its first byte and just after its line feed. A tool call
// spans from its tool-use line to the line that settled it.
struct LineSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // A tool call given up on: the model answered again after it, so its result cannot come.
    bool released = false;
    std::uint64_t digest = 0;  // of the line that gave the record
};

// Where the state says the oldest tool call of the file still open was made.
std::optional<std::uint64_t> open_call_at(const state::BackfillState& s, const std::string& path);
// A call given up on at or after that place was still open when the state was saved, so no
// run sent it, however far the file's other records were delivered.
inline bool still_open(const LineSpan& at, std::optional<std::uint64_t> open_at) {
    return at.released && open_at && at.start >= *open_at;
}

class TranscriptReader {
   public:
    TranscriptReader(const std::filesystem::path& file, const std::filesystem::path& projects,
                     std::string_view user_id);

    bool subagent() const { return subagent_.has_value(); }
    const FileProgress& progress() const { return progress_; }
    SessionContext& context() { return ctx_; }

    using Emit = std::function<void(records::ParsedRecord record, const LineSpan& line)>;
    // Parses the complete lines from `from` on. Each record goes to `emit` with the place of
    // its line, its text fields bounded. A tool call whose result has not come when the model
    // answers again goes out then, without its result. `seen`, when given, is told of each
    // line before it is parsed; reading ends after the line at which `stop` says so.
    LineScan read(int fd, std::uint64_t from, const Emit& emit, const SkippedLine& skipped, const RecordLine& seen = {},
                  const std::function<bool()>& stop = {});

    // Sub-agent files: the summary of every line read so far, tool calls still waiting for
    // their result included.
    std::optional<records::SubagentRecord> summary() const;
    // Where the oldest tool call still waiting for its result was made: reading again from
    // there derives it anew.
    std::optional<std::uint64_t> oldest_open_call() const;
    // Tool calls still waiting for their result, with the line that made each; they leave
    // the context.
    std::vector<std::pair<records::ToolCallRecord, LineSpan>> take_pending_tool_calls();

   private:
    struct Subagent {
        std::string parent;
        std::string agent_id;
        std::string agent_type;
        parser::SubagentTally tally;
    };
    FileProgress progress_;
    SessionContext ctx_;
    std::string user_id_;
    std::optional<Subagent> subagent_;
    std::unordered_map<std::string, LineSpan> pending_since_;  // tool-use id -> its line
    struct MadeBy {
        std::string response;
        bool sidechain = false;
    };
    std::unordered_map<std::string, MadeBy> made_by_;  // tool-use id -> the response that made it
    // Sends the calls that a later response of `ctx_.response_of_line` shows will get no result.
    void release_answered_calls(const LineSpan& at, const Emit& emit);
};

}  // namespace sessionferry::ingestion
