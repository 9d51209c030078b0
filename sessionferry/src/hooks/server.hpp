#pragma once
// The local HTTP collector for Claude Code hook calls, bound to 127.0.0.1 only. Every call
// is answered at once; its records are offered to a bounded channel without waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/oneshot.hpp"
#include "sessionferry/src/hooks/hook_event.hpp"

namespace httplib {
class Server;
}

namespace sessionferry::hooks {

inline constexpr std::size_t kHookChannelCapacity = 4096;
// The records waiting in the channel hold at most this many bytes of columns.
inline constexpr std::size_t kHookQueueBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
// A call that finds the channel full is answered 503 with this Retry-After, in seconds.
inline constexpr int kRetryAfterSecs = 5;

// A refused body: the status and plain-text answer.
struct Rejection {
    int status;
    std::string body;
};
std::variant<HookEvent, Rejection> parse_hook_event(std::string_view body);
// Whether a Content-Type names JSON (application/json or application/*+json).
bool is_json_content_type(std::string_view content_type);

// The serving task of a started collector.
class HookServerTask {
   public:
    HookServerTask(std::shared_ptr<httplib::Server> server, std::uint16_t port);
    ~HookServerTask();
    HookServerTask(HookServerTask&&) = default;
    HookServerTask& operator=(HookServerTask&&) = default;

    std::uint16_t port() const { return port_; }
    // The serving task's end: empty while it runs, else the error it ended with, if any.
    const qm::Completion<std::optional<std::string>>& ended() const { return ended_; }
    void stop();

   private:
    std::shared_ptr<httplib::Server> server_;
    std::uint16_t port_;
    qm::Completion<std::optional<std::string>> ended_;
    std::thread thread_;
};

// The receiving end of the collector's channel; taking a record gives its bytes back.
class HookRecords {
   public:
    HookRecords() = default;
    HookRecords(qm::Receiver<records::ParsedRecord> rx, std::shared_ptr<std::atomic<std::size_t>> bytes)
        : rx_(std::move(rx)), bytes_(std::move(bytes)) {}
    std::optional<records::ParsedRecord> try_recv();
    // Waits at most `timeout` for a record.
    std::optional<records::ParsedRecord> recv_for(std::chrono::milliseconds timeout);
    std::size_t bytes() const { return bytes_ ? bytes_->load() : 0; }

   private:
    qm::Receiver<records::ParsedRecord> rx_;
    std::shared_ptr<std::atomic<std::size_t>> bytes_;
};

struct StartedHookServer {
    HookRecords records;
    std::unique_ptr<HookServerTask> task;
};

// Whether a Host header names this machine's loopback (localhost, 127.0.0.0/8, [::1]),
// with or without a port.
bool is_loopback_host(std::string_view host);

// Binds 127.0.0.1:`port` (0 picks a free port) and starts serving.
qm::Result<StartedHookServer> start_hook_server_with_processor(std::uint16_t port, ProcessorHandle processor);

}  // namespace sessionferry::hooks
