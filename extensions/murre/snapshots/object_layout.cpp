/*
 * Builds and checks the names and bytes that place a snapshot under an object prefix. Key builders
 * and ParseRecordName must agree on the durability name format, just as the manifest encoder and
 * decoder must agree on field order. Reading a manifest goes from key to stored bytes, through
 * decoding, which checks form, to verification, which checks the target ids and the single package
 * name. Functions here keep no state between calls; storage is reached through the object store
 * helpers, and refusals are thrown as exceptions.
 */
#include "extensions/murre/snapshots/object_layout.hpp"

#include <cstdio>

#include "common/fnv1a.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/object_store.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

// The extern declaration in the header gives this constant external linkage; without it a const
// pointer at namespace scope would be private to this translation unit.
const char* const kMurreSnapshotPackageObjectName = "murre-snapshot-package.enc";

namespace {

// Bounds the decoder's loop before any name is read. The encoder does not apply it, so a larger
// manifest would encode but not decode.
constexpr std::uint32_t kMaxObjects = 100000;

// An empty prefix stays empty, so the key built from it remains relative instead of starting at
// "/". "a" and "a/" both give "a/".
std::string WithSlash(const std::string& prefix) {
    return prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
}

[[noreturn]] void Malformed() {
    throw IOException("DuckDB snapshot object manifest is malformed");
}

// A u32 length and that many bytes, when they are all there.
bool ReadField(const std::string& bytes, std::size_t& cursor, std::string& out) {
    std::uint32_t length = 0;
    std::size_t at = cursor;
    // Works on a copy of the cursor, so a failed read leaves the caller's position untouched.
    // Comparing the length with the bytes left, rather than adding it to the position, cannot wrap
    // around.
    if (!MurreReadSnapshotPackageU32(bytes, at, length) || length > bytes.size() - at) return false;
    out = bytes.substr(at, length);
    cursor = at + length;
    return true;
}

bool IsLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Accepts exactly 20 digits, "_", 64 lowercase hex digits and ".bin": 20 + 1 + 64 + 4 = 89
// characters. The outputs are assigned only after every check has passed.
bool ParseRecordName(const std::string& name, std::uint64_t& index, std::string& checksum) {
    if (name.size() != 89 || name[20] != '_' || name.compare(85, 4, ".bin") != 0) return false;
    std::uint64_t value = 0;
    for (int i = 0; i < 20; i++) {
        const char c = name[i];
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since 20 digits can exceed 64 bits. For
        // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
        // passes; with a final 6 the bound drops to 1844674407370955160 and the name is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Index 0 is no valid snapshot position here; MurreVerifySnapshotObjectManifest refuses it
    // too.
    if (value == 0) return false;
    for (int i = 21; i < 85; i++) {
        if (!IsLowerHex(name[i])) return false;
    }
    index = value;
    checksum = name.substr(21, 64);
    return true;
}

}  // namespace

// The name is fixed, so a prefix has room for one object manifest, while package objects are kept
// apart by their checksum directory.
std::string MurreSnapshotObjectManifestKey(const std::string& prefix) {
    if (prefix.empty()) throw InvalidInputException("DuckDB snapshot object prefix must not be empty");
    return WithSlash(prefix) + "murre-snapshot-object-manifest.bin";
}

std::string MurreSnapshotPackageObjectKey(const std::string& prefix, const std::string& artifact_checksum,
                                          const std::string& object_name) {
    return WithSlash(prefix) + "objects/" + artifact_checksum + "/" + object_name;
}

std::string MurreSnapshotDurabilityDirectory(const std::string& durability_root) {
    return WithSlash(durability_root) + "durability";
}

std::string MurreSnapshotDurabilityRecordKey(FileSystem& fs, const std::string& durability_root, std::uint64_t index,
                                             const std::string& artifact_checksum) {
    // Twenty digits hold the largest 64-bit value, plus one byte for the terminator. Zero padding
    // makes name order equal index order: 9 sorts before 10. Callers need a nonzero index and a
    // checksum of 64 lowercase hex digits, or ParseRecordName will refuse the resulting name.
    char number[21];
    std::snprintf(number, sizeof(number), "%020llu", static_cast<unsigned long long>(index));
    return fs.JoinPath(MurreSnapshotDurabilityDirectory(durability_root),
                       std::string(number) + "_" + artifact_checksum + ".bin");
}

// The field order is the format: the decoder reads by position, so a change here needs the same
// change there and a new version number. Nothing is validated; a manifest with no objects or with
// empty ids encodes, but is refused on decoding.
std::string MurreEncodeSnapshotObjectManifest(const MurreSnapshotObjectManifest& manifest) {
    std::string out = "OSDM";
    MurreAppendLittleEndian<std::uint16_t>(out, 2);
    MurreAppendSnapshotBinaryField(out, manifest.group_id);
    MurreAppendSnapshotBinaryField(out, manifest.catalog_id);
    MurreAppendSnapshotBinaryField(out, manifest.tenant_id);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.mutation_abi_version);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.last_included_index);
    MurreAppendLittleEndian<std::uint64_t>(out, manifest.term);
    MurreAppendSnapshotBinaryField(out, manifest.artifact_checksum);
    MurreAppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(manifest.objects.size()));
    for (auto& name : manifest.objects) MurreAppendSnapshotBinaryField(out, name);
    // The hash is computed before the append changes the string, so it covers everything from the
    // magic to the last object name, but not itself.
    MurreAppendLittleEndian<std::uint64_t>(out, qm::fnv1a64(out));
    return out;
}

