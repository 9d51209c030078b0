#pragma once
// Starts the kernel's writeback of a file's dirty pages while the file is still being written in
// order, so that the sync at its end waits only for the tail instead of the whole file. A hint
// only: when the file cannot be opened here, nothing happens.
#include <fcntl.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.hpp"

namespace qm {

class WriteBehind {
   public:
    static constexpr std::uint64_t kDefaultStep = 8ull << 20;

    explicit WriteBehind(const std::string& path, std::uint64_t step = kDefaultStep)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), step_(step ? step : kDefaultStep) {}

    // `total` bytes from the start of the file are written now.
    void written(std::uint64_t total) {
        if (!fd_ || total < started_ + step_) return;
        ::sync_file_range(fd_.get(), static_cast<off64_t>(started_), static_cast<off64_t>(total - started_),
                          SYNC_FILE_RANGE_WRITE);
        started_ = total;
    }

   private:
    UniqueFd fd_;
    std::uint64_t step_;
    std::uint64_t started_ = 0;
};

}  // namespace qm
