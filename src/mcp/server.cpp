/*
 * Answers JSON-RPC lines read from one descriptor and writes the answers to another. A line goes
 * from the buffered reader to answer_line, which parses it and drops what needs no answer, then to
 * handle_request, which picks the method; the response comes back to the loop and goes out through
 * write_response. The loop reads the next line only once the answer is written. It ends on end of
 * input, a stop, or a failed read or write.
 */
#include "src/mcp/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "common/logging.hpp"
#include "common/white_space.hpp"
#include "src/mcp/resources.hpp"
#include "src/mcp/tools.hpp"

namespace mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kServerLog = "quillmarsh_desktop::mcp";
// A longer line is answered as unreadable and skipped.
constexpr std::size_t kMaxLineBytes = 64u << 20;

std::mutex g_out_mutex;

const char* kInstructions =
    "You are a data analyst for a Claude Code analytics dashboard.\n"
    "The user asks questions about their Claude Code usage data.\n"
    "You generate SQL queries against DuckDB tables and wrap results in SDUI ComponentConfig JSON.\n"
    "\n"
    "Your reply MUST use the `reply` tool with an array of blocks.\n"
    "Each block is either {\"type\": \"text\", \"content\": \"markdown text\"} or {\"type\": \"widget\", \"config\": "
    "{ComponentConfig}}.\n"
    "Interleave text explanations with widget visualizations.\n"
    "Before including a SQL query in a widget, use the validate_query tool to check it.\n"
    "\n"
    "Read the quillmarsh://schemas resource for table definitions.\n"
    "Read the quillmarsh://components resource for ComponentConfig examples.\n"
    "Read the quillmarsh://filters resource for the current filter state.";

// The JSON object sorts its keys, so the order here does not reach the client. The version a
// client asks for is not looked at.
json initialize_result() {
    return {{"capabilities", {{"resources", json::object()}, {"tools", json::object()}}},
            {"instructions", kInstructions},
            {"protocolVersion", "2024-11-05"},
            {"serverInfo", {{"name", "quillmarsh"}, {"version", "0.1.0"}}}};
}

// Reads line by line; a line longer than the bound is reported once, as empty.
class LineReader {
   public:
    // A readable `stop_fd` ends the reading as if the input had.
    LineReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    // too_long leaves the caller's line untouched, and failed is the one status that sets error.
    enum class Status { line, too_long, end, stopped, failed };
    Status next(std::string& line, std::string& error) {
        for (;;) {
            // Lines already buffered are handed out before the stop is polled or more is read. The
            // search resumes at scanned_, so a long line arriving in chunks is not searched from
            // its start each time.
            if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
                line.assign(buf_, 0, nl);
                buf_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // This line feed ends a line already reported as too long, so its tail is dropped
                // and the search goes on with the line after it.
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                return Status::line;
            }
            scanned_ = buf_.size();
            // No line feed is buffered here. Dropping the text keeps memory bounded, and skipping_
            // makes further overflows of the same line silent.
            if (buf_.size() > kMaxLineBytes) {
                buf_.clear();
                scanned_ = 0;
                if (!skipping_) {
                    skipping_ = true;
                    return Status::too_long;
                }
            }
            if (stop_fd_ >= 0) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    error = std::strerror(errno);
                    return Status::failed;
                }
                // The stop is looked at before the input, so unread input does not delay it. A
                // closed input falls through to read, which returns 0.
                if (fds[1].revents & POLLIN) return Status::stopped;
            }
            char chunk[65536];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                return Status::failed;
            }
            if (n == 0) {
                // Last text without a line feed still counts as a line. The buffer is emptied, so
                // the next call reads 0 again and returns end.
                if (buf_.empty() || skipping_) return Status::end;
                line = std::move(buf_);
                buf_.clear();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return Status::line;
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

   private:
    int fd_;
    int stop_fd_;
    std::string buf_;
    std::size_t scanned_ = 0;
    bool skipping_ = false;
};

}  // namespace

