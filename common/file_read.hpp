#pragma once
// Reads a whole regular file of bounded size.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace qm {

inline Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return fail("cannot read " + path.string(), "not a regular file");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return fail("cannot read " + path.string(), ec.message());
    if (size > max_bytes)
        return fail("cannot read " + path.string(), "larger than " + std::to_string(max_bytes) + " bytes");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail("cannot read " + path.string(), "cannot open");
    std::string out;
    char buf[65536];
    std::size_t n;
    // Read to the end, not to the size seen above: the file may grow meanwhile.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
        if (out.size() > max_bytes) {
            std::fclose(f);
            return fail("cannot read " + path.string(), "larger than " + std::to_string(max_bytes) + " bytes");
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace qm
