#pragma once
// One running copy per data directory and per database file: an flock on a lock file for each,
// and a Unix socket on which later copies talk to the running one: a copy started by hand asks
// it to come to the front, an MCP client's copy tells it what its tools changed and asks for its
// dashboard filters.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace platform {

struct InstanceLock {
    qm::UniqueFd lock;           // of the data directory, held for the life of the process
    qm::UniqueFd database_lock;  // of the database file, which names the holder's socket
    qm::UniqueFd listener;       // accepts the other copies' requests; may be empty where no socket fits
};

// The locks for `canonical_data_dir` and for the database file it opens (`canonical_database`,
// symbolic links resolved: two data directories may share one file), or nullopt when another
// copy holds either; that copy has then been asked to focus its window. Files live in
// $XDG_RUNTIME_DIR, else the data directory and the database's folder.
std::optional<InstanceLock> claim_instance(const std::filesystem::path& canonical_data_dir,
                                           const std::filesystem::path& canonical_database);

// One line from another copy of the same user, read from an accepted connection.
struct InstanceRequest {
    enum class Kind { focus, event, filters };
    Kind kind = Kind::focus;
    std::string body;   // an event's JSON text
    qm::UniqueFd conn;  // where an answer goes
};

// A connection accepted on the listener, read as its bytes arrive so that a copy that connects
// and says nothing holds up no one.
class PendingRequest {
   public:
    // Nothing when no connection is waiting or its peer is another user.
    static std::optional<PendingRequest> accept(int listener);
    int fd() const { return conn_.get(); }
    enum class Progress { more, done, refused };
    // Reads what has arrived, without waiting: done once the request line is whole (take() it),
    // refused for a peer that closed early, a line past its size bound or of no known kind.
    Progress read_available();
    InstanceRequest take();

   private:
    qm::UniqueFd conn_;
    std::string line_;
    std::optional<InstanceRequest> request_;
};
// How long a connected copy may take to write its request: it writes it at once.
inline constexpr std::chrono::milliseconds kInstanceRequestWait{500};

// Writes `line` and a line feed as the answer; a peer that does not read it loses it.
void answer_instance_request(const InstanceRequest& request, std::string_view line);

// Tells the running copy of `canonical_data_dir` that something it shows changed (`body`: one
// line of JSON) and waits up to `limit` for its answer; true only when it answered that its page
// took the line and keeps the navigation (`answer_instance_event` with true).
bool send_instance_event(const std::filesystem::path& canonical_data_dir, std::string_view body,
                         std::chrono::milliseconds limit);
// The running copy's answer to an event: whether its page took it.
void answer_instance_event(const InstanceRequest& request, bool page_took_it);
// The running copy's answer to "filters", or nothing when none answers within `limit`.
std::optional<std::string> ask_instance_filters(const std::filesystem::path& canonical_data_dir,
                                                std::chrono::milliseconds limit);

// Where the running copy of `canonical_data_dir` listens.
std::filesystem::path instance_socket_path(const std::filesystem::path& canonical_data_dir);

// Whether standard input is a pipe or a socket (an MCP client's copy, which runs beside).
bool stdin_is_pipe_or_socket();

}  // namespace platform
