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
#include <thread>

#include <fmt/format.h>
#include "common/fnv1a.hpp"

namespace platform {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFocus = "focus";
constexpr std::string_view kEvent = "event ";
constexpr std::string_view kFilters = "filters";
// An event names what changed, never a document; filters are a few keys.
constexpr std::size_t kMaxLineBytes = 64u << 10;
// A connected copy writes its request at once.
constexpr auto kRequestWait = 500ms;

struct Paths {
    fs::path lock;
    fs::path socket;
};

Paths instance_paths(const fs::path& data_dir) {
    qm::Fnv1a64 h;
    h.add(data_dir.string());
    const std::string key = "com.quillmarsh.intelligence-" + fmt::format("{:016x}", h.value());
    fs::path dir = data_dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::is_directory(run)) dir = run;
    return {dir / (key + ".lock"), dir / (key + ".sock")};
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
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
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return line;
        }
        if (line.size() > kMaxLineBytes) return std::nullopt;
    }
}

// Sends one line to the running copy; the connection, for an answer, or none.
qm::UniqueFd request(const fs::path& data_dir, std::string_view line) {
    qm::UniqueFd fd = connect_to(instance_paths(data_dir).socket);
    if (fd.get() < 0 || !send_all(fd.get(), std::string(line) + "\n")) return {};
    return fd;
}

// Asks the holder to focus; it may still be binding its socket, so try for a while.
void send_focus(const fs::path& data_dir) {
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    do {
        if (request(data_dir, kFocus).get() >= 0) return;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
}

bool same_user(int conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

std::optional<InstanceLock> claim_instance(const fs::path& data_dir) {
    const Paths paths = instance_paths(data_dir);
    InstanceLock out;
    out.lock = qm::UniqueFd(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without a lock file there is no way to tell; run rather than refuse to start.
    if (out.lock.get() < 0) return out;
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        send_focus(data_dir);
        return std::nullopt;
    }
    auto addr = socket_address(paths.socket);
    if (!addr) return out;
    ::unlink(paths.socket.c_str());  // a socket left by a copy that died
    qm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() >= 0 && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 &&
        ::listen(listener.get(), 8) == 0)
        out.listener = std::move(listener);
    return out;
}

std::optional<InstanceRequest> read_instance_request(int listener) {
    InstanceRequest out;
    out.conn = qm::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (out.conn.get() < 0 || !same_user(out.conn.get())) return std::nullopt;
    auto line = read_line(out.conn.get(), kRequestWait);
    if (!line) return std::nullopt;
    if (*line == kFocus) {
        out.kind = InstanceRequest::Kind::focus;
    } else if (*line == kFilters) {
        out.kind = InstanceRequest::Kind::filters;
    } else if (line->starts_with(kEvent)) {
        out.kind = InstanceRequest::Kind::event;
        out.body = line->substr(kEvent.size());
    } else {
        return std::nullopt;
    }
    return out;
}

void answer_instance_request(const InstanceRequest& request, std::string_view line) {
    (void)send_all(request.conn.get(), std::string(line) + "\n");
}

bool send_instance_event(const fs::path& data_dir, std::string_view body) {
    if (body.find('\n') != std::string_view::npos || body.size() > kMaxLineBytes) return false;
    return request(data_dir, std::string(kEvent) + std::string(body)).get() >= 0;
}

std::optional<std::string> ask_instance_filters(const fs::path& data_dir, std::chrono::milliseconds limit) {
    qm::UniqueFd fd = request(data_dir, kFilters);
    if (fd.get() < 0) return std::nullopt;
    return read_line(fd.get(), limit);
}

bool stdin_is_pipe_or_socket() {
    struct stat st {};
    if (::fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace platform
