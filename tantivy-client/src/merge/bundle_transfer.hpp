#pragma once
// Copying an "s3://" bundle into an index folder and storing an index folder as a bundle, both
// streamed between the store and the member files, so that no copy of the bundle is held in
// memory.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/s3/hash.hpp"
#include "common/unique_fd.hpp"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::merge {

struct DownloadError {
    bool not_found = false;  // no such object, or a bundle without an index in it
    std::string text;
};

// The members of a bundle arriving in an index folder. `start` reads the bundle's table and its
// "meta.json", so that the folder opens as an index at once; the other members follow in the
// background, in one GET under the same ETag, until `finish`. Destroying it before then stops
// the transfer.
class BundleDownload {
   public:
    static std::expected<std::unique_ptr<BundleDownload>, DownloadError> start(const std::string& url,
                                                                               const s3_source::S3Config* config,
                                                                               const std::filesystem::path& folder);
    ~BundleDownload();
    BundleDownload(const BundleDownload&) = delete;
    BundleDownload& operator=(const BundleDownload&) = delete;

    // The ETag of the object every read was made under.
    const std::optional<std::string>& etag() const { return etag_; }
    // Waits for the remaining members.
    std::expected<void, std::string> finish();

    // The members other than meta.json as they lay in the bundle, and the SHA-256 of their bytes
    // in that order, taken as they arrived; empty before `finish` succeeded, or when members
    // overlap. Once.
    struct Piece {
        std::string name;
        std::uint64_t length = 0;
    };
    struct Digest {
        std::vector<Piece> pieces;
        std::unique_ptr<qm::s3::Sha256> sha;
    };
    Digest take_digest();

   private:
    struct Member {
        qm::UniqueFd fd;
        std::string name;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    BundleDownload() = default;
    void run();

    std::string url_;
    std::string bucket_, key_;
    std::shared_ptr<const qm::s3::Client> client_;
    std::optional<std::string> etag_;
    std::vector<Member> members_;  // all but meta.json
    std::uint64_t total_ = 0;      // the object's length
    std::atomic<bool> stop_{false};
    std::string error_;  // the background GET's failure, read after the join
    std::thread thread_;
    bool finished_ = false;
    bool digestible_ = true;
    std::unique_ptr<qm::s3::Sha256> sha_;
};

// The bundle `url` copied into `folder`, waiting for all of it.
std::expected<std::optional<std::string>, DownloadError> download_bundle(const std::string& url,
                                                                         const s3_source::S3Config* config,
                                                                         const std::filesystem::path& folder);

// The regular files directly in `folder` whose names do not begin with "." stored as one bundle
// at `url`, read from the files as they are sent; with `if_match`, only over the object of that
// ETag (`*precondition_failed` set when it has changed). With `copied_from`, the download the
// folder was filled from, its members lead in their old order and its digest of them is used.
std::expected<void, std::string> put_folder(const std::filesystem::path& folder, const std::string& url,
                                            const s3_source::S3Config* config,
                                            const std::optional<std::string>& if_match = {},
                                            bool* precondition_failed = nullptr, BundleDownload* copied_from = nullptr);

}  // namespace tantivy_client::merge
