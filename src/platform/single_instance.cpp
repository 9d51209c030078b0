/*
 * Gives a process its claim on a data directory and a database file, and lets copies talk over a
 * Unix socket. claim_instance takes two flocks and then binds the socket; a copy that finds either
 * lock held sends "focus" to the holder and gets nullopt. Both sides derive the socket path from
 * the data directory through instance_paths, so they meet without passing it around. Requests and
 * answers are single lines ended by a line feed. The running copy handles a connection with
 * PendingRequest::accept, read_available until done, take, then an answer; the asking side uses
 * request and, where it wants an answer, read_line.
 */
#include "src/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include "common/fnv1a.hpp"

namespace platform {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// These words are the wire format, compared byte for byte at both ends. The space at the end of
// kEvent is part of it: it separates the word from the body that follows.
constexpr std::string_view kFocus = "focus";
constexpr std::string_view kEvent = "event ";
constexpr std::string_view kFilters = "filters";
constexpr std::string_view kTaken = "taken";
constexpr std::string_view kNoPage = "no-page";
// An event names what changed, never a document; filters are a few keys.
constexpr std::size_t kMaxLineBytes = 64u << 10;
struct Paths {
    fs::path lock;
    fs::path socket;
};

// $XDG_RUNTIME_DIR, else `fallback`.
fs::path runtime_dir(const fs::path& fallback) {
    // An unset or empty variable, or one that names no directory, gives the fallback.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::is_directory(run)) return run;
    return fallback;
}

// The hash is padded to 16 hex digits, so file names keep one length however long the path is. Two
// spellings of one path hash differently, which is why callers must pass canonical paths.
std::string hashed(std::string_view prefix, const fs::path& p) {
    qm::Fnv1a64 h;
    h.add(p.string());
    return std::string(prefix) + fmt::format("{:016x}", h.value());
}

Paths instance_paths(const fs::path& data_dir) {
    const std::string key = hashed("com.quillmarsh.intelligence-", data_dir);
    const fs::path dir = runtime_dir(data_dir);
    return {dir / (key + ".lock"), dir / (key + ".sock")};
}

// Beside the database itself without a runtime folder, so that copies of any data directory meet.
fs::path database_lock_path(const fs::path& database) {
    return runtime_dir(database.parent_path()) / (hashed("com.quillmarsh.intelligence-db-", database) + ".lock");
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // sun_path must also hold the terminating zero, so a path exactly as long as the array is
    // already too long; memcpy below copies size + 1 bytes for the same reason.
    if (s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

qm::UniqueFd connect_to(const fs::path& sock_path) {
    auto addr = socket_address(sock_path);
    if (!addr) return {};
    qm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) return {};
    return fd;
}

// One send may take just part of the text, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE could end the process. On a
// non-blocking descriptor a full buffer also ends in false, with part of the text possibly sent.
bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first line feed within `limit`; nothing on a timeout, a close before it or
// a line past the bound.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a peer that sends a byte now and then can't stretch the wait.
    // With a limit of 500 ms and a first chunk after 200 ms, the next poll gets about 300 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // poll takes a negative timeout as "wait forever", so a deadline already past must skip
        // the call and count as a timeout.
        int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            // Anything received after the line feed is dropped: a connection carries one line each
            // way.
            line.resize(nl);
            return line;
        }
        if (line.size() > kMaxLineBytes) return std::nullopt;
    }
}

// Sends one line to the copy listening on `socket`; the connection, for an answer, or none.
qm::UniqueFd request_at(const fs::path& socket, std::string_view line) {
    qm::UniqueFd fd = connect_to(socket);
    if (fd.get() < 0 || !send_all(fd.get(), std::string(line) + "\n")) return {};
    return fd;
}

qm::UniqueFd request(const fs::path& data_dir, std::string_view line) {
    return request_at(instance_paths(data_dir).socket, line);
}

