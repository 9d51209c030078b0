/*
 * Gives snapshot code one interface over local files and S3-compatible stores, chosen by the
 * scheme at the start of the key. The free functions at the end open a store for one operation and
 * drop it again, so callers pass full keys and hold no connection. In the S3 store each operation
 * first splits its URI with Locate, then calls the client, and turns request errors into
 * IOException through Fail. Transfers run through callbacks that the client may restart from
 * offset 0, which is why they track offsets rather than just appending.
 */
#include "extensions/murre/snapshots/object_store.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "common/s3/hash.hpp"
#include "common/s3/s3_client.hpp"
#include "common/s3/shared_settings.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"

namespace duckdb {

namespace {

// Buffer size for hashing an upload source, so the file is not held in memory as a whole.
constexpr std::size_t kChunk = 1048576;

// Keys are plain file paths here. The store keeps only a reference to the file system, which must
// outlive it.
class LocalObjectStore final : public MurreSnapshotObjectStore {
   public:
    explicit LocalObjectStore(FileSystem& fs) : fs_(fs) {}
    bool Exists(const std::string& key) override { return fs_.FileExists(key); }
    std::string Read(const std::string& key, std::uint64_t limit) override {
        auto out = MurreReadSnapshotObject(fs_, key);
        if (out.size() > limit) throw IOException("snapshot object %s is larger than %llu bytes", key, limit);
        return out;
    }
    void ReadToFile(const std::string& key, const std::string& destination) override {
        MurreCopySnapshotObjectToFile(fs_, key, destination);
    }
    // Exactly one of bytes and source is expected to be set; a null bytes pointer means that
    // source is dereferenced.
    void Write(const std::string& key, const std::string* bytes, const std::string* source) override {
        if (bytes) {
            MurreWriteSnapshotObject(fs_, key, *bytes);
        } else {
            MurreWriteSnapshotObjectFromFile(fs_, key, *source);
        }
    }
    void List(const std::string& prefix, const std::function<void(const std::string&, bool)>& entry) override {
        // A missing directory lists as empty instead of failing, so a durability root without any
        // records yet is not an error.
        if (!fs_.DirectoryExists(prefix)) return;
        fs_.ListFiles(prefix, entry);
    }
    void Remove(const std::string& key) override { fs_.TryRemoveFile(key); }

   private:
    FileSystem& fs_;
};

struct Location {
    std::string bucket, key;
};

// An HTTP status of 0 adds no status part. Otherwise status 403 with code AccessDenied adds "
// (HTTP 403 AccessDenied)", and an empty code leaves just the number.
std::string Describe(const qm::s3::RequestError& e) {
    std::string out = e.short_description();
    if (e.http_status) out += " (HTTP " + std::to_string(e.http_status) + (e.code.empty() ? "" : " " + e.code) + ")";
    return out + e.causes_text();
}

bool IsNotFound(const qm::s3::RequestError& e) {
    return e.http_status == 404;
}

class S3ObjectStore final : public MurreSnapshotObjectStore {
   public:
    S3ObjectStore(FileSystem& fs, std::string scheme, std::shared_ptr<qm::s3::ConnectionPool> pool,
                  qm::s3::ClientOptions options)
        : fs_(fs), scheme_(std::move(scheme)), client_(std::move(pool), std::move(options)) {}

    bool Exists(const std::string& uri) override {
        const auto at = Locate(uri);
        auto head = client_.head_object(at.bucket, at.key);
        if (head) return true;
        // Only a 404 counts as absent. Other errors throw, so a denied or failed lookup is not
        // mistaken for a free key by Write.
        if (IsNotFound(head.error())) return false;
        Fail("lookup", uri, head.error());
    }

    std::string Read(const std::string& uri, std::uint64_t limit) override {
        const auto at = Locate(uri);
        std::string out;
        bool too_large = false;
        auto got = client_.get_object_to(at.bucket, at.key,
                                         [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                                             // Offset 0 after earlier data means the transfer
                                             // began again, so what was collected is dropped to
                                             // avoid doubling it.
                                             if (offset == 0) out.clear();
                                             // The assignment sets the flag and its negation
                                             // returns false, which stops the transfer. With a
                                             // limit of 10 and 8 bytes held, a chunk of 4 stops
                                             // here and is not appended.
                                             if (out.size() + n > limit) return !(too_large = true);
                                             out.append(reinterpret_cast<const char*>(data), n);
                                             return true;
                                         });
        // Checked before the request result, so a deliberate stop is reported as a size problem
        // and not as a failed read.
        if (too_large) throw IOException("snapshot object %s is larger than %llu bytes", uri, limit);
        if (!got) Fail("read", uri, got.error());
        RequireLength(uri, got->content_length, out.size());
        return out;
    }

