#pragma once
// The snapshot package, plain ("PSDM") and encrypted ("ESDM", AES-256-GCM through the
// database's encryption utility), its key id and key, the codec helpers every snapshot format
// shares, and the decoders. Decoders read from memory or stream a file in 1 MiB buffers; nothing
// is allocated from a size a package claims.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"

namespace duckdb {

class DatabaseInstance;

// The 32-character label of both key derivations.
extern const char* const kMurreSnapshotPackageLabel;
constexpr std::uint32_t kMurreSnapshotPackageMaxFiles = 100000;

// One file of a package: its name, size and the offset of its bytes in the plain package.
struct MurreSnapshotPackageEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

struct MurreSnapshotPackage {
    std::string group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::uint64_t last_included_index = 0;
    std::string artifact_checksum;
    std::vector<MurreSnapshotPackageEntry> files;
};

// Codec helpers: a reader stores the value and advances the cursor only when the bytes are there.
bool MurreReadSnapshotPackageU32(const std::string& bytes, std::size_t& cursor, std::uint32_t& value);
bool MurreReadSnapshotPackageU64(const std::string& bytes, std::size_t& cursor, std::uint64_t& value);
// u32 length then the bytes; 2^32 bytes or more: InvalidInputException "binary field is too large".
void MurreAppendSnapshotBinaryField(std::string& out, const std::string& text);
// Non-empty, no leading "/", no "..", no "\".
bool MurreIsSafeSnapshotRelativePath(const std::string& name);
std::string MurreLowerHex(const std::string& bytes);

// The key id a package encrypted with `key` carries ("" for an empty key).
std::string MurreSnapshotPackageDigestLabel(const std::string& key);
// The raw 32-byte cipher key.
std::string MurreDeriveSnapshotPackageKey(const std::string& key);
bool MurreIsEncryptedSnapshotPackage(const std::string& bytes);
std::string MurreReadSnapshotPackageKeyId(const std::string& bytes);

// Validates the whole plain layout (entries, trailer) and returns its identity and entries.
MurreSnapshotPackage MurreDecodeNativeSnapshotPackage(const std::string& bytes);
// The same for a package read without a key: an encrypted one is refused.
MurreSnapshotPackage MurreDecodeSnapshotPackage(const std::string& bytes);
// Plain input passes through unchanged; encrypted input is verified and decrypted.
std::string MurreDecryptNativeSnapshotPackage(DatabaseInstance* db, const std::string& bytes, const std::string& key);

// File forms. The encrypted form is checked whole (outer trailer, key id, sizes, GCM tag) before
// any decrypted byte is used; then decoded in a second streamed pass.
bool MurreIsEncryptedSnapshotPackageFile(FileSystem& fs, const std::string& path);
MurreSnapshotPackage MurreDecodeSnapshotPackageFile(DatabaseInstance* db, FileSystem& fs, const std::string& path,
                                                    const std::string& key);

}  // namespace duckdb
