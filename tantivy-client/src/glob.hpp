#pragma once
// Glob matching over the file system, one path component at a time: "*" and "?" within a
// name, "[...]" classes with ranges and "!" negation, "**" as a whole component for any
// number of folder levels, and a trailing "/" for folders only. Names that begin with "."
// are matched like any other.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client::glob {

bool has_wildcards(std::string_view pattern);

// The description of what is wrong with the pattern, or empty.
std::string check_pattern(std::string_view pattern);

// One name against one component pattern (valid by check_pattern, without "/").
bool match_component(std::string_view pattern, std::string_view name);

// Every file or folder that matches, in the order found. Folders that cannot be listed are
// skipped; a folder reached again through a link is not entered twice.
std::expected<std::vector<std::string>, std::string> expand(std::string_view pattern, const FileAccess& access);

// Orders paths component by component (bytes, a prefix first); repeated "/" and "."
// components do not count.
bool path_less(std::string_view a, std::string_view b);

}  // namespace tantivy_client::glob
