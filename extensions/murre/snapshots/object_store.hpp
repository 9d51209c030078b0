#pragma once
// Where uploaded snapshot objects live, chosen by the key's form: a local directory tree through
// the database's file system, or an S3-compatible bucket ("s3://", "r2://", "gs://") through the
// shared S3 client. Credentials, region and endpoint come from the standard environment and the
// shared profile files; they are never written into errors.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

class MurreSnapshotObjectStore {
   public:
    virtual ~MurreSnapshotObjectStore() = default;

    virtual bool Exists(const std::string& key) = 0;
    // The whole object, refused above `limit` bytes.
    virtual std::string Read(const std::string& key, std::uint64_t limit) = 0;
    // Streams the object into a new local file; on failure the file is gone.
    virtual void ReadToFile(const std::string& key, const std::string& destination) = 0;
    // Stores a new object whole: `bytes`, or the local file `source` streamed. An object already
    // there with the same bytes is kept; with other bytes the write is refused.
    virtual void Write(const std::string& key, const std::string* bytes, const std::string* source) = 0;
    // One level under `prefix`: each name relative to it, and whether it stands for deeper keys.
    virtual void List(const std::string& prefix, const std::function<void(const std::string&, bool)>& entry) = 0;
    // A missing object is no error.
    virtual void Remove(const std::string& key) = 0;
};

// The store for `key`. Other object-store schemes: "DuckDB snapshot object store does not
// support %s in this build".
std::unique_ptr<MurreSnapshotObjectStore> MurreSnapshotObjectStoreFor(FileSystem& fs, const std::string& key);

bool MurreSnapshotObjectExists(FileSystem& fs, const std::string& key);
void MurreListSnapshotObjects(FileSystem& fs, const std::string& prefix,
                              const std::function<void(const std::string&, bool)>& entry);
void MurreRemoveSnapshotObject(FileSystem& fs, const std::string& key);

}  // namespace duckdb