    void ReadToFile(const std::string& uri, const std::string& destination) override {
        const auto at = Locate(uri);
        // Opened outside the try block, so a failed open does not lead to removal of whatever is
        // at the destination.
        auto file = fs_.OpenFile(destination, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
        std::uint64_t written = 0;
        std::string failure;
        try {
            auto got = client_.get_object_to(
                at.bucket, at.key, [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                    // Local write errors are kept in a string instead of being thrown through the
                    // client's code; returning false ends the transfer and the error is raised
                    // after the call.
                    try {
                        if (offset != written) {  // a retried request starts again
                            file->Truncate(0);
                            file->Seek(0);
                            written = 0;
                            // Only a restart from 0 can be handled by rewriting the file. A
                            // mismatch at another offset would leave a gap or an overlap, so the
                            // transfer stops.
                            if (offset != 0) return false;
                        }
                        // A write may take fewer bytes than asked, so the rest is offered again. A
                        // result of zero or less must throw, or the loop would not end.
                        for (std::size_t done = 0; done < n;) {
                            const auto put = file->Write(const_cast<std::uint8_t*>(data) + done, n - done);
                            if (put <= 0) throw IOException("snapshot object write made no progress");
                            done += static_cast<std::size_t>(put);
                        }
                        written += n;
                        return true;
                    } catch (const std::exception& e) {
                        failure = e.what();
                        return false;
                    }
                });
            // The local cause comes first, because the request result would describe only the
            // transfer that was stopped on its account.
            if (!failure.empty())
                throw IOException("snapshot object %s could not be written locally: %s", uri, failure);
            if (!got) Fail("read", uri, got.error());
            RequireLength(uri, got->content_length, written);
            // Synced before closing, so a normal return means the data was handed to stable
            // storage and not just to the cache.
            fs_.FileSync(*file);
            file->Close();
        } catch (...) {
            // The handle is released before removal, since some platforms refuse to delete an open
            // file. A partial download is thus not left behind as if complete, and the original
            // exception goes on to the caller.
            file.reset();
            fs_.TryRemoveFile(destination);
            throw;
        }
    }

    void Write(const std::string& uri, const std::string* bytes, const std::string* source) override {
        const auto at = Locate(uri);
        // Makes a repeated upload harmless: a key that already holds the same content counts as
        // written, and one with different content is an error rather than being replaced.
        if (Exists(uri)) {
            if (Holds(uri, at, bytes, source)) return;
            throw IOException("snapshot object key already exists with different content");
        }
        std::expected<qm::s3::ObjectInfo, qm::s3::RequestError> put;
        if (bytes) {
            put = client_.put_object(at.bucket, at.key, *bytes);
        } else {
            auto in = fs_.OpenFile(*source, FileFlags::FILE_FLAGS_READ);
            const auto size = static_cast<std::uint64_t>(fs_.GetFileSize(*in));
            qm::s3::Sha256 digest;
            std::string buffer(kChunk, '\0');
            // The upload call takes size and SHA-256 up front, so the source is read once for the
            // hash and again for sending, and must not change in between. A file of 2621440 bytes
            // is hashed in steps of 1048576, 1048576 and 524288.
            for (std::uint64_t done = 0; done < size;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done));
                in->Read(buffer.data(), n, done);
                digest.update(std::string_view(buffer.data(), n));
                done += n;
            }
            const auto sha = qm::s3::hex(digest.finish());
            std::string failure;
            put = client_.put_object_from(at.bucket, at.key, size, sha,
                                          [&](std::uint64_t offset, std::uint8_t* data, std::size_t n) {
                                              try {
                                                  // Reads at the offset the client asks for, so a part
                                                  // can be sent again without rewinding the handle.
                                                  in->Read(data, n, offset);
                                                  return true;
                                              } catch (const std::exception& e) {
                                                  failure = e.what();
                                                  return false;
                                              }
                                          });
            if (!failure.empty())
                throw IOException("snapshot object source %s could not be read: %s", *source, failure);
        }
        if (!put) Fail("write", uri, put.error());
    }

