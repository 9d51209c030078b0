#pragma once
// Files that hold secrets: written to a fresh owner-only temporary file beside the target
// and renamed over it, so that no other user can ever read them, a wider mode of an older
// file is not kept, and two writers never mix their contents.
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace qm {

// Error: the system's text alone; callers add their own prefix.
Result<void> write_owner_only_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace qm
