/*
 * Manages the on-disk side of the cache: where it lies, who may write to it, which object a folder
 * holds, and how files enter it. prepare_bundle_folder secures the root, then the bundle's folder,
 * then compares the recorded identity and empties the folder when it differs. Files are written
 * under a temporary name and renamed, and are opened without following links, so a reader finds
 * either a complete file or none under the final name. Errors come back as results taken from
 * errno.
 */
#include "tantivy-client/src/cache/disk_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "common/s3/hash.hpp"
#include "common/utf8.hpp"

namespace tantivy_client::cache {

namespace fs = std::filesystem;

namespace {

std::string octal(unsigned mode) {
    char buf[16];
    // The mask drops the file type bits: mode 040775 is printed as 775.
    std::snprintf(buf, sizeof buf, "%o", mode & 07777);
    return buf;
}

IoResult<void> check_private(const fs::path& dir) {
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and hide it from the next test.
    if (::lstat(dir.c_str(), &st) != 0) return io_fail_errno(errno);
    const std::string name = dir.string();
    if (S_ISLNK(st.st_mode))
        return io_fail(IoErrorKind::PermissionDenied, "cache folder " + name + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return io_fail(IoErrorKind::AlreadyExists, "cache folder " + name + " is not a folder");
    if (st.st_uid != ::geteuid())
        return io_fail(IoErrorKind::PermissionDenied, "cache folder " + name + " belongs to uid " +
                                                          std::to_string(st.st_uid) + ", not to this user (uid " +
                                                          std::to_string(::geteuid()) + ")");
    // Only write permission for others is refused: 0755 passes, 0775 does not.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return io_fail(IoErrorKind::PermissionDenied,
                       "cache folder " + name + " may be written by others (mode " + octal(st.st_mode) + ")");
    return {};
}

std::optional<std::string> read_small(const fs::path& path) {
    auto fd = open_regular_nofollow(path);
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The size limit stops an oversized file from being read whole. A text cut short here, or
        // by a read error, just fails to match the identity it is compared with.
        if (n <= 0 || out.size() > 65536) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    return out;
}

// Removes every entry of the folder; sub-folders are not expected and are removed whole.
void empty_folder(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

fs::path cache_dir() {
    // The variable is read on each call, so a change in the environment moves the cache for later
    // calls.
    if (const char* v = std::getenv("TANTIVY_CACHE_DIR"); v && *v && qm::utf8::is_valid(v)) return fs::path(v);
    std::error_code ec;
    // The error_code overload reports a missing temporary folder without throwing. The user id in
    // the name below keeps users of a shared temporary folder apart.
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / ("tantivy-cache-" + std::to_string(::geteuid()));
}

std::string bundle_folder_name(std::string_view location) {
    // Hashing turns a location of any length, slashes included, into one path component of fixed
    // size.
    return qm::s3::sha256_hex(location);
}

fs::path bundle_cache_folder(std::string_view location) {
    return cache_dir() / bundle_folder_name(location);
}

IoResult<void> ensure_private_dir(const fs::path& dir) {
    struct stat st {};
    // With lstat, even a link that points nowhere counts as existing and is then refused by
    // check_private.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return io_fail_errno(errno);
        // The second test stops at the root, whose parent is itself. Missing parents get the
        // default mode; only `dir` is made with 0700 and checked.
        if (dir.has_parent_path() && dir.parent_path() != dir) {
            std::error_code ec;
            fs::path parent = dir.parent_path();
            if (!fs::exists(parent, ec)) {
                fs::create_directories(parent, ec);
                if (ec) return io_fail_errno(ec.value());
            }
        }
        // EEXIST means another process made the folder in the meantime. That is fine, since the
        // check below judges whatever is there now.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_fail_errno(errno);
    }
    return check_private(dir);
}

std::string BundleIdentity::text() const {
    // ETag abc and length 10 give "etag=abc" and "length=10", each ended by a newline. The text is
    // compared as a whole, so changing this format empties every existing folder on its next use.
    return "etag=" + etag.value_or("") + "\nlength=" + std::to_string(length) + "\n";
}

IoResult<fs::path> prepare_bundle_folder(std::string_view location, const BundleIdentity& identity) {
    const fs::path root = cache_dir();
    // The root comes first: left to the second call, it would be created as a mere parent, with
    // the default mode and unchecked.
    if (auto r = ensure_private_dir(root); !r) return std::unexpected(r.error());
    const fs::path folder = root / bundle_folder_name(location);
    if (auto r = ensure_private_dir(folder); !r) return std::unexpected(r.error());
    const std::string want = identity.text();
    // A missing or unreadable identity file gives an empty optional, which never equals `want`, so
    // such a folder is emptied as well.
    if (read_small(folder / kIdentityFile) != want) {
        empty_folder(folder);
        // Stamped after emptying. If the process stops in between, no identity is left and the
        // next call empties the folder again.
        if (auto r = store_file(folder, std::string(".tmp.") + kIdentityFile, kIdentityFile,
                                reinterpret_cast<const std::uint8_t*>(want.data()), want.size());
            !r)
            return std::unexpected(r.error());
    }
    return folder;
}

IoResult<int> open_regular_nofollow(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging on a named pipe; O_CLOEXEC keeps the descriptor out
    // of programs this process starts.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link.
        if (errno == ELOOP) return io_fail(IoErrorKind::NotFound, "cache file " + path.string() + " is a link");
        return io_fail_errno(errno);
    }
    struct stat st {};
    // fstat asks about the descriptor already open, so the path cannot be switched to another file
    // between check and use.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return io_fail(IoErrorKind::NotFound, "cache file " + path.string() + " is not a regular file");
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

// The temporary file lies in the same folder as the target, so the rename replaces an older file
// in one step. On the write, close and rename failures the temporary file is removed.
IoResult<void> store_file(const fs::path& dir, const std::string& temp_name, const std::string& final_name,
                          const std::uint8_t* data, std::size_t n) {
    // The name of the first try is the documented one; a leftover of that name (from a
    // process that had the same id) is never opened, a fresh suffix is taken instead.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = dir / temp_name;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (attempt) tmp = dir / (temp_name + "." + std::to_string(rng() % 1000000000));
        // O_EXCL fails if the name exists, links included. Only that case is tried again, up to
        // eight names; other errors end the call.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return io_fail_errno(errno);
    }
    if (fd < 0) return io_fail(IoErrorKind::AlreadyExists, "no free temporary name for " + final_name);
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // errno is saved first because close and unlink may change it. EIO stands in when a
            // write of zero bytes set no error.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return io_fail_errno(err ? err : EIO);
        }
        done += static_cast<std::size_t>(w);
    }
    // close can report a write error that was held back, so it is checked before the file gets its
    // final name.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return io_fail_errno(err);
    }
    if (::rename(tmp.c_str(), (dir / final_name).c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return io_fail_errno(err);
    }
    return {};
}

}  // namespace tantivy_client::cache
