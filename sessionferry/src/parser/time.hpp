#pragma once
// File times of Claude Code's files. Time texts are read by common/time_text.hpp.
#include "sessionferry/src/records.hpp"

#include <filesystem>

namespace sessionferry::parser {

// Modification time in whole seconds; the Unix epoch when it cannot be read.
records::UtcTime file_mtime(const std::filesystem::path& path);

}  // namespace sessionferry::parser
