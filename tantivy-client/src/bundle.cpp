/*
 * Lays out a whole bundle in memory: the member files end to end, then one fixed-size footer block
 * that says where each lies. write_bundle_footer gathers the table while it appends the bytes,
 * footer_to_json renders it as text, and that text is copied into a zero-filled block at the end.
 * Offsets count from the first byte appended, so they are positions in `out` only when it comes in
 * empty.
 */
#include "tantivy-client/src/bundle.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace tantivy_client::bundle {

IoResult<std::string> footer_to_json(const BundleFooter& footer) {
    std::string out = "{\"version\":" + std::to_string(footer.version) +
                      ",\"footer_size\":" + std::to_string(footer.footer_size) + ",\"files\":[";
    for (std::size_t i = 0; i < footer.files.size(); ++i) {
        const auto& f = footer.files[i];
        // nlohmann's dump() throws on text that is not UTF-8, so such a name is turned into an
        // ordinary error first.
        if (!qm::utf8::is_valid(f.name))
            return io_fail(IoErrorKind::InvalidData, "file name is not valid UTF-8: " + qm::utf8::lossy(f.name));
        if (i) out.push_back(',');
        out += "{\"name\":" + nlohmann::json(f.name).dump();
        out += ",\"offset\":" + std::to_string(f.offset) + ",\"length\":" + std::to_string(f.length) + "}";
    }
    out += "]}";
    return out;
}

IoResult<BundleFooter> write_bundle_footer(const std::vector<std::pair<std::string, Bytes>>& files, Bytes& out) {
    BundleFooter footer;
    std::uint64_t offset = 0;
    for (const auto& [name, bytes] : files) {
        // Files of 10 and 5 bytes get offsets 0 and 10, and `out` grows to 65,551 bytes with the
        // footer.
        footer.files.push_back({name, offset, bytes.size()});
        out.insert(out.end(), bytes.begin(), bytes.end());
        offset += bytes.size();
    }
    auto json = footer_to_json(footer);
    if (!json) return std::unexpected(json.error());
    if (json->size() > BUNDLE_FOOTER_SIZE)
        return io_fail(IoErrorKind::InvalidData, "footer JSON (" + std::to_string(json->size()) +
                                                     " bytes) exceeds max footer size (" +
                                                     std::to_string(BUNDLE_FOOTER_SIZE) + " bytes)");
    std::size_t at = out.size();
    // The zero fill also ends the text: parse_footer_block reads up to the first zero byte, or the
    // whole block when the JSON fills it exactly.
    out.resize(at + BUNDLE_FOOTER_SIZE, 0);
    std::memcpy(out.data() + at, json->data(), json->size());
    return footer;
}

}  // namespace tantivy_client::bundle
