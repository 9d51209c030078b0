#pragma once
// The two byte forms of a metadata snapshot told apart, and the index each one carries.
#include <cstdint>
#include <string>

namespace duckdb {

class DatabaseInstance;

// At least 6 bytes, "ESDM" or "PSDM", then version 1 (u16, least significant byte first).
bool MurreIsNativeSnapshotPackage(const std::string& bytes);

// A package is decrypted with `key` and read for its index; other bytes are read as the
// payload-history artifact, whose payloads are not replayed here.
std::uint64_t MurreStoredSnapshotIndex(DatabaseInstance& db, const std::string& bytes, const std::string& key);

}  // namespace duckdb
