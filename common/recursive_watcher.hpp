#pragma once
// Recursive change notification for one folder tree (inotify on Linux). Folders created
// later are watched as they appear; files that land in such a folder before its watch is
// in place are reported as created, so nothing written into a new folder is missed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace qm {

struct WatchEvent {
    enum class Kind {
        created,   // a file appeared (also: found in a folder that appeared)
        modified,  // a file was written to
        moved_in,  // a file was renamed into the tree
        overflow,  // the kernel dropped events: the consumer should rescan
        error,     // a read or watch failure; `message` says which
        stopped,   // the watcher thread ended by failure (after an error event)
    };
    Kind kind;
    std::filesystem::path path;  // empty for overflow
    std::string message;         // error only
};

class RecursiveWatcher {
   public:
    using Handler = std::function<void(const WatchEvent&)>;

    // Starts watching `root` (which must be a folder) and calls `handler` on a thread of
    // the watcher's own for every event, one at a time.
    static Result<std::unique_ptr<RecursiveWatcher>> start(const std::filesystem::path& root, Handler handler);

    // Ends the watcher thread; no handler call runs after it returns. Idempotent. Must
    // not be called from inside the handler.
    void stop();

    // Number of folders watched right now (tests).
    std::size_t watched_folders() const;

    ~RecursiveWatcher();
    RecursiveWatcher(const RecursiveWatcher&) = delete;
    RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

    struct Impl;

   private:
    explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm
