#pragma once
// Claude Code's planning files: task lists (tasks/<session>/*.json), todo lists
// (todos/*.json) and plans (plans/*.md), all rows of `claude_tasks`.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/ingest/parsed_row.hpp"

namespace ingest::orchestrator {

// Modification time in UTC, whole seconds; 1970-01-01 when unreadable or earlier.
Timestamp file_modified_utc(const std::filesystem::path& path);

// One task row per item, objects or not.
class TaskItems {
   public:
    TaskItems(std::vector<nlohmann::json> items, std::string session_id, Timestamp ts, std::string user_id);
    std::optional<TaskRow> next();

   private:
    std::vector<nlohmann::json> items_;
    std::size_t pos_ = 0;
    std::string session_id_, user_id_;
    Timestamp ts_;
};

// One todo row per item that carries a non-empty text; others are skipped.
class TodoItems {
   public:
    TodoItems(std::vector<nlohmann::json> items, std::string default_task_id, std::string session_id, Timestamp ts,
              std::string user_id);
    std::optional<TaskRow> next();

   private:
    std::vector<nlohmann::json> items_;
    std::size_t pos_ = 0;
    std::string default_task_id_, session_id_, user_id_;
    Timestamp ts_;
};

// Whole-file readers: a file that cannot be read or parsed gives no rows.
std::vector<ParsedRow> parse_tasks_file(const std::filesystem::path& path, const std::string& user_id);
std::vector<ParsedRow> parse_todos_file(const std::filesystem::path& path, const std::string& user_id);
std::vector<ParsedRow> parse_plan_file(const std::filesystem::path& path, const std::string& user_id);

// The session a todo file belongs to: its stem up to the first "-agent-".
std::string todo_session_id(const std::string& stem);

}  // namespace ingest::orchestrator
