#pragma once
// Claude Code session transcripts, one JSON object per line. The context carries what later
// lines inherit (working directory, version, branch, sub-agent identity) and the tool calls
// still waiting for their results.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// What the database holds of a transcript's edits from earlier passes, for a read that resumes
// at an offset: the edit calls stored without a result, by tool-use id, and the last version
// given to each edited file.
struct StoredEdits {
    struct Call {
        std::string tool_name;
        OptText file_path;
        Timestamp ts;
    };
    std::unordered_map<std::string, Call> unanswered;
    std::unordered_map<std::string, std::int32_t> versions;
};

struct ClaudeParseContext {
    std::string session_id;
    std::string cwd;
    std::string user_id;
    OptText git_branch;
    OptText version;
    OptText agent_id;
    bool is_subagent = false;
    std::unordered_map<std::string, ToolCallRow> pending_tool_calls;
    // Edit calls waiting for their results; an edit becomes a row once its result says it was made.
    std::unordered_map<std::string, FileEditRow> pending_edits;
    // The last version given to each edited file in this read.
    std::unordered_map<std::string, std::int32_t> edit_versions;
    // Set by a reader that resumes a transcript; asked once, when a line first needs it.
    std::function<StoredEdits()> load_stored_edits;
    std::optional<StoredEdits> stored_edits;
};

// (session id, key) pairs seen in one read of a transcript; sheds its oldest half when full
// so a long transcript keeps bounded memory.
class SeenKeys {
   public:
    static constexpr std::size_t kDefaultLimit = 100000;

    explicit SeenKeys(std::size_t limit = kDefaultLimit);
    bool is_seen(std::string_view session_id, std::string_view key) const;
    void mark_seen(std::string_view session_id, std::string_view key);
    std::size_t size() const { return set_.size(); }

   private:
    static std::string pair_text(std::string_view session_id, std::string_view key);

    std::size_t limit_;
    std::unordered_set<std::string> set_;
    std::deque<std::string> queue_;
};

// Whether the line is an object naming the version, branch and working directory itself, so
// that any context restored before it would be overwritten before a row reads it.
bool line_sets_context(std::string_view line);

// Rows of one line, in the order they belong in the output. Never fails.
std::vector<ParsedRow> parse_claude_session_line(std::string_view line, ClaudeParseContext& ctx);

// Appends `row` unless its conversation or tool-call key was seen already. Rows without a
// key (no uuid, no tool-use id) always pass: they cannot be told apart.
void push_unseen(ParsedRow row, SeenKeys& seen, std::vector<ParsedRow>& out);

// The tool calls that never got a result, as stored; the table is left empty. Edit calls
// without a result give no edit.
std::vector<ToolCallRow> drain_pending_tool_calls(ClaudeParseContext& ctx);

}  // namespace ingest::orchestrator