std::optional<JsonRpcResponse> answer_line(std::string_view line, app::AppHandle* app,
                                           const std::filesystem::path& data_dir) {
    std::string_view text = qm::text::trim(line);
    if (text.empty()) return std::nullopt;
    LineMessage message = read_message(text);
    if (message.answer) {
        // The log names only the fault. substr throws when the message is shorter than the prefix,
        // so a -32700 answer has to begin with kParseError.
        if (message.answer->error && message.answer->error->code == -32700)
            qm::log::warn(kServerLog,
                          "MCP: failed to parse request: " + message.answer->error->message.substr(kParseError.size()));
        return message.answer;
    }
    // A response the client sent, or a notification.
    if (!message.request || message.request->id.is_null()) return std::nullopt;
    JsonRpcResponse answer = handle_request(*message.request, app, data_dir);
    // The handlers see only the JSON id, so the written form is put back here: 1.50 would
    // otherwise be answered as 1.5.
    answer.id_text = message.request->id_text;
    return answer;
}

JsonRpcResponse handle_request(const JsonRpcRequest& req, app::AppHandle* app, const std::filesystem::path& data_dir) {
    const std::string& m = req.method;
    if (m == "initialize") return result_response(req.id, initialize_result());
    if (m == "ping") return result_response(req.id, json::object());
    if (m == "resources/list") return result_response(req.id, resources_list());
    if (m == "resources/read") return resources_read(req.id, req.params, data_dir);
    if (m == "tools/list") return result_response(req.id, {{"tools", tool_definitions()}});
    if (m == "tools/call") return call_tool(req.id, req.params, app, data_dir);
    return error_response(req.id, -32601, "Method not found: " + m);
}

int take_stdout_for_answers() {
    // Takes the lowest free descriptor from 3 up and closes it on exec, so started programs do not
    // inherit it. If that fails, standard output is left as it is and still carries the answers.
    int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (answers < 0) return STDOUT_FILENO;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return answers;
}

qm::Result<void> write_response(int out_fd, const JsonRpcResponse& response) {
    std::string text = serialize(response);
    text += '\n';
    // Held over the whole loop, because write may take only part of the text and another thread's
    // answer must not land in between.
    std::lock_guard lock(g_out_mutex);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(out_fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return qm::fail(std::strerror(errno));
        }
        // Without this a write that keeps returning 0 would loop forever with the lock held.
        if (n == 0) return qm::fail("write made no progress");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void run_stdio_server(app::AppHandle* app, int in_fd, int out_fd, const std::filesystem::path& data_dir, int stop_fd) {
    qm::log::info(kServerLog, "MCP stdio server starting");
    LineReader reader(in_fd, stop_fd);
    std::string line, error;
    for (;;) {
        auto status = reader.next(line, error);
        if (status == LineReader::Status::end) {
            qm::log::info(kServerLog, "MCP stdin closed, shutting down");
            return;
        }
        if (status == LineReader::Status::stopped) {
            qm::log::info(kServerLog, "MCP stdio server stopped");
            return;
        }
        if (status == LineReader::Status::failed) {
            qm::log::error(kServerLog, "MCP server exited with error: " + error);
            return;
        }
        std::optional<JsonRpcResponse> answer;
        if (status == LineReader::Status::too_long) {
            std::string why = "line longer than " + std::to_string(kMaxLineBytes) + " bytes at byte 0";
            qm::log::warn(kServerLog, "MCP: failed to parse request: " + why);
            // The line was dropped unparsed, so there is no id to repeat and the answer carries
            // null.
            answer = error_response(nullptr, -32700, std::string(kParseError) + why);
        } else {
            answer = answer_line(line, app, data_dir);
        }
        if (!answer) continue;
        if (auto w = write_response(out_fd, *answer); !w) {
            qm::log::error(kServerLog, "MCP server exited with error: " + w.error().message);
            return;
        }
    }
}

}  // namespace mcp
