/*
 * Sorts a path by what it holds and lets a probe wipe it only when it is empty or carries the
 * marker file. Inspect does the sorting and changes nothing; the check, the removal and the fresh
 * start all act on its answer. A fresh start goes through the removal first, then makes the
 * directory and puts the marker in, so callers must add their own files only after it returns.
 */
#include "extensions/murre/probes/raft/scratch_dir.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"

namespace duckdb {
namespace probe_scratch {

bool IsLocalPath(const std::string& path) {
    return path.find("://") == std::string::npos;
}

enum class Found { kNothing, kEmpty, kMarked, kForeign };

Found Inspect(FileSystem& fs, const std::string& path) {
    if (IsLocalPath(path)) {
        std::error_code ec;
        // symlink_status does not follow links, so a link to a marked directory ends as kForeign
        // and is refused.
        auto status = std::filesystem::symlink_status(path, ec);
        if (ec || status.type() == std::filesystem::file_type::not_found) return Found::kNothing;
        if (status.type() != std::filesystem::file_type::directory) return Found::kForeign;
    } else if (!fs.DirectoryExists(path)) {
        return fs.FileExists(path) ? Found::kForeign : Found::kNothing;
    }
    bool any = false, marked = false;
    fs.ListFiles(path, [&](const std::string& name, bool) {
        any = true;
        if (name == kMurreProbeScratchMarker) marked = true;
    });
    // The marker outweighs other entries: a directory with the marker and old segments is kMarked,
    // one with the segments alone is kForeign.
    return marked ? Found::kMarked : any ? Found::kForeign : Found::kEmpty;
}

// The marker goes last: a process killed while removing leaves a directory that is still
// marked, which its rerun may wipe.
void RemoveMarkerLast(FileSystem& fs, const std::string& path) {
    if (IsLocalPath(path)) {
        std::vector<std::filesystem::path> entries;
        // Paths are gathered before anything is deleted, because removing entries during a
        // directory_iterator walk leaves it unspecified which ones the walk still returns.
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.path().filename() != kMurreProbeScratchMarker) entries.push_back(entry.path());
        for (const auto& entry : entries) std::filesystem::remove_all(entry);
    }
    fs.RemoveDirectory(path);
}

[[noreturn]] void Refuse(const std::string& label, const std::string& path) {
    throw InvalidInputException("%s directory was not made by a Murre probe: %s", label, path);
}

}  // namespace probe_scratch

void MurreCheckProbeScratch(FileSystem& fs, const std::string& label, const std::vector<std::string>& paths) {
    using namespace probe_scratch;
    for (auto& path : paths) {
        if (Inspect(fs, path) == Found::kForeign) Refuse(label, path);
    }
}

void MurreFreshProbeScratch(FileSystem& fs, const std::string& label, const std::string& path) {
    MurreRemoveProbeScratch(fs, label, path);
    // A run killed between this call and the marker leaves an empty directory, which the next run
    // may still wipe.
    fs.CreateDirectory(path);
    auto marker = fs.OpenFile(fs.JoinPath(path, kMurreProbeScratchMarker),
                              FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    marker->Sync();
    marker->Close();
}

void MurreRemoveProbeScratch(FileSystem& fs, const std::string& label, const std::string& path) {
    using namespace probe_scratch;
    switch (Inspect(fs, path)) {
        case Found::kNothing:
            return;
        case Found::kForeign:
            // Refuse does not return, so control cannot fall through to the removal below.
            Refuse(label, path);
        case Found::kEmpty:
        case Found::kMarked:
            RemoveMarkerLast(fs, path);
    }
}

std::string MurreProbeIdentitySuffix(const std::string& directory) {
    return std::to_string(MurreStableHash64(directory));
}

}  // namespace duckdb
