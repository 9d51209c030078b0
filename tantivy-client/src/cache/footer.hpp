#pragma once
// Reading a bundle's footer: one read of the last 65,536 bytes and a strict parse of the
// JSON table it holds.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/byte_source.hpp"

namespace tantivy_client::cache {

struct FileRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

using BundleFileTable = std::unordered_map<std::string, FileRange>;

struct FooterResult {
    ByteSourcePtr source;
    std::shared_ptr<const BundleFileTable> files;
};

// The footer text parsed as a BundleFooter; the error text is the reader's description.
std::expected<bundle::BundleFooter, std::string> parse_footer_json(std::string_view text);

// A member name that can be neither a path nor a special entry of a folder.
bool is_valid_member_name(std::string_view name);

IoResult<FooterResult> read_bundle_footer(ByteSourcePtr source);
// The same parse of a footer block already read (the bundle's last BUNDLE_FOOTER_SIZE bytes).
IoResult<FooterResult> parse_footer_block(ByteSourcePtr source, const Bytes& block);

}  // namespace tantivy_client::cache
