#pragma once
// Runs `sessionferry watch` as the desktop program's child: one at a time, its last lines of
// standard error kept for the status report, stopped with SIGTERM and, after a grace
// period, SIGKILL.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_group.hpp"

namespace commands::streaming {

// "sessionferry" in `own_folder`, else the first one on `path_list` (colon-separated; empty
// entries are skipped). Regular files only.
std::optional<std::filesystem::path> find_sidecar_binary(const std::filesystem::path& own_folder,
                                                         const std::string& path_list);
// The same for this program's folder and $PATH.
std::optional<std::filesystem::path> find_sidecar_binary();

// Whether the sidecar's files look ready in home/.sessionferry: config.toml a regular file
// and credentials.json one the sidecar would load with at least one topic token.
bool sidecar_config_present();

inline constexpr const char* kBinaryNotFound =
    "sessionferry binary not found. Install it with `cmake --install build` or place it on $PATH.";

struct SupervisorOptions {
    std::function<std::optional<std::filesystem::path>()> find_binary;  // find_sidecar_binary() when empty
    std::vector<std::string> args{"watch"};
    std::chrono::milliseconds term_grace = std::chrono::seconds(5);
    std::chrono::milliseconds kill_grace = std::chrono::seconds(5);
    // How long a start waits for a stop that is still running.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(10);
};

class StreamingSupervisor {
   public:
    static constexpr std::size_t kTailLines = 10;
    static constexpr std::size_t kMaxLineBytes = 4096;

    explicit StreamingSupervisor(SupervisorOptions options = {});
    ~StreamingSupervisor();
    StreamingSupervisor(const StreamingSupervisor&) = delete;
    StreamingSupervisor& operator=(const StreamingSupervisor&) = delete;

    std::expected<void, std::string> start();
    // Stops and reaps the child, if any, and records its exit code.
    void stop_sidecar();
    // Never blocks on the child; once it ended, its error output is read to the end first.
    nlohmann::ordered_json status();

    struct Tail;

   private:
    struct Child {
        pid_t pid = -1;
        bool reaped = false;
    };

    SupervisorOptions options_;
    std::mutex child_mu_;
    std::optional<Child> child_;
    std::mutex code_mu_;
    std::optional<int> last_exit_code_;
    std::shared_ptr<Tail> tail_;
    // Stops in progress: a start waits for them, so that two sidecars never overlap.
    std::mutex stopping_mu_;
    std::condition_variable stopping_cv_;
    int stopping_ = 0;
    // The readers of the child's output; last, so that they end first.
    qm::ThreadGroup readers_;
};

// `commands::streaming::stop_sidecar` of the exit handling.
void stop_sidecar(StreamingSupervisor& supervisor);

// Registers streaming_start, streaming_stop, streaming_status, streaming_install_config and
// streaming_mint_token.
void register_streaming_commands();

}  // namespace commands::streaming
