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
    // The text, as written, of each of its members that was read as a floating-point number
    // (a fraction, an exponent, or an integer beyond 64 bits), which a dump would round.
    std::map<std::string, std::string> float_texts;
};

// As parse_bounded, and every fault is the bare description followed by " at byte N", the
// offset where the reader found it.
Result<LocatedJson> parse_located(std::string_view text, int max_depth);

}  // namespace qm::json