// Asks the holder to focus; it may still be binding its socket (or naming it), so try for a while.
void send_focus(const std::function<fs::path()>& socket) {
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    do {
        if (request_at(socket(), kFocus).get() >= 0) return;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
}

// The socket a database lock's holder wrote into it.
fs::path named_socket(int lock_fd) {
    char buf[4096];
    // Reading at offset 0 leaves the descriptor's own position alone. An empty file or a failed
    // read gives an empty path, and send_focus then asks again.
    const ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
    return n > 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : fs::path();
}

bool same_user(int conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel supplies these credentials, so the peer can't choose them. A failed lookup counts
    // as another user.
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

std::optional<InstanceLock> claim_instance(const fs::path& data_dir, const fs::path& database) {
    const Paths paths = instance_paths(data_dir);
    InstanceLock out;
    // The kernel drops an flock when its last descriptor closes, so a copy that crashed leaves the
    // file but no lock. O_CLOEXEC keeps programs started from here from inheriting the descriptor
    // and holding the lock after this process has gone.
    out.lock = qm::UniqueFd(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without a lock file there is no way to tell; run rather than refuse to start.
    if (out.lock.get() >= 0 && ::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        send_focus([&] { return paths.socket; });
        return std::nullopt;
    }
    // Another data directory whose database is this same file: its copy owns the file.
    const fs::path db_lock = database_lock_path(database);
    // Opened without O_TRUNC, since at this point the file may belong to a running copy, and
    // emptying it would erase the socket name that named_socket has to read.
    out.database_lock = qm::UniqueFd(::open(db_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (out.database_lock.get() >= 0 && ::flock(out.database_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // The lambda borrows the descriptor, which `out` keeps open until the return. Returning
        // then destroys `out` and so gives up the data directory's lock taken above.
        send_focus([fd = out.database_lock.get()] { return named_socket(fd); });
        return std::nullopt;
    }
    // The socket file is removed after both lock attempts, because doing it earlier would cut off
    // a running copy that holds them. It has to go before bind, which fails on an existing path.
    auto addr = socket_address(paths.socket);
    // A path too long for a socket still leaves the locks in force; later copies are turned away
    // but have nothing to connect to.
    if (!addr) return out;
    ::unlink(paths.socket.c_str());  // a socket left by a copy that died
    // Non-blocking, so that accept4 returns at once when no connection is waiting.
    qm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() >= 0 && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 &&
        ::listen(listener.get(), 8) == 0) {
        out.listener = std::move(listener);
        // The name is written after listen has succeeded, so a copy that reads it finds a socket
        // that takes connections. The file is emptied first, or a longer name from an earlier
        // holder would leave its tail behind; a failed write empties it again so that no partial
        // path is read.
        if (out.database_lock.get() >= 0) {
            const std::string name = paths.socket.string();
            if (::ftruncate(out.database_lock.get(), 0) != 0 ||
                ::pwrite(out.database_lock.get(), name.data(), name.size(), 0) != static_cast<ssize_t>(name.size()))
                ::ftruncate(out.database_lock.get(), 0);
        }
    }
    return out;
}

std::optional<PendingRequest> PendingRequest::accept(int listener) {
    PendingRequest out;
    out.conn_ = qm::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (out.conn_.get() < 0 || !same_user(out.conn_.get())) return std::nullopt;
    return out;
}

// Loops until the socket is drained, keeping a partial line in line_ for the next call. "eve"
// alone gives more; "nt {}" and a line feed later complete it as an event with body "{}".
PendingRequest::Progress PendingRequest::read_available() {
    for (;;) {
        char buf[4096];
        const ssize_t n = ::recv(conn_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::more;
        // Zero means that the peer closed before its line was whole.
        if (n <= 0) return Progress::refused;
        line_.append(buf, static_cast<std::size_t>(n));
        const auto nl = line_.find('\n');
        if (nl == std::string::npos) {
            if (line_.size() > kMaxLineBytes) return Progress::refused;
            continue;
        }
        line_.resize(nl);
        InstanceRequest r;
        if (line_ == kFocus) {
            r.kind = InstanceRequest::Kind::focus;
        } else if (line_ == kFilters) {
            r.kind = InstanceRequest::Kind::filters;
        } else if (line_.starts_with(kEvent)) {
            r.kind = InstanceRequest::Kind::event;
            r.body = line_.substr(kEvent.size());
        } else {
            return Progress::refused;
        }
        // The connection leaves with the request, so a caller that watches fd() needs the number
        // from before this call to stop watching it.
        r.conn = std::move(conn_);
        request_ = std::move(r);
        return Progress::done;
    }
}

// Call it once, after read_available returned done; before that request_ is empty and must not be
// dereferenced.
InstanceRequest PendingRequest::take() {
    InstanceRequest r = std::move(*request_);
    request_.reset();
    return r;
}

void answer_instance_request(const InstanceRequest& request, std::string_view line) {
    (void)send_all(request.conn.get(), std::string(line) + "\n");
}

bool send_instance_event(const fs::path& data_dir, std::string_view body, std::chrono::milliseconds limit) {
    // A line feed inside the body would end the line early, and the receiver would take the first
    // part as the whole event.
    if (body.find('\n') != std::string_view::npos || body.size() > kMaxLineBytes) return false;
    qm::UniqueFd fd = request(data_dir, std::string(kEvent) + std::string(body));
    if (fd.get() < 0) return false;
    auto answer = read_line(fd.get(), limit);
    // A timeout, a closed connection and "no-page" all come out as false.
    return answer && *answer == kTaken;
}

void answer_instance_event(const InstanceRequest& request, bool page_took_it) {
    answer_instance_request(request, page_took_it ? kTaken : kNoPage);
}

std::optional<std::string> ask_instance_filters(const fs::path& data_dir, std::chrono::milliseconds limit) {
    qm::UniqueFd fd = request(data_dir, kFilters);
    if (fd.get() < 0) return std::nullopt;
    return read_line(fd.get(), limit);
}

fs::path instance_socket_path(const fs::path& data_dir) {
    return instance_paths(data_dir).socket;
}

bool stdin_is_pipe_or_socket() {
    struct stat st {};
    if (::fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace platform
