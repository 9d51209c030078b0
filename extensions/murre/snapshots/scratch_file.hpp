#pragma once
// A local file that is gone when the object goes: a package staged on its way in or out.
#include <string>
#include <utility>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

class MurreScratchFile {
   public:
    // `clear_first` removes what a killed run may have left at the path.
    MurreScratchFile(FileSystem& fs, std::string path, bool clear_first) : fs_(fs), path_(std::move(path)) {
        if (clear_first) fs_.TryRemoveFile(path_);
    }
    ~MurreScratchFile() {
        try {
            fs_.TryRemoveFile(path_);
        } catch (...) {
        }
    }
    MurreScratchFile(const MurreScratchFile&) = delete;
    MurreScratchFile& operator=(const MurreScratchFile&) = delete;

    const std::string& Path() const { return path_; }

   private:
    FileSystem& fs_;
    std::string path_;
};

}  // namespace duckdb