MurreSnapshotObjectManifest MurreDecodeSnapshotObjectManifest(const std::string& bytes) {
    if (bytes.size() <= 5 || bytes.compare(0, 4, "OSDM") != 0) Malformed();
    if (bytes.size() < 6 || MurreReadLittleEndian<std::uint16_t>(bytes, 4) != 2) {
        throw IOException("DuckDB snapshot object manifest has unsupported format version");
    }
    MurreSnapshotObjectManifest m;
    // Four magic bytes and the two-byte version come first, so the fields start at offset 6.
    std::size_t cursor = 6;
    std::uint32_t count = 0;
    // Short-circuiting stops at the first field that does not fit, so later reads never start from
    // a wrong position.
    if (!ReadField(bytes, cursor, m.group_id) || !ReadField(bytes, cursor, m.catalog_id) ||
        !ReadField(bytes, cursor, m.tenant_id) || !MurreReadSnapshotPackageU64(bytes, cursor, m.mutation_abi_version) ||
        !MurreReadSnapshotPackageU64(bytes, cursor, m.last_included_index) ||
        !MurreReadSnapshotPackageU64(bytes, cursor, m.term) || !ReadField(bytes, cursor, m.artifact_checksum) ||
        !MurreReadSnapshotPackageU32(bytes, cursor, count)) {
        Malformed();
    }
    if (count < 1 || count > kMaxObjects) throw IOException("DuckDB snapshot object manifest has invalid file count");
    for (std::uint32_t i = 0; i < count; i++) {
        std::string name;
        // Object names must be relative and free of "..", because they are meant to be joined
        // below a prefix. The test is on the substring, so "a..b" is refused as well.
        if (!ReadField(bytes, cursor, name) || name.empty() || name.find("..") != std::string::npos || name[0] == '/') {
            throw IOException("DuckDB snapshot object manifest has invalid file entry");
        }
        m.objects.push_back(std::move(name));
    }
    // Exactly the eight checksum bytes must remain; anything fewer or more is malformed, so
    // trailing data cannot go unnoticed. The position then also marks the end of the hashed range.
    if (bytes.size() - cursor != 8) Malformed();
    if (MurreReadLittleEndian<std::uint64_t>(bytes, cursor) != qm::fnv1a64(std::string_view(bytes).substr(0, cursor))) {
        throw IOException("DuckDB snapshot object manifest checksum mismatch");
    }
    if (m.group_id.empty() || m.catalog_id.empty() || m.tenant_id.empty() || m.artifact_checksum.empty()) {
        throw IOException("DuckDB snapshot object manifest is missing required fields");
    }
    if (m.mutation_abi_version != 1) {
        throw IOException("DuckDB snapshot object manifest has unsupported mutation ABI version");
    }
    return m;
}

