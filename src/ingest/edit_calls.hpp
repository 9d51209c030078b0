#pragma once
// Edits found in Claude Code transcripts: each Edit, MultiEdit, Write or NotebookEdit call whose
// result says it was made is one claude_file_edits row, keyed by the call's id.
#include <optional>
#include <string>
#include <string_view>

#include "src/ingest/json_node.hpp"
#include "src/ingest/parsed_row.hpp"

namespace ingest::edit_calls {

bool is_edit_tool(std::string_view tool_name);

// The row of an edit call from its input alone; nothing when the call names no file. The
// caller fills the session, time, version, project, user and call id.
std::optional<FileEditRow> from_call(std::string_view tool_name, JsonNode input);

// The row of a call read in an earlier pass, known by its stored path only; its counts come
// from the result.
FileEditRow from_path(std::string file_path);

// Takes the counts that the agent recorded with the result (its patch, or the text of a file
// it created) when that record is about the row's file.
void apply_result(FileEditRow& row, JsonNode tool_use_result);

}  // namespace ingest::edit_calls
