#include "tantivy-client/src/merge/merge_s3.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/utf8.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/cache/footer.hpp"
#include "tantivy-client/src/hot_writer/s3_upload.hpp"
#include "tantivy-client/src/merge/merge_indices.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"

namespace tantivy_client::merge {

namespace {

using R = std::unexpected<std::string>;

// A new folder under the temporary folder, removed with its contents when this goes.
struct StagingFolder {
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
    if (auto ok = access->check(templ); !ok) return R(ok.error().message);
    if (!::mkdtemp(templ.data())) return R(std::string(std::strerror(errno)));
    auto f = std::make_unique<StagingFolder>();
    f->path = templ;
    return f;
}

std::expected<void, std::string> extract_from(const std::string& source, const ByteSourcePtr& object,
                                              const std::filesystem::path& folder) {
    // One read of the whole object: a request per member would pay the store's latency each time,
    // and every member is needed anyway.
    auto all = object->read_range(0, object->len());
    if (!all) return R("failed to extract bundle '" + source + "': " + all.error().message);
    if (all->size() != object->len())
        return R("failed to extract bundle '" + source + "': read " + std::to_string(all->size()) + " of " +
                 std::to_string(object->len()) + " bytes");
    if (all->size() < bundle::BUNDLE_FOOTER_SIZE)
        return R("bundle open error for '" + source + "': bundle too small (" + std::to_string(all->size()) +
                 " bytes), need at least " + std::to_string(bundle::BUNDLE_FOOTER_SIZE) + " for footer");
    Bytes block(all->end() - bundle::BUNDLE_FOOTER_SIZE, all->end());
    auto footer = cache::parse_footer_block(object, block);
    if (!footer) return R("bundle open error for '" + source + "': " + footer.error().message);
    for (const auto& [name, range] : *footer->files) {
        // Members are plain names: nothing may land outside the staging folder.
        if (!cache::is_valid_member_name(name))
            return R("failed to extract bundle '" + source + "': invalid member name '" + name + "'");
        if (range.offset > all->size() || range.length > all->size() - range.offset)
            return R("failed to extract bundle '" + source + "': member '" + name + "' lies outside the bundle");
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(all->data() + range.offset),
                  static_cast<std::streamsize>(range.length));
        if (!out) return R("failed to extract bundle '" + source + "': cannot write " + (folder / name).string());
    }
    return {};
}

std::expected<void, std::string> extract(const std::string& source, const std::string& bucket, const std::string& key,
                                         const s3_source::S3Config* config, const std::filesystem::path& folder) {
    auto object = s3_source::S3Source::open(bucket, key, config);
    if (!object) return R("S3 source error for '" + source + "': " + object.error().message);
    return extract_from(source, *object, folder);
}

// The regular files directly in `folder` whose names do not begin with ".", by name.
std::expected<Bytes, std::string> pack_folder(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, Bytes>> files;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || ec) continue;
        auto name = qm::utf8::lossy(it->path().filename().string());
        if (name.empty() || name[0] == '.') continue;
        // One read of the known size: a byte-wise copy costs more than the upload of a large index.
        auto size = it->file_size(ec);
        if (ec) return R("read " + name + " failed: " + ec.message());
        std::ifstream in(it->path(), std::ios::binary);
        Bytes bytes(size);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) return R("read " + name + " failed");
        total += size;
        files.emplace_back(std::move(name), std::move(bytes));
    }
    if (ec) return R(ec.message());
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Bytes out;
    out.reserve(total + bundle::BUNDLE_FOOTER_SIZE);
    if (auto r = bundle::write_bundle_footer(files, out); !r) return R(r.error().message);
    return out;
}

}  // namespace

std::expected<void, std::string> extract_bundle(const std::string& source, const s3_source::S3Config* config,
                                                const std::filesystem::path& folder) {
    auto target = s3_source::parse_s3_url(source);
    if (!target) return R("invalid S3 URL: " + source);
    return extract(source, target->first, target->second, config, folder);
}

std::expected<void, std::string> extract_bundle(const std::string& source, const ByteSourcePtr& object,
                                                const std::filesystem::path& folder) {
    return extract_from(source, object, folder);
}

std::expected<void, std::string> upload_index_folder(const std::filesystem::path& folder, const std::string& url,
                                                     const s3_source::S3Config* config,
                                                     const std::optional<std::string>& if_match,
                                                     bool* precondition_failed) {
    auto bundle = pack_folder(folder);
    if (!bundle) return R("failed to pack the index: " + bundle.error());
    if (auto up = hot_writer::upload_bundle(url, *bundle, config, if_match, precondition_failed); !up)
        return R(up.error().text);
    multi_index::IndexCache::global().drop_location(url);
    return {};
}

std::expected<std::string, std::string> merge_indices_s3(const std::vector<std::string>& sources,
                                                         const std::string& output_url,
                                                         const s3_source::S3Config* config) {
    auto access = current_file_access();
    std::vector<std::unique_ptr<StagingFolder>> staged;
    std::vector<std::string> local;
    for (const auto& source : sources) {
        if (source.rfind("s3://", 0) != 0) {
            local.push_back(source);
            continue;
        }
        auto target = s3_source::parse_s3_url(source);
        if (!target) return R("invalid S3 URL: " + source);
        auto folder = make_staging(access);
        if (!folder) return R("failed to create temp dir: " + folder.error());
        if (auto e = extract(source, target->first, target->second, config, (*folder)->path); !e) return R(e.error());
        local.push_back(qm::utf8::lossy((*folder)->path.string()));
        staged.push_back(std::move(*folder));
    }
    auto out_folder = make_staging(access);
    if (!out_folder) return R("failed to create output temp dir: " + out_folder.error());
    auto merged = (*out_folder)->path / "merged";
    if (!qm::utf8::is_valid(merged.string())) return R("temp output path is not valid UTF-8");
    auto outcome = merge_indices(local, merged.string(), access);
    if (!outcome) return R(outcome.error());
    auto bundle = pack_folder(merged);
    if (!bundle) return R("failed to pack merged index: " + bundle.error());
    auto target = s3_source::parse_s3_url(output_url);
    if (!target) return R("invalid S3 output URL: " + output_url);
    if (auto up = hot_writer::upload_bundle(output_url, *bundle, config); !up)
        return R("S3 upload failed: " + up.error().text);
    for (const auto& source : sources)
        if (source.rfind("s3://", 0) == 0) multi_index::IndexCache::global().drop_location(source);
    multi_index::IndexCache::global().drop_location(output_url);
    return outcome->stats_json;
}

}  // namespace tantivy_client::merge
