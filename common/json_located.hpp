#pragma once
// A strict parse whose faults say where they are: for readers that answer a peer about its
// message (the MCP server).
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/json_strict.hpp"

namespace qm::json {

struct LocatedJson {
    Json value;
    // Where each key of the outermost object was read, for faults found after the parse.
    std::map<std::string, std::size_t> key_offsets;
};

// As parse_bounded, and every fault is the bare description followed by " at byte N", the
// offset where the reader found it.
Result<LocatedJson> parse_located(std::string_view text, int max_depth);

}  // namespace qm::json
