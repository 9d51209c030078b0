/*
 * Holds the process-wide table of snapshot functions that callers reach through
 * MurreCurrentMetaSnapshotFunctions. The defaults can encode, decode and write the payload-history
 * artifact, while the package functions throw until real ones are set. Setting a table fills its
 * empty members from the defaults, so a caller can invoke a member without testing it first.
 */
#include "extensions/murre/raft/single/meta_snapshot_functions.hpp"

#include <cstring>

#include "common/fnv1a.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"

namespace duckdb {
namespace {

// Shared by EncodeArtifact and DecodeArtifact, so that no payload is written that could not be
// read back.
constexpr std::uint64_t kMaxArtifactPayload = 16777216;

// Lowest byte first: the value 258 at width 2 appends 2, then 1. Bits above the width are dropped,
// so callers check the range beforehand.
void PutLe(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; i++) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Does no bounds check; the caller must know that `width` bytes exist at `at`. The cast to
// unsigned char stops a byte of 0x80 or more from being sign-extended over the higher bits.
std::uint64_t GetLe(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; i++) value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// The payload-history artifact: "PNSM", u16 version 1, u64 index, u32 count, each payload as a
// u32 length and its bytes, then the FNV-1a 64 of every byte before it.
std::string EncodeArtifact(std::uint64_t index, const std::vector<std::string>& payloads) {
    // 26 is the 18-byte header (4 + 2 + 8 + 4) plus the 8-byte checksum. Payloads "ab" and "c" add
    // 6 and 5, making 37 bytes.
    std::size_t total = 26;
    for (auto& p : payloads) {
        if (p.size() > kMaxArtifactPayload) throw InvalidInputException("Murre snapshot payload exceeds maximum size");
        total += 4 + p.size();
    }
    // The count field is 32 bits wide; a larger count would be cut off silently by PutLe.
    if (payloads.size() > 0xffffffffULL) throw InvalidInputException("Murre snapshot artifact has invalid header");
    std::string out;
    out.reserve(total);
    out.append("PNSM");
    PutLe(out, 1, 2);
    PutLe(out, index, 8);
    PutLe(out, payloads.size(), 4);
    for (auto& p : payloads) {
        PutLe(out, p.size(), 4);
        out.append(p);
    }
    // The hash is computed before PutLe appends to `out`, so the checksum does not cover itself.
    PutLe(out, qm::fnv1a64(out), 8);
    return out;
}

// `index` and `payloads` are assigned only after the last check, so a damaged artifact leaves the
// caller's values as they were.
void DecodeArtifact(const std::string& bytes, std::uint64_t& index, std::vector<std::string>& payloads) {
    // The size test comes first because the reads of the header fields reach up to byte 17.
    if (bytes.size() < 18 || bytes.compare(0, 4, "PNSM") != 0 || GetLe(bytes, 4, 2) != 1)
        throw IOException("Murre snapshot artifact has invalid header");
    const auto artifact_index = GetLe(bytes, 6, 8);
    const auto count = GetLe(bytes, 14, 4);
    // The count is not trusted for any reservation: each payload must be there before it is kept.
    std::vector<std::string> decoded;
    std::size_t cursor = 18;
    for (std::uint64_t k = 0; k < count; k++) {
        // The cursor never passes the end, so this subtraction cannot wrap around.
        if (bytes.size() - cursor < 4) throw IOException("Murre snapshot artifact has invalid payload");
        const auto length = GetLe(bytes, cursor, 4);
        cursor += 4;
        // Compares with the bytes left instead of adding to the cursor, so a large length cannot
        // overflow the sum.
        if (length > kMaxArtifactPayload || length > bytes.size() - cursor)
            throw IOException("Murre snapshot artifact has invalid payload");
        decoded.emplace_back(bytes, cursor, length);
        cursor += length;
    }
    // Exactly eight bytes must remain. Fewer means the checksum is cut off, and more means bytes
    // that no payload accounts for.
    if (bytes.size() - cursor < 8) throw IOException("Murre snapshot artifact checksum is missing");
    if (bytes.size() - cursor > 8) throw IOException("Murre snapshot artifact has invalid payload");
    if (GetLe(bytes, cursor, 8) != qm::fnv1a64(std::string_view(bytes).substr(0, cursor)))
        throw IOException("Murre snapshot artifact checksum mismatch");
    // The artifact is a full history with one payload per index, so index 3 needs exactly three
    // payloads. EncodeArtifact does not check this and leaves it to its caller.
    if (artifact_index != count) throw IOException("Murre snapshot artifact index does not match payload count");
    index = artifact_index;
    payloads = std::move(decoded);
}

// Any earlier file at the path is removed first. The content is synced before the directory, so
// that once this returns both the bytes and the new name are durable.
void WriteWholeFile(FileSystem& fs, const std::string& path, const std::string& bytes) {
    fs.TryRemoveFile(path);
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    MurreWriteAll(fs, *handle, bytes.data(), bytes.size(), "snapshot artifact write made no progress");
    fs.FileSync(*handle);
    handle->Close();
    MurreSyncParentDirectory(fs, path);
}

// Being noreturn lets the default lambdas below declare a result type without returning a value.
[[noreturn]] void NoPackages() {
    throw IOException("DuckDB-native NuRaft snapshot packages are not available in this build");
}

// Initialization on first use is thread-safe, but a later replacement takes no lock. Functions
// must therefore be set before other threads use the table.
MurreMetaSnapshotFunctions& Table() {
    static MurreMetaSnapshotFunctions table = MurreDefaultMetaSnapshotFunctions();
    return table;
}

}  // namespace

MurreMetaSnapshotFunctions MurreDefaultMetaSnapshotFunctions() {
    MurreMetaSnapshotFunctions f;
    f.build_package = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&) -> std::string {
        NoPackages();
    };
    f.decrypt_package = [](DatabaseInstance&, const std::string&, const std::string&) -> std::string { NoPackages(); };
    f.decode_package = [](const std::string&) -> MurreSnapshotPackage { NoPackages(); };
    f.unpack_package = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                          const std::string&) -> MurreSnapshotPackage { NoPackages(); };
    f.install_artifacts = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                             const std::string&, const std::string&) { NoPackages(); };
    f.export_artifacts = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                            const std::string&, const std::string&, std::uint64_t, std::uint64_t) { NoPackages(); };
    f.export_group = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&, std::uint64_t,
                        std::uint64_t) { NoPackages(); };
    f.lookup_identity = [](Connection&, const std::string&) -> std::vector<MurreSnapshotIdentity> { NoPackages(); };
    f.decode_artifact = DecodeArtifact;
    f.encode_artifact = EncodeArtifact;
    f.write_artifact_file = WriteWholeFile;
    return f;
}