// Repeats the ABI check of the decoder because a manifest may also be filled in by hand. The
// decoder admits many objects and index 0; this is where exactly one package and a nonzero index
// are demanded.
std::string MurreVerifySnapshotObjectManifest(const MurreSnapshotObjectManifest& manifest, const std::string& group_id,
                                              const std::string& catalog_id, const std::string& tenant_id) {
    if (manifest.group_id != group_id || manifest.catalog_id != catalog_id || manifest.tenant_id != tenant_id) {
        throw IOException("DuckDB snapshot object manifest target identity mismatch");
    }
    if (manifest.mutation_abi_version != 1) {
        throw IOException("DuckDB snapshot object manifest has unsupported mutation ABI version");
    }
    if (manifest.last_included_index == 0 || manifest.artifact_checksum.empty()) {
        throw IOException("DuckDB snapshot object manifest is missing snapshot identity");
    }
    if (manifest.objects.size() != 1 || manifest.objects[0] != kMurreSnapshotPackageObjectName) {
        throw IOException("DuckDB snapshot object manifest does not address one encrypted package");
    }
    return manifest.objects[0];
}

MurreSnapshotObjectManifest MurreReadSnapshotObjectManifest(FileSystem& fs, const std::string& prefix,
                                                            const std::string& group_id, const std::string& catalog_id,
                                                            const std::string& tenant_id) {
    auto manifest =
        MurreDecodeSnapshotObjectManifest(MurreReadSnapshotObject(fs, MurreSnapshotObjectManifestKey(prefix)));
    // Called for its exceptions only; the package name it returns is also in the manifest's object
    // list.
    MurreVerifySnapshotObjectManifest(manifest, group_id, catalog_id, tenant_id);
    return manifest;
}

std::vector<std::string> MurreSplitPathComponents(const std::string& path) {
    std::vector<std::string> out;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

void MurreRequireSnapshotObjectPrefixScope(const std::string& prefix, const std::string& group_id,
                                           const std::string& catalog_id, const std::string& tenant_id) {
    if (prefix.empty() || group_id.empty() || catalog_id.empty() || tenant_id.empty()) {
        throw InvalidInputException(
            "DuckDB snapshot object prefix scope requires non-empty object_prefix, group_id, catalog_id, and "
            "tenant_id");
    }
    // The ids are matched in order, and other components may stand between them. For ids g, c, t
    // the prefix "b/g/x/c/t" counts up to 3 and passes, while "b/c/g/t" stops at 1 and is refused.
    // A component advances the count by at most one, so equal ids need separate components.
    const std::string* wanted[] = {&group_id, &catalog_id, &tenant_id};
    std::size_t found = 0;
    for (auto& component : MurreSplitPathComponents(prefix)) {
        // Past the group, ".." would climb into another scope's prefix.
        if (found > 0 && component == "..") {
            throw InvalidInputException("DuckDB snapshot object prefix must not climb out of its scope with '..'");
        }
        // Testing the count first keeps the index within the three ids. The loop runs on after the
        // third match so that a later ".." is still caught.
        if (found < 3 && component == *wanted[found]) found++;
    }
    if (found < 3) {
        throw InvalidInputException(
            "DuckDB snapshot object prefix must include group_id, catalog_id, and tenant_id as ordered path "
            "components");
    }
}

std::vector<MurreSnapshotDurabilityRecordEntry> ListDuckDBSnapshotDurabilityRecords(
    FileSystem& fs, const std::string& durability_root) {
    const auto directory = MurreSnapshotDurabilityDirectory(durability_root);
    std::vector<MurreSnapshotDurabilityRecordEntry> out;
    try {
        MurreListSnapshotObjects(fs, directory, [&](const std::string& listed, bool is_directory) {
            if (is_directory) return;
            // Reduces a listed entry to its last component, so bare names and full paths are both
            // handled, then rebuilds the path under the directory that was asked for.
            const auto slash = listed.find_last_of("/\\");
            const auto name = slash == std::string::npos ? listed : listed.substr(slash + 1);
            MurreSnapshotDurabilityRecordEntry entry;
            if (!ParseRecordName(name, entry.index, entry.artifact_checksum)) {
                throw IOException("DuckDB snapshot durability frontier contains an invalid record name");
            }
            entry.path = fs.JoinPath(directory, name);
            out.push_back(std::move(entry));
        });
    } catch (const std::exception& e) {
        // Both store failures and bad names end here. ErrorData takes the plain message out of the
        // exception, so the new one does not wrap its serialized form.
        throw IOException("DuckDB snapshot durability frontier listing failed: %s", ErrorData(e).RawMessage());
    }
    return out;
}

}  // namespace duckdb
