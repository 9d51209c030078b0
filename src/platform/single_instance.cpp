#include "src/platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include "common/fnv1a.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFocus = "focus\n";

fs::path state_dir(const fs::path& data_dir) {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::is_directory(run)) return run;
    return data_dir;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Asks the holder to focus; it may still be binding its socket, so try for a while.
void send_focus(const fs::path& sock_path) {
    auto addr = socket_address(sock_path);
    if (!addr) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    do {
        qm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
            (void)::send(fd.get(), kFocus.data(), kFocus.size(), MSG_NOSIGNAL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
}

}  // namespace

std::optional<InstanceLock> claim_instance(const fs::path& data_dir) {
    qm::Fnv1a64 h;
    h.add(data_dir.string());
    const std::string key = "com.quillmarsh.intelligence-" + fmt::format("{:016x}", h.value());
    const fs::path dir = state_dir(data_dir);
    const fs::path lock_path = dir / (key + ".lock");
    const fs::path sock_path = dir / (key + ".sock");

    InstanceLock out;
    out.lock = qm::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // Without a lock file there is no way to tell; run rather than refuse to start.
    if (out.lock.get() < 0) return out;
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        send_focus(sock_path);
        return std::nullopt;
    }
    auto addr = socket_address(sock_path);
    if (!addr) return out;
    ::unlink(sock_path.c_str());  // a socket left by a copy that died
    qm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() >= 0 && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0 &&
        ::listen(listener.get(), 8) == 0)
        out.listener = std::move(listener);
    return out;
}

bool read_focus_request(int listener) {
    qm::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return false;
    pollfd p{conn.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return false;
    char buf[16];
    ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("focus");
}

bool stdin_is_pipe_or_socket() {
    struct stat st {};
    if (::fstat(0, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace platform
