#pragma once
// The floor a durable log append pays: 1,000 writes of 4 KiB at growing offsets, each followed
// by fdatasync. Microseconds per write; the file is removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qm::bench {

inline std::vector<double> FsyncFloorMicros(const std::filesystem::path& path) {
    using Clock = std::chrono::steady_clock;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::vector<char> block(4096, 'f');
    std::vector<double> lat;
    for (int i = 0; i < 1000; ++i) {
        const auto t = Clock::now();
        if (fd < 0 || ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i) * 4096) < 0 ||
            ::fdatasync(fd) != 0) {
            std::perror("fsync floor");
            std::exit(1);
        }
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    ::close(fd);
    std::filesystem::remove(path);
    return lat;
}

}  // namespace qm::bench
