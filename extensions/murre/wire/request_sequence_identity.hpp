#pragma once
// The ordered request identity (lane key and sequence) that some request ids carry, so that a
// retried child of one request lands in the same exactly-once lane.
#include <cstdint>
#include <string>

namespace duckdb {

// Clears both outputs first; true and both filled when the id has one of the ordered forms
// ("jseq:" ids, ":typed:", ":append:" and "/multiraft-dml/" ids). The sequence is never 0.
bool MurreParseRequestSequenceIdentity(const std::string& request_id, std::string& request_epoch,
                                       uint64_t& request_sequence);

}  // namespace duckdb
