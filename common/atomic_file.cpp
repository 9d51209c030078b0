/*
 * Replaces, syncs and renames whole files through POSIX calls, handing each failure back as a
 * Result. A replacement resolves links first, fills a temporary file, copies the old file's mode
 * and owner onto it, syncs it, renames it over the target and syncs the folder. That order
 * matters: the name must not switch to data that is not yet on disk. The helpers share no state
 * except a counter for temporary names.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace qm {

namespace fs = std::filesystem;

namespace {

// The default argument is evaluated at each call, so it reads errno as it stands there; call this
// before any cleanup that may change errno.
std::string errno_text(int e = errno) {
    return std::strerror(e);
}

// Owns one descriptor. After close() it holds -1, even when closing failed, so the destructor does
// not close the same number again.
class Fd {
   public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is seen.
    int close() { return ::close(std::exchange(fd_, -1)); }

   private:
    int fd_;
};

// A write may take only part of the data: if 4 of 10 bytes go out, the next pass offers the
// remaining 6. Empty content succeeds without a write.
Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> sync_folder(const fs::path& dir) {
    // A bare file name such as "a.txt" has an empty parent path, which stands for the current
    // folder.
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail("Failed to open " + dir.string(), errno_text());
    if (::fsync(fd.get()) != 0) return fail("Failed to sync " + dir.string(), errno_text());
    return {};
}

// The name stays in the target's folder because rename cannot cross file systems. The process id
// separates processes and the counter separates threads: "/d/a.txt" in process 812 first gives
// "/d/.a.txt.tmp-812-0".
fs::path fresh_temp_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)));
}

}  // namespace

Result<fs::path> resolve_link_target(const fs::path& path) {
    fs::path p = path;
    // The bound ends link cycles. A chain of 39 links still resolves; one of 40 fails with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return fail("Failed to read link " + p.string(), ec.message());
        // A relative link counts from the folder that holds it: "/d/cur" pointing to "v2/a" gives
        // "/d/v2/a".
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return fail("Failed to resolve " + path.string(), errno_text(ELOOP));
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, const AtomicWriteOptions& options) {
    auto target = resolve_link_target(path);
    if (!target) return std::unexpected(target.error());
    const fs::path tmp = options.temp_path ? *options.temp_path : fresh_temp_beside(*target);

    struct stat old {};
    bool existed = ::stat(target->c_str(), &old) == 0;
    // A stale temporary file of an earlier run goes first, so that the new one gets its mode
    // from the umask rather than from the leftover.
    if (options.temp_path) ::unlink(tmp.c_str());
    // O_EXCL refuses a name that already exists, so no other file is truncated or written through
    // a link.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.new_file_mode));
    if (fd.get() < 0) return fail("Failed to write " + tmp.string(), errno_text());
    auto abandon = [&](std::string what, std::string cause) -> Result<void> {
        fd.close();
        ::unlink(tmp.c_str());
        return fail(what, cause);
    };
    if (existed) {
        // The replacement must not widen or narrow who may read it, nor change hands.
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            return abandon("Failed to set permissions on " + tmp.string(), errno_text());
        struct stat mine {};
        if (::fstat(fd.get(), &mine) != 0) return abandon("Failed to read " + tmp.string(), errno_text());
        // Changing the owner usually needs privileges, so the call is made only when user or group
        // differs.
        if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
            return abandon("Failed to keep the owner of " + target->string(), errno_text());
    }
    if (auto w = write_all(fd.get(), content); !w) return abandon("Failed to write " + tmp.string(), w.error().message);
    if (::fsync(fd.get()) != 0) return abandon("Failed to sync " + tmp.string(), errno_text());
    // Some file systems report a failed write only on close, so this is checked before the rename.
    if (fd.close() != 0) {
        ::unlink(tmp.c_str());
        return fail("Failed to write " + tmp.string(), errno_text());
    }
    if (::rename(tmp.c_str(), target->c_str()) != 0) {
        // The text is saved first because unlink may overwrite errno.
        auto e = errno_text();
        ::unlink(tmp.c_str());
        return fail("Failed to rename " + tmp.string(), e);
    }
    // A failure here is returned although the new content is already in place under the target's
    // name.
    return sync_folder(target->parent_path());
}

Result<void> sync_file_if_present(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        return fail("Failed to open " + path.string(), errno_text());
    }
    if (::fsync(fd.get()) != 0) return fail("Failed to sync " + path.string(), errno_text());
    return sync_folder(path.parent_path());
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // Only these codes lead to the link fallback; others, EEXIST among them, go back to the caller
    // as the error's code.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        return fail("rename " + from.string() + " to " + to.string() + ": " + std::strerror(err), err);
    }
    // link also refuses an existing name, which keeps the no-replace rule.
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int link_err = errno;
        return fail("link " + from.string() + " to " + to.string() + ": " + std::strerror(link_err), link_err);
    }
    // If this fails, both names remain and refer to the same file.
    if (::unlink(from.c_str()) != 0) {
        const int unlink_err = errno;
        return fail("unlink " + from.string() + ": " + std::strerror(unlink_err), unlink_err);
    }
    return {};
}

}  // namespace qm
