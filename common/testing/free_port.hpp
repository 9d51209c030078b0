#pragma once
// A loopback TCP port for a server a test or bench starts next. It is taken below the kernel's
// ephemeral range, so no socket bound to port 0 is handed it, and reserved against every other
// test process by a lock file held until this process exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

namespace qm::testing {

inline constexpr int kReservedPortFirst = 20000, kReservedPortLast = 32767;

inline bool LoopbackPortBindable(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

inline int FreeLoopbackPort() {
    static std::mt19937 pick{std::random_device{}()};
    const std::string folder = "/tmp/qm-test-ports";
    ::mkdir(folder.c_str(), 01777);
    std::uniform_int_distribution<int> in_range(kReservedPortFirst, kReservedPortLast);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = in_range(pick);
        const auto lock = folder + "/" + std::to_string(port);
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (LoopbackPortBindable(port)) return port;  // the lock stays held until the process exits
        ::close(fd);
    }
    return 0;
}

}  // namespace qm::testing
