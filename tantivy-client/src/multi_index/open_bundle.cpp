/*
 * Decides from the text of a location what kind of index source it is and opens a directory over
 * it. S3 objects are read through the disk cache, or, when the environment turns that off,
 * directly with an optional cache in memory. Local ".bundle" files are read through the calling
 * thread's file access. Anything else is left to the caller, which opens it as a folder.
 */
#include "tantivy-client/src/multi_index/open_bundle.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "common/utf8.hpp"
#include "tantivy-client/src/bundle_directory.hpp"
#include "tantivy-client/src/cache/caching_directory.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/ram_cache.hpp"

namespace tantivy_client::multi_index {

bool is_s3_location(std::string_view location) {
    return location.size() > 4 && location.starts_with("s3://");
}

bool is_local_bundle(std::string_view location) {
    return !is_s3_location(location) && location.size() > 6 && location.ends_with(".bundle");
}

// Unset, not valid UTF-8 or any other word leaves the disk cache on. Blanks around the value and
// letter case do not matter: " Yes " is trimmed, lowered to "yes" and turns the cache off. The
// variable is read at each S3 open, so a change applies to the next one.
bool disk_cache_disabled() {
    const char* v = std::getenv("TANTIVY_DISABLE_TMP_CACHE");
    if (!v || !qm::utf8::is_valid(v)) return false;
    std::string_view s = v;
    // The cast matters because isspace is undefined for negative char values, which UTF-8 bytes
    // above 0x7F can be.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    std::string low(s);
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low == "1" || low == "true" || low == "yes" || low == "on";
}

// Gives an error when a bundle cannot be opened, a directory when it can, and an empty optional,
// which is no failure, when the location is not a bundle.
fts::LibResult<std::optional<fts::DirectoryPtr>> open_bundle_source(std::string_view location,
                                                                    const s3_source::S3Config* settings) {
    const std::string loc(location);
    if (is_s3_location(location)) {
        auto parts = s3_source::parse_s3_url(location);
        if (!parts) return fts::invalid_argument("invalid S3 URL: " + loc);
        auto s3 = s3_source::S3Source::open(parts->first, parts->second, settings);
        if (!s3) return fts::invalid_argument("S3 source error: " + s3.error().message);
        if (!disk_cache_disabled()) {
            std::error_code ec;
            // Must be asked before prepare_bundle_folder: afterwards a folder made just now could
            // not be told from one with earlier cached data, which a failed open must not delete.
            const bool existed = std::filesystem::exists(cache::bundle_cache_folder(location), ec);
            // The tag and length tell the cache which version of the object its folder belongs to.
            auto folder = cache::prepare_bundle_folder(location, cache::BundleIdentity{(*s3)->etag(), (*s3)->len()});
            if (!folder) return fts::invalid_argument("cache dir error: " + folder.error().message);
            auto dir = cache::CachingBundleDirectory::open(*s3, *folder);
            if (!dir) {
                // An object that is no bundle leaves no folder behind.
                if (!existed) std::filesystem::remove_all(*folder, ec);
                return fts::invalid_argument("bundle open error: " + dir.error().message);
            }
            return fts::DirectoryPtr(*dir);
        }
        auto ram = ram_cache::ByteRangeCache::global();
        ByteSourcePtr source = *s3;
        // Blocks are keyed by the object's version too, so a rewritten object never reads the
        // blocks of the one it replaced.
        if (ram->config().capacity_bytes != 0)
            source = std::make_shared<ram_cache::CachingByteSource>(
                *s3, loc + "#" + (*s3)->etag().value_or("") + ":" + std::to_string((*s3)->len()), ram);
        auto footer = cache::read_bundle_footer(source);
        if (!footer) return fts::invalid_argument("bundle open error: " + footer.error().message);
        // The directory reads through the source the footer hands back, not through the one passed
        // in.
        return fts::DirectoryPtr(std::make_shared<BundleDirectory>(footer->source, footer->files));
    }
    if (is_local_bundle(location)) {
        auto access = current_file_access();
        auto file = access->open_read(loc);
        if (!file) return fts::invalid_argument("local bundle error: " + file.error().message);
        auto size = (*file)->size();
        if (!size) return fts::invalid_argument("local bundle error: " + size.error().message);
        auto footer = cache::read_bundle_footer(std::make_shared<LocalFileSource>(std::move(*file), *size));
        if (!footer) return fts::invalid_argument("bundle open error: " + footer.error().message);
        return fts::DirectoryPtr(std::make_shared<BundleDirectory>(footer->source, footer->files));
    }
    // The outer result is a success with nothing in it, which open_procedure takes as the sign to
    // open a folder.
    return std::optional<fts::DirectoryPtr>{};
}

}  // namespace tantivy_client::multi_index
