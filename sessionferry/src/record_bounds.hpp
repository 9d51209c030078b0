#pragma once
// Every text field of a record is bounded before it is buffered, so that no single source
// line (a multi-megabyte heredoc in a Bash command, a huge cwd) can make a record the server
// refuses. Fields with a limit of their own keep it; every other text field is cut at
// kMaxFieldBytes. Cuts end on a UTF-8 character boundary and add no marker.
#include <cstddef>
#include <string_view>

#include "sessionferry/src/records.hpp"

namespace sessionferry::records {

inline constexpr std::size_t kMaxFieldBytes = 32768;

// The bound of one text column of a record kind's table.
std::size_t field_bound(std::string_view column);

// Cuts every text field of `record` to its bound; true when any was cut.
bool bound_text_fields(ParsedRecord& record);

}  // namespace sessionferry::records
