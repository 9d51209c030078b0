#pragma once
// The extensions linked into the program, in the order every database loads them.
#include <string>
#include <vector>

namespace qm::engine {

// Names of the linked extensions, in load order.
const std::vector<std::string>& linked_extension_names();

}  // namespace qm::engine
