#pragma once
// Starts the kernel's writeback of a file's dirty pages while the file is still being written in
// order, so that the sync at its end waits only for the tail instead of the whole file. A hint
// only: the file is opened a second time once it has a step to start (small files never are),
// and when that fails nothing happens.
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/unique_fd.hpp"

namespace qm {

class WriteBehind {
   public:
    static constexpr std::uint64_t kDefaultStep = 8ull << 20;

    explicit WriteBehind(std::string path, std::uint64_t step = kDefaultStep)
        : path_(std::move(path)), step_(step ? step : kDefaultStep) {}

    // `total` bytes from the start of the file are written now.
    void written(std::uint64_t total) {
        if (total < started_ + step_) return;
        if (!opened_) {
            opened_ = true;
            fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        }
        if (!fd_) return;
        ::sync_file_range(fd_.get(), static_cast<off64_t>(started_), static_cast<off64_t>(total - started_),
                          SYNC_FILE_RANGE_WRITE);
        started_ = total;
    }

   private:
    std::string path_;
    bool opened_ = false;
    UniqueFd fd_;
    std::uint64_t step_;
    std::uint64_t started_ = 0;
};

}  // namespace qm
