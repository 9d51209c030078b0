/*
 * Tells the two snapshot forms apart by their first six bytes and reads the log index through the
 * matching functions of the replaceable table.
 */
#include "extensions/murre/meta/meta_snapshot_bytes.hpp"

#include <vector>

#include "extensions/murre/meta/meta_snapshot_functions.hpp"

namespace duckdb {

bool MurreIsNativeSnapshotPackage(const std::string& bytes) {
    // Keeps the reads of bytes[4] and bytes[5] in range.
    if (bytes.size() < 6) return false;
    const auto tag = bytes.substr(0, 4);
    if (tag != "ESDM" && tag != "PSDM") return false;
    // Bytes 01 00 pass; 00 01 would be 256 and is refused.
    return static_cast<unsigned char>(bytes[4]) == 1 && static_cast<unsigned char>(bytes[5]) == 0;
}

std::uint64_t MurreStoredSnapshotIndex(DatabaseInstance& db, const std::string& bytes, const std::string& key) {
    auto& functions = MurreCurrentMetaSnapshotFunctions();
    if (MurreIsNativeSnapshotPackage(bytes))
        return functions.decode_package(functions.decrypt_package(db, bytes, key)).last_included_index;
    std::uint64_t index = 0;
    std::vector<std::string> payloads;
    functions.decode_artifact(bytes, index, payloads);
    return index;
}

}  // namespace duckdb
