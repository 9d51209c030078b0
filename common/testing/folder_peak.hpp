#pragma once
// The most disk space the files below a folder took at once while a sampler watched it.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qm::testing {

// The blocks the files below `folder` take on disk, in bytes; 0 when it does not exist.
inline uint64_t folder_disk_bytes(const std::filesystem::path& folder) {
    uint64_t bytes = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            bytes += static_cast<uint64_t>(info.st_blocks) * 512;
        }
    }
    return bytes;
}

class FolderPeak {
   public:
    explicit FolderPeak(std::filesystem::path folder)
        : folder_(std::move(folder)), sampler_([this] {
              while (!done_) {
                  auto now = folder_disk_bytes(folder_);
                  if (now > peak_) peak_ = now;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~FolderPeak() { stop(); }
    FolderPeak(const FolderPeak&) = delete;
    FolderPeak& operator=(const FolderPeak&) = delete;

    // Ends the sampling; the peak seen.
    uint64_t stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

   private:
    std::filesystem::path folder_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread sampler_;
};

}  // namespace qm::testing
