#pragma once
// Random (version 4) UUIDs.
#include <string>

namespace qm {

// 16 bytes from the kernel's random source with the version and variant bits set, as
// 36 characters of lowercase hexadecimal in the 8-4-4-4-12 grouping.
std::string random_uuid_v4();

}  // namespace qm
