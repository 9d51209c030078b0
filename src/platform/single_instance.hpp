#pragma once
// One running copy per data directory: an flock on a lock file, and a Unix socket on which
// a later copy asks the running one to come to the front.
#include <filesystem>
#include <optional>

#include "common/unique_fd.hpp"

namespace platform {

struct InstanceLock {
    qm::UniqueFd lock;      // held for the life of the process
    qm::UniqueFd listener;  // accepts "focus" requests; may be empty where no socket fits
};

// The lock for `canonical_data_dir`, or nullopt when another copy holds it; that copy has
// then been asked to focus its window. Files live in $XDG_RUNTIME_DIR, else the data
// directory.
std::optional<InstanceLock> claim_instance(const std::filesystem::path& canonical_data_dir);

// Reads one request from an accepted connection; true when it asked for the focus.
bool read_focus_request(int listener);

// Whether standard input is a pipe or a socket (an MCP client's copy, which runs beside).
bool stdin_is_pipe_or_socket();

}  // namespace platform
