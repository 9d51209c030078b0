/*
 * Merges indexes that may be local folders or S3 bundles, and stores the result as one S3 bundle.
 * S3 sources are first downloaded into staging folders, so that merge_indices sees only local
 * paths; its output folder is then uploaded and its statistics text handed back. The staging
 * folders are owned by locals of merge_indices_s3 and vanish on each return path. Cache entries
 * are dropped only after the upload has succeeded.
 */
#include "tantivy-client/src/merge/merge_s3.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/utf8.hpp"
#include "tantivy-client/src/merge/bundle_transfer.hpp"
#include "tantivy-client/src/merge/merge_indices.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"

namespace tantivy_client::merge {

namespace {

using R = std::unexpected<std::string>;

// A new folder under the temporary folder, removed with its contents when this goes.
struct StagingFolder {
    // Stays empty until mkdtemp has made the folder. The owner is held by unique_ptr because a
    // copy would carry the same path, and the first copy to go would delete the folder under the
    // other.
    std::filesystem::path path;
    ~StagingFolder() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::expected<std::unique_ptr<StagingFolder>, std::string> make_staging(const FileAccessPtr& access) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return R(ec.message());
    std::string templ = (base / "qm-tantivy-merge-XXXXXX").string();
    // The access check sees the template with its X's still in place, so a refusal comes before
    // anything is created on disk.
    if (auto ok = access->check(templ); !ok) return R(ok.error().message);
    // mkdtemp replaces the X's inside the string itself, so templ holds the real name afterwards.
    if (!::mkdtemp(templ.data())) return R(std::string(std::strerror(errno)));
    auto f = std::make_unique<StagingFolder>();
    f->path = templ;
    return f;
}

std::expected<void, std::string> extract(const std::string& source, const s3_source::S3Config* config,
                                         const std::filesystem::path& folder) {
    auto got = download_bundle(source, config, folder);
    if (!got) return R("S3 source error for '" + source + "': " + got.error().text);
    return {};
}

}  // namespace

std::expected<void, std::string> upload_index_folder(const std::filesystem::path& folder, const std::string& url,
                                                     const s3_source::S3Config* config,
                                                     const std::optional<std::string>& if_match,
                                                     bool* precondition_failed, BundleDownload* copied_from) {
    if (auto up = put_folder(folder, url, config, if_match, precondition_failed, copied_from); !up) return up;
    // Dropped after the upload: an entry opened while the old object was still there would
    // otherwise outlive it.
    multi_index::IndexCache::global().drop_location(url);
    return {};
}

std::expected<std::string, std::string> merge_indices_s3(const std::vector<std::string>& sources,
                                                         const std::string& output_url,
                                                         const s3_source::S3Config* config) {
    auto access = current_file_access();
    // Must outlive the merge_indices call, since `local` holds only the path texts of these
    // folders.
    std::vector<std::unique_ptr<StagingFolder>> staged;
    std::vector<std::string> local;
    for (const auto& source : sources) {
        // Local sources pass through unchanged. Both kinds go to `local` in the given order, which
        // decides the document numbering of the merged index.
        if (source.rfind("s3://", 0) != 0) {
            local.push_back(source);
            continue;
        }
        auto target = s3_source::parse_s3_url(source);
        if (!target) return R("invalid S3 URL: " + source);
        auto folder = make_staging(access);
        if (!folder) return R("failed to create temp dir: " + folder.error());
        if (auto e = extract(source, config, (*folder)->path); !e) return R(e.error());
        local.push_back(qm::utf8::lossy((*folder)->path.string()));
        staged.push_back(std::move(*folder));
    }
    auto out_folder = make_staging(access);
    if (!out_folder) return R("failed to create output temp dir: " + out_folder.error());
    // A subfolder that does not exist yet, because merge_indices creates its output folder itself.
    auto merged = (*out_folder)->path / "merged";
    if (!qm::utf8::is_valid(merged.string())) return R("temp output path is not valid UTF-8");
    auto outcome = merge_indices(local, merged.string(), access);
    if (!outcome) return R(outcome.error());
    auto target = s3_source::parse_s3_url(output_url);
    if (!target) return R("invalid S3 output URL: " + output_url);
    if (auto up = put_folder(merged, output_url, config, std::nullopt, nullptr); !up)
        return R("S3 upload failed: " + up.error());
    for (const auto& source : sources)
        if (source.rfind("s3://", 0) == 0) multi_index::IndexCache::global().drop_location(source);
    multi_index::IndexCache::global().drop_location(output_url);
    return outcome->stats_json;
}

}  // namespace tantivy_client::merge
