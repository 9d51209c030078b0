#pragma once
// What simulation nodes put in their log entries: the client operation as text, and the
// digest of an entry the log checks compare.
#include <cstdint>
#include <string>

#include "extensions/murre/testing/sim/node.hpp"

namespace murre::sim {

// "P id key value", "C id key expected new", "B id key" (read barrier).
std::string encode_client_op(const ClientOp& op);
// Of the entry's type and bytes.
std::uint64_t entry_digest(const nuraft::log_entry& e);

}  // namespace murre::sim
