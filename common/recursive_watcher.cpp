/*
 * Watches a folder tree through inotify, which covers single folders only, so each folder gets its
 * own watch. start() sets up the watches and then one thread, which sleeps in poll(), turns kernel
 * events into WatchEvents and adds watches for new folders. The handler runs on that thread alone.
 * stop() sets a flag, wakes the thread through an eventfd and joins it. The map from watch to
 * folder is shared with watched_folders() under a mutex.
 */
#include "common/recursive_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {
// IN_ONLYDIR makes the call fail if the path has meanwhile become something other than a folder.
// Deleted or moved-out files are not part of the mask and go unreported.
constexpr uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

std::string os_error(int err) {
    return std::system_category().message(err);
}
}  // namespace

struct RecursiveWatcher::Impl {
    fs::path root;
    Handler handler;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mu;  // guards `folders` for watched_folders()
    // Events carry only a watch number and a bare name; this map supplies the folder to rebuild
    // the full path.
    std::unordered_map<int, fs::path> folders;

    ~Impl() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Called without `mu` held, so a handler may call watched_folders() without a deadlock. Keep
    // it so in new code.
    void emit(WatchEvent::Kind kind, fs::path path, std::string message = {}) {
        handler(WatchEvent{kind, std::move(path), std::move(message)});
    }

    // Adds a watch for `dir` and every folder below it. With `report_files`, files already
    // there are reported as created: they may have been written before the watch existed.
    Result<void> add_tree(const fs::path& dir, bool report_files) {
        // The watch comes before the walk, so a file created in between is not missed, though it
        // may be reported both by the walk and by its own event. Only a failure here is returned;
        // one further down is emitted and the walk goes on.
        if (auto r = add_one(dir); !r) return r;
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) return {};  // vanished meanwhile
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code sec;
            auto st = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_directory(st)) {
                if (auto r = add_one(it->path()); !r) emit(WatchEvent::Kind::error, it->path(), r.error().message);
            } else if (report_files && fs::is_regular_file(st)) {
                emit(WatchEvent::Kind::created, it->path());
            }
        }
        return {};
    }

    Result<void> add_one(const fs::path& dir) {
        // For a folder already watched, inotify returns the same number, so walking the tree again
        // overwrites entries and adds no duplicates.
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kFolderMask);
        if (wd < 0) return fail("Failed to watch " + dir.string(), os_error(errno));
        std::lock_guard lk(mu);
        folders[wd] = dir;
        return {};
    }

    void forget(int wd) {
        std::lock_guard lk(mu);
        folders.erase(wd);
    }

    void drop_subtree(int wd) {
        fs::path base;
        {
            std::lock_guard lk(mu);
            auto it = folders.find(wd);
            if (it == folders.end()) return;
            base = it->second;
        }
        std::vector<int> gone;
        {
            std::lock_guard lk(mu);
            for (auto& [w, p] : folders) {
                // Compares whole path parts, not text: for base "/r/a", "/r/a/b" gives "b" and the
                // base itself ".", both inside, while "/r/ab" gives "../ab" and is kept.
                auto rel = p.lexically_relative(base);
                if (!rel.empty() && *rel.begin() != "..") gone.push_back(w);
            }
        }
        // inotify_rm_watch queues IN_IGNORED for each, which erases the entry.
        for (int w : gone) ::inotify_rm_watch(inotify_fd, w);
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Watches of folders created during the gap may be missing: walk again.
            if (auto r = add_tree(root, false); !r) emit(WatchEvent::Kind::error, root, r.error().message);
            // The walk above reports no files; this event, with its empty path, stands for
            // whatever was lost.
            emit(WatchEvent::Kind::overflow, {});
            return;
        }
        // The kernel also sends this after a watched folder is deleted, which is why
        // IN_DELETE_SELF needs no cleanup of its own below.
        if (ev.mask & IN_IGNORED) {
            forget(ev.wd);
            return;
        }
        if (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF)) {
            // A folder that leaves the tree takes its subtree's watches with it; a move
            // within the tree re-adds them through IN_MOVED_TO of the new parent.
            if (ev.mask & IN_MOVE_SELF) drop_subtree(ev.wd);
            return;
        }
        fs::path dir;
        {
            std::lock_guard lk(mu);
            auto it = folders.find(ev.wd);
            if (it == folders.end()) return;
            dir = it->second;
        }
        fs::path path = ev.len > 0 ? dir / ev.name : dir;
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                if (auto r = add_tree(path, true); !r) emit(WatchEvent::Kind::error, path, r.error().message);
            }
            return;
        }
        // Writing a new file usually gives created and then modified, as separate events.
        if (ev.mask & IN_CREATE)
            emit(WatchEvent::Kind::created, path);
        else if (ev.mask & IN_MOVED_TO)
            emit(WatchEvent::Kind::moved_in, path);
        else if (ev.mask & IN_MODIFY)
            emit(WatchEvent::Kind::modified, path);
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        while (!stopping.load()) {
            // No time limit: without the eventfd, stop() would wait until the next change in the
            // tree.
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                emit(WatchEvent::Kind::error, root, "poll failed: " + os_error(errno));
                emit(WatchEvent::Kind::stopped, root);
                return;
            }
            if (stopping.load() || (fds[1].revents & POLLIN)) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t len = ::read(inotify_fd, buf, sizeof buf);
            if (len < 0) {
                // The descriptor is non-blocking, so an empty queue shows up as EAGAIN and not as
                // a failure.
                if (errno == EINTR || errno == EAGAIN) continue;
                emit(WatchEvent::Kind::error, root, "read failed: " + os_error(errno));
                // Sent only when the thread ends by itself after an error; a requested stop() is
                // silent.
                emit(WatchEvent::Kind::stopped, root);
                return;
            }
            for (ssize_t off = 0; off < len && !stopping.load();) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handle(*ev);
                // Records vary in length: `len` counts the name with its padding, and is 0 when
                // there is no name.
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::start(const fs::path& root, Handler handler) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail("Failed to watch " + root.string(), "not a directory");
    auto impl = std::make_unique<Impl>();
    impl->root = root;
    impl->handler = std::move(handler);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return fail("Failed to create inotify instance", os_error(errno));
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return fail("Failed to create eventfd", os_error(errno));
    // Initial watches are set up before the thread starts, without reporting existing
    // files: callers scan what was there before they asked.
    if (auto r = impl->add_one(root); !r) return std::unexpected(r.error());
    std::error_code it_ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, it_ec), end;
         !it_ec && it != end; it.increment(it_ec)) {
        std::error_code sec;
        if (it->symlink_status(sec).type() == fs::file_type::directory) (void)impl->add_one(it->path());
    }
    // The raw pointer stays valid when the unique_ptr moves, since the Impl itself stays put; the
    // destructor joins the thread before the Impl is freed.
    impl->thread = std::thread([p = impl.get()] { p->run(); });
    return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

// Must not be called from the handler, as the thread would then join itself. A second call finds
// nothing to join and returns.
void RecursiveWatcher::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    // Set before the wake-up, so the woken thread sees it; events left in the current batch are
    // dropped.
    impl_->stopping.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(impl_->wake_fd, &one, sizeof one);
    impl_->thread.join();
}

std::size_t RecursiveWatcher::watched_folders() const {
    std::lock_guard lk(impl_->mu);
    return impl_->folders.size();
}

RecursiveWatcher::~RecursiveWatcher() {
    stop();
}

}  // namespace qm