    void List(const std::string& uri, const std::function<void(const std::string&, bool)>& entry) override {
        const auto at = Locate(uri);
        // The closing slash limits the listing to this directory: "p/dur" would also match
        // "p/durable/x", but "p/dur/" does not. A key that is empty lists the top of the bucket.
        const auto prefix = at.key.empty() || at.key.back() == '/' ? at.key : at.key + "/";
        std::string token;
        std::set<std::string> seen;
        for (;;) {
            auto page = client_.list_objects_v2(at.bucket, prefix, "/", token);
            if (!page) Fail("listing", uri, page.error());
            // Cuts keys down to names relative to the prefix. Under "p/d/", "p/d/x.bin" becomes
            // "x.bin" and the common prefix "p/d/old/" becomes "old". The check also ensures that
            // the name is not empty before its last character is read.
            auto name_of = [&](const std::string& key, bool directory) {
                if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) {
                    throw IOException("DuckDB snapshot object store listing of %s named a key outside it", uri);
                }
                auto name = key.substr(prefix.size());
                if (directory && name.back() == '/') name.pop_back();
                return name;
            };
            for (auto& key : page->keys) {
                if (key == prefix) continue;  // a folder marker
                entry(name_of(key, false), false);
            }
            for (auto& common : page->common_prefixes) entry(name_of(common, true), true);
            if (!page->truncated) return;
            // A token seen before would make the loop fetch the same pages for ever, so it ends
            // the listing with an error.
            if (!seen.insert(page->next_continuation_token).second) {
                throw IOException("DuckDB snapshot object store listing of %s repeats a page", uri);
            }
            token = page->next_continuation_token;
        }
    }

    void Remove(const std::string& uri) override {
        const auto at = Locate(uri);
        auto removed = client_.delete_object(at.bucket, at.key);
        if (!removed) Fail("removal", uri, removed.error());
    }

   private:
    Location Locate(const std::string& uri) const {
        Location at;
        const auto rest = uri.substr(scheme_.size());
        const auto slash = rest.find('/');
        at.bucket = rest.substr(0, slash);
        at.key = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (at.bucket.empty()) throw InvalidInputException("DuckDB snapshot object store URL %s names no bucket", uri);
        // A store takes "a/../b" as written, an HTTP stack may fold it: neither may reach
        // another prefix than the one the key shows.
        std::size_t start = 0;
        // Visits each piece between slashes, with the end clamped to the key's size when no slash
        // is left. For "a/.." the pieces are [0,1) and [2,4), and the second is refused. Moving
        // one past the end finishes the loop, also for an empty key.
        while (start <= at.key.size()) {
            const auto end = std::min(at.key.find('/', start), at.key.size());
            const auto component = at.key.substr(start, end - start);
            if (component == "." || component == "..") {
                throw InvalidInputException("DuckDB snapshot object key must not hold '.' or '..' components: %s", uri);
            }
            start = end + 1;
        }
        return at;
    }

    // Compares the stored object with the bytes, or the file, as it arrives.
    bool Holds(const std::string& uri, const Location& at, const std::string* bytes, const std::string* source) {
        std::unique_ptr<FileHandle> in;
        std::uint64_t size = bytes ? bytes->size() : 0;
        if (source) {
            in = fs_.OpenFile(*source, FileFlags::FILE_FLAGS_READ);
            size = static_cast<std::uint64_t>(fs_.GetFileSize(*in));
        }
        bool same = true;
        std::uint64_t seen = 0;
        std::string buffer;
        auto got = client_.get_object_to(at.bucket, at.key,
                                         [&](std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
                                             // Must come before the comparison, as it keeps the
                                             // expected range inside the bytes. With a size of
                                             // 100, a chunk of 8 at offset 96 ends at 104, so the
                                             // contents differ.
                                             if (offset + n > size) return same = false;
                                             const char* expected = nullptr;
                                             if (bytes) {
                                                 expected = bytes->data() + offset;
                                             } else {
                                                 buffer.resize(n);
                                                 try {
                                                     in->Read(buffer.data(), n, offset);
                                                 } catch (const std::exception&) {
                                                     return same = false;
                                                 }
                                                 expected = buffer.data();
                                             }
                                             if (std::memcmp(expected, data, n) != 0) return same = false;
                                             // Set from the offset and not summed, so a restarted
                                             // transfer does not count bytes twice.
                                             seen = offset + n;
                                             return true;
                                         });
        if (!same) return false;
        if (!got) Fail("read", uri, got.error());
        // Catches a stored object that is only a beginning of the expected content: 60 matching
        // bytes out of 100 are not the same object.
        return seen == size;
    }

