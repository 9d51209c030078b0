#pragma once
// The single-file index bundle: member files back to back, then a 65,536-byte footer block
// holding a JSON table of the members and zero bytes after it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client::bundle {

inline constexpr std::uint64_t BUNDLE_FOOTER_SIZE = 65536;
inline constexpr std::uint32_t BUNDLE_FORMAT_VERSION = 1;

struct BundleFileEntry {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const BundleFileEntry&) const = default;
};

struct BundleFooter {
    std::uint32_t version = BUNDLE_FORMAT_VERSION;
    std::uint64_t footer_size = BUNDLE_FOOTER_SIZE;
    std::vector<BundleFileEntry> files;
};

// Compact JSON: {"version":..,"footer_size":..,"files":[{"name":..,"offset":..,"length":..}]}.
IoResult<std::string> footer_to_json(const BundleFooter& footer);

// Appends every file in the order given, then the footer block. A footer longer than the
// block fails after the member bytes were appended; the caller discards `out`.
IoResult<BundleFooter> write_bundle_footer(const std::vector<std::pair<std::string, Bytes>>& files, Bytes& out);

}  // namespace tantivy_client::bundle
