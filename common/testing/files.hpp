#pragma once
// Whole files for tests: read one, or write (or append to) one with its folders.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::testing {

// The bytes of the file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text, bool append = false) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
}

}  // namespace qm::testing