    // Without a promised length there is nothing to compare, and the transfer is accepted as it
    // came.
    void RequireLength(const std::string& uri, const std::optional<std::uint64_t>& promised, std::uint64_t got) {
        if (promised && *promised != got) {
            throw IOException("DuckDB snapshot object store read of %s was cut short: %llu of %llu bytes", uri, got,
                              *promised);
        }
    }

    [[noreturn]] void Fail(const char* what, const std::string& uri, const qm::s3::RequestError& e) {
        throw IOException("DuckDB snapshot object store %s of %s failed: %s", what, uri, Describe(e));
    }

    FileSystem& fs_;
    std::string scheme_;
    qm::s3::Client client_;
};

const char* const kS3Schemes[] = {"s3://", "s3a://", "s3n://", "r2://", "gs://"};

std::unique_ptr<MurreSnapshotObjectStore> OpenS3(FileSystem& fs, const std::string& scheme) {
    auto pool = qm::s3::connection_pool();
    if (!pool) throw IOException("DuckDB snapshot object store cannot start its S3 client: %s", pool.error());
    const auto shared = qm::s3::load_shared_settings();
    qm::s3::ClientOptions options;
    options.credentials = shared.credentials;
    if (shared.region) options.region = *shared.region;
    options.ca_bundle = shared.ca_bundle;
    options.endpoint_url = shared.endpoint_url;
    // A configured endpoint takes precedence over this default. R2 endpoints belong to an account,
    // so there is no common one to fall back on and the setting is required.
    if (!options.endpoint_url && scheme == "gs://") options.endpoint_url = "https://storage.googleapis.com";
    if (!options.endpoint_url && scheme == "r2://") {
        throw InvalidInputException("DuckDB snapshot object store needs an endpoint URL for r2://");
    }
    // Endpoints other than AWS's own address buckets in the path.
    options.path_style = options.endpoint_url.has_value();
    return std::make_unique<S3ObjectStore>(fs, scheme, std::move(*pool), std::move(options));
}

}  // namespace

std::unique_ptr<MurreSnapshotObjectStore> MurreSnapshotObjectStoreFor(FileSystem& fs, const std::string& key) {
    for (auto* scheme : kS3Schemes) {
        if (key.rfind(scheme, 0) == 0) return OpenS3(fs, scheme);
    }
    // Tested after the supported schemes and before the local fallback, so a remote URL that
    // cannot be served raises an error instead of being used as a file path.
    if (MurreIsRemoteObjectStorePath(key)) {
        const auto end = key.find("://");
        throw IOException("DuckDB snapshot object store does not support %s in this build", key.substr(0, end + 3));
    }
    return std::make_unique<LocalObjectStore>(fs);
}

bool MurreSnapshotObjectExists(FileSystem& fs, const std::string& key) {
    // The store is a temporary that lives until the end of the statement, long enough for the
    // call. It gets the full key, since the S3 store strips the scheme itself.
    return MurreSnapshotObjectStoreFor(fs, key)->Exists(key);
}

void MurreListSnapshotObjects(FileSystem& fs, const std::string& prefix,
                              const std::function<void(const std::string&, bool)>& entry) {
    MurreSnapshotObjectStoreFor(fs, prefix)->List(prefix, entry);
}

void MurreRemoveSnapshotObject(FileSystem& fs, const std::string& key) {
    MurreSnapshotObjectStoreFor(fs, key)->Remove(key);
}

}  // namespace duckdb
