#pragma once
// A probe's working directory: made fresh and owner-only (mkdtemp) under the temporary
// directory, never at a name fixed in advance, and removed only while it is still the directory
// that was made. Unless kept, it is removed when its owner goes. While its call runs it holds a
// locked owner marker, so that a later call can tell the folder of a killed process (marker
// present, lock free) from one in use or one kept after a failure (no marker).
#include <sys/types.h>
#include <string>
#include <vector>

namespace duckdb {

class MurreProbeWorkDir {
   public:
    MurreProbeWorkDir() = default;
    // `parent`/`prefix` + six random characters, mode 0700; IOException naming the parent and
    // the error when it cannot be made.
    static MurreProbeWorkDir Create(const std::string& parent, const std::string& prefix);
    MurreProbeWorkDir(MurreProbeWorkDir&& other) noexcept;
    MurreProbeWorkDir& operator=(MurreProbeWorkDir&& other) noexcept;
    MurreProbeWorkDir(const MurreProbeWorkDir&) = delete;
    MurreProbeWorkDir& operator=(const MurreProbeWorkDir&) = delete;
    ~MurreProbeWorkDir();

    const std::string& Path() const { return path_; }
    // Leaves the directory in place for whoever looks into a failure.
    void Keep();
    // Removes the tree without following links; errors are ignored.
    void Remove();

   private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool keep_ = false;
    int marker_ = -1;
};

// Removes the folders under `parent` whose names start with one of `prefixes` and that a killed
// call left: directories (not links) of this user, mode 0700, holding an owner marker nobody
// holds locked. Anything else is left alone; errors are ignored.
void MurreSweepAbandonedProbeWorkDirs(const std::string& parent, const std::vector<std::string>& prefixes);

// $TMPDIR when set and not empty, else /tmp.
std::string MurreProbeTempParent();

// Writes a file that must not exist yet (no link is followed) with `mode`; IOException naming
// the path and the error.
void MurreProbeWriteNewFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace duckdb