// Returns a reference to the live table, so a holder sees the new functions after a later set.
const MurreMetaSnapshotFunctions& MurreCurrentMetaSnapshotFunctions() {
    return Table();
}

// Gaps are filled from the defaults, not from the current table: passing only build_package resets
// every other function to its default, and passing an empty table restores them all.
void MurreSetMetaSnapshotFunctions(MurreMetaSnapshotFunctions functions) {
    auto defaults = MurreDefaultMetaSnapshotFunctions();
    auto fill = [](auto& member, auto& fallback) {
        if (!member) member = std::move(fallback);
    };
    fill(functions.build_package, defaults.build_package);
    fill(functions.decrypt_package, defaults.decrypt_package);
    fill(functions.decode_package, defaults.decode_package);
    fill(functions.unpack_package, defaults.unpack_package);
    fill(functions.install_artifacts, defaults.install_artifacts);
    fill(functions.export_artifacts, defaults.export_artifacts);
    fill(functions.export_group, defaults.export_group);
    fill(functions.lookup_identity, defaults.lookup_identity);
    fill(functions.decode_artifact, defaults.decode_artifact);
    fill(functions.encode_artifact, defaults.encode_artifact);
    fill(functions.write_artifact_file, defaults.write_artifact_file);
    // Assigned last, when no member is empty any more.
    Table() = std::move(functions);
}

}  // namespace duckdb
