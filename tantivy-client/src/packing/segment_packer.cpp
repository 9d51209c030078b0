/*
 * Packs one segment of an index folder into a list of named byte strings, held whole in memory.
 * The folder's meta supplies settings and schema for a reduced meta that lists the given segment
 * alone, and the segment's files are found by their name prefix. The file-writing variant
 * serialises that list into one buffer and puts it in place of the output.
 */
#include "tantivy-client/src/packing/segment_packer.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/src/bundle.hpp"

namespace tantivy_client::segment_packer {

IoResult<std::vector<PackedFile>> pack_segment(const std::string& folder, const fts::SegmentMeta& segment) {
    auto dir = fts::FolderDirectory::open(folder, posix_file_access());
    if (!dir) return io_fail(IoErrorKind::Other, "open index: " + dir.error().to_string());
    auto meta = fts::read_index_meta(**dir);
    if (!meta) return io_fail(IoErrorKind::Other, "open index: " + meta.error().to_string());
    fts::IndexMeta reduced;
    reduced.settings = meta->settings;
    reduced.schema = meta->schema;
    // Taken as the caller passes it, not looked up in the folder's own meta.
    reduced.segments = {segment};
    std::string text = fts::meta_text(reduced);
    if (!text.empty() && text.back() == '\n') text.pop_back();

    const std::string prefix = fts::simple_id(segment.id);
    std::vector<PackedFile> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        // Links are not followed, so a symbolic link is skipped even when it points to a regular
        // file.
        auto st = it->symlink_status(ec);
        if (ec) return io_fail_errno(ec.value());
        if (!std::filesystem::is_regular_file(st)) continue;
        auto name = qm::utf8::lossy(it->path().filename().string());
        if (name.rfind(prefix, 0) != 0 || name[0] == '.') continue;
        std::ifstream in(it->path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        // A failed open sets failbit without eofbit and ends here; an empty file stays good and is
        // packed with zero bytes.
        if (!in.good() && !in.eof()) return io_fail(IoErrorKind::Other, "read " + name + " failed");
        files.emplace_back(std::move(name), std::move(bytes));
    }
    // A failed open or step of the iterator leaves it equal to `end`, so the loop stops as if
    // finished; this test keeps a partial list from being returned.
    if (ec) return io_fail(IoErrorKind::Other, ec.message());
    // Tested before meta.json joins the list, which would otherwise hide a segment without files.
    if (files.empty()) return io_fail(IoErrorKind::NotFound, "no files found for segment " + prefix + " in " + folder);
    files.emplace_back("meta.json", Bytes(text.begin(), text.end()));
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return files;
}

IoResult<void> pack_segment_to_file(const std::string& folder, const fts::SegmentMeta& segment,
                                    const std::string& output, const FileAccessPtr& access) {
    auto files = pack_segment(folder, segment);
    if (!files) return std::unexpected(files.error());
    if (auto ok = access->check(output); !ok) return std::unexpected(ok.error());
    Bytes out;
    if (auto r = bundle::write_bundle_footer(*files, out); !r) return std::unexpected(r.error());
    // Written beside the target and renamed over it, so that a failure leaves no half bundle.
    auto w = qm::write_file_atomic(output, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    if (!w) return io_fail(IoErrorKind::Other, w.error().message);
    return {};
}

}  // namespace tantivy_client::segment_packer
