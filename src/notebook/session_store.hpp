#pragma once
// Notebook chat sessions: one JSON file per session in the data directory's `sessions`
// folder. Other processes of the program (an MCP server) write the same files, so every
// read-change-write of a session holds the session's lock file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace session_store {

using Json = nlohmann::json;
// Records are written with their keys in a fixed order; free JSON values keep sorted keys.
using OrderedJson = nlohmann::ordered_json;

struct ComponentConfig {
    std::string type;
    Json props;
    Json data;
};

struct MessageBlock {
    struct Text {
        std::string content;
    };
    struct Widget {
        ComponentConfig config;
    };
    struct Action {
        std::string tool;
        Json args;
        std::optional<std::string> result;
    };
    std::variant<Text, Widget, Action> value;

    static MessageBlock text(std::string content) { return {Text{std::move(content)}}; }

    // Decodes a list of blocks, all or nothing; the error text names the first defect.
    static std::expected<std::vector<MessageBlock>, std::string> deserialize(const Json& value);
};

struct ChatMessage {
    std::string id;
    std::string role;
    std::string ts;
    std::optional<std::string> content;
    std::optional<std::vector<MessageBlock>> blocks;
    std::optional<std::string> component_id;
    std::optional<std::string> component_title;
    std::optional<std::string> engine;
};

struct NotebookSession {
    std::string id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    std::vector<ChatMessage> messages;
    std::optional<std::string> claude_session_id;
};

struct SessionSummary {
    std::string id;
    std::string title;
    std::string created_at;
    std::string updated_at;
    std::uint64_t message_count = 0;
};

// JSON forms, keys in the order the files use.
OrderedJson to_json(const MessageBlock& b);
OrderedJson to_json(const ChatMessage& m);
OrderedJson to_json(const NotebookSession& s);
OrderedJson to_json(const SessionSummary& s);
// The session file's text: two-space indent, no trailing line feed.
std::string to_file_text(const NotebookSession& s);
// Parses a session file's text under the strict reading rules.
std::optional<NotebookSession> parse_session(std::string_view text);

// The current time as the files write it: UTC, fraction only as needed, "+00:00".
std::string now_rfc3339();

// Whether an id can name a file in the folder: not empty, ".", "..", and no '/' or NUL.
bool is_valid_id(std::string_view id);

std::filesystem::path sessions_dir(const std::filesystem::path& data_dir);
std::filesystem::path session_path(const std::filesystem::path& data_dir, std::string_view id);

// Holds a session's lock file (`sessions/.<id>.lock`) for a read-change-write.
class SessionLock {
   public:
    static qm::Result<SessionLock> acquire(const std::filesystem::path& data_dir, std::string_view id);
    SessionLock(SessionLock&& o) noexcept;
    SessionLock& operator=(SessionLock&&) = delete;
    ~SessionLock();
    // Removes the lock file while it is still held (for a deleted session).
    void remove_file();

   private:
    SessionLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// The session in `sessions/<id>.json`, under that id whatever the file's own `id` says.
std::optional<NotebookSession> load_session(const std::filesystem::path& data_dir, std::string_view id);
// Replaces the session's file as a whole.
qm::Result<void> save_session(const std::filesystem::path& data_dir, const NotebookSession& s);
// The updated session. Fails when there is no session of that id, when its file does not hold
// a session (the file is then moved aside, never overwritten, and the error names where it
// went), or when the change could not be written.
qm::Result<NotebookSession> append_message(const std::filesystem::path& data_dir, std::string_view id,
                                           ChatMessage message);
// Sets the resume id of the Claude CLI's conversation; fails as append_message does.
qm::Result<void> set_claude_session_id(const std::filesystem::path& data_dir, std::string_view id,
                                       const std::string& claude_session_id);
// Removes the session's file (and its lock file); false when nothing was removed.
bool delete_session(const std::filesystem::path& data_dir, std::string_view id);
qm::Result<void> ensure_sessions_dir(const std::filesystem::path& data_dir);
// Newest `updated_at` first, each under its file's name; unreadable files are left out.
std::vector<SessionSummary> list_summaries(const std::filesystem::path& data_dir);

}  // namespace session_store
