/*
 * Tells the two stored snapshot forms apart by their leading bytes and reads the log index from
 * either.
 */
#include "extensions/murre/raft/single/meta_snapshot_bytes.hpp"

#include <vector>

#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/package_format.hpp"

namespace duckdb {

// Looks at six bytes only, so true does not promise that the rest decodes.
bool MurreIsNativeSnapshotPackage(const std::string& bytes) {
    if (bytes.size() < 6) return false;
    const auto tag = bytes.substr(0, 4);
    if (tag != "ESDM" && tag != "PSDM") return false;
    return static_cast<unsigned char>(bytes[4]) == 1 && static_cast<unsigned char>(bytes[5]) == 0;
}

// `key` matters only for a package. For the other form the payloads are decoded along with the
// index and then dropped. Damaged bytes surface as the decoder's exception.
std::uint64_t MurreStoredSnapshotIndex(DatabaseInstance& db, const std::string& bytes, const std::string& key) {
    if (MurreIsNativeSnapshotPackage(bytes))
        return MurreDecodeNativeSnapshotPackage(MurreDecryptNativeSnapshotPackage(&db, bytes, key)).last_included_index;
    std::uint64_t index = 0;
    std::vector<std::string> payloads;
    MurreDecodeSnapshotArtifact(bytes, index, payloads);
    return index;
}

}  // namespace duckdb
