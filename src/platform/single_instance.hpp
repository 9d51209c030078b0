#pragma once
// One running copy per data directory: an flock on a lock file, and a Unix socket on which
// later copies talk to the running one: a copy started by hand asks it to come to the front, an
// MCP client's copy tells it what its tools changed and asks for its dashboard filters.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace platform {

struct InstanceLock {
    qm::UniqueFd lock;      // held for the life of the process
    qm::UniqueFd listener;  // accepts the other copies' requests; may be empty where no socket fits
};

// The lock for `canonical_data_dir`, or nullopt when another copy holds it; that copy has
// then been asked to focus its window. Files live in $XDG_RUNTIME_DIR, else the data
// directory.
std::optional<InstanceLock> claim_instance(const std::filesystem::path& canonical_data_dir);

// One line from another copy of the same user, read from an accepted connection.
struct InstanceRequest {
    enum class Kind { focus, event, filters };
    Kind kind = Kind::focus;
    std::string body;   // an event's JSON text
    qm::UniqueFd conn;  // where an answer goes
};
// Accepts one connection and reads its request; nothing for a peer of another user, a request
// past its size bound or of no known kind.
std::optional<InstanceRequest> read_instance_request(int listener);
// Writes `line` and a line feed as the answer.
void answer_instance_request(const InstanceRequest& request, std::string_view line);

// Tells the running copy of `canonical_data_dir` that something it shows changed (`body`: one
// line of JSON); false when none runs or it did not take the line.
bool send_instance_event(const std::filesystem::path& canonical_data_dir, std::string_view body);
// The running copy's answer to "filters", or nothing when none answers within `limit`.
std::optional<std::string> ask_instance_filters(const std::filesystem::path& canonical_data_dir,
                                                std::chrono::milliseconds limit);

// Whether standard input is a pipe or a socket (an MCP client's copy, which runs beside).
bool stdin_is_pipe_or_socket();

}  // namespace platform
