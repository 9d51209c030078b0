/*
 * Reads and writes snapshot packages: a plain layout of identity metadata and files ending in an
 * FNV-1a checksum, and an optional GCM envelope around it with a key id, a tag and an outer
 * checksum. One parser walks the plain layout from a byte source, which may be memory, a file
 * decrypted on a background thread, or a feed that another thread fills. On the writing side,
 * callers put the plaintext, then call FinishPackage, then Close. Chunks are shared with worker
 * threads, so their bytes must not change once handed over.
 */
#include "extensions/murre/snapshots/package_format.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "common/s3/hash.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/database.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

// Prefixes the caller's key both when the cipher key is derived and when the key id is computed.
// Changing it makes existing encrypted packages unreadable, because the id stored in their header
// no longer matches.
const char* const kMurreSnapshotPackageLabel = "murre-snapshot-package-key-v0001";

namespace {

constexpr const char* kMalformed = "DuckDB-native NuRaft snapshot package is malformed";
constexpr const char* kInvalidEntry = "DuckDB-native NuRaft snapshot package has invalid file entry";
constexpr const char* kEncMalformed = "encrypted DuckDB-native NuRaft snapshot package is malformed";

// Decodes little-endian bytes, for a width of at most 8: 0x2C 0x01 gives 0x2C + (1 << 8) = 300.
// The cast to unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits.
std::uint64_t Le(const char* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; i++) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Reads the plain layout through a source, keeping count of what remains and of the running hash.
class PlainCursor {
   public:
    // Hashing is switched off when the source already computes the plain checksum on its own
    // thread; the parser then asks the source for the value instead of calling Hash().
    PlainCursor(MurrePackageByteSource& source, bool hash)
        : source_(source), remaining_(source.Size()), hash_on_(hash) {}
    std::uint64_t Remaining() const { return remaining_; }
    // A false result consumes nothing. Bytes that are taken enter the running hash in stream
    // order, which is the order the stored checksum was computed in.
    bool Take(char* out, std::size_t n) {
        if (remaining_ < n) return false;
        source_.ReadExact(out, n);
        if (hash_on_) hash_.add(std::string_view(out, n));
        remaining_ -= n;
        return true;
    }
    bool U16(std::uint16_t& v) {
        char b[2];
        if (!Take(b, 2)) return false;
        v = static_cast<std::uint16_t>(Le(b, 2));
        return true;
    }
    bool U32(std::uint32_t& v) {
        char b[4];
        if (!Take(b, 4)) return false;
        v = static_cast<std::uint32_t>(Le(b, 4));
        return true;
    }
    bool U64(std::uint64_t& v) {
        char b[8];
        if (!Take(b, 8)) return false;
        v = Le(b, 8);
        return true;
    }
    // A field of at most `limit` bytes; nothing is allocated before the length is checked.
    bool Field(std::string& out, std::uint32_t limit) {
        // The length is held against both the caller's limit and what is left in the source, so a
        // damaged length cannot cause a large allocation. A zero length is valid here and leaves
        // an empty string; the parser rejects empty identities itself.
        std::uint32_t n = 0;
        if (!U32(n) || n > limit || n > remaining_) return false;
        out.resize(n);
        return n == 0 || Take(out.data(), n);
    }
    // The trailer is read without hashing it.
    bool Trailer(std::uint64_t& stored) {
        if (remaining_ < 8) return false;
        char b[8];
        // Goes to the source directly instead of through Take, since a checksum cannot cover its
        // own bytes.
        source_.ReadExact(b, 8);
        remaining_ -= 8;
        stored = Le(b, 8);
        return true;
    }
    std::uint64_t Hash() const { return hash_.value(); }

   private:
    MurrePackageByteSource& source_;
    std::uint64_t remaining_;
    bool hash_on_;
    qm::Fnv1a64 hash_;
};

}  // namespace

// The cursor moves only on success. Testing cursor > size first keeps the unsigned subtraction
// from wrapping; with 10 bytes and the cursor at 7, 3 remain and the read is refused.
bool MurreReadSnapshotPackageU32(const std::string& bytes, std::size_t& cursor, std::uint32_t& value) {
    if (cursor > bytes.size() || bytes.size() - cursor < 4) return false;
    value = static_cast<std::uint32_t>(Le(bytes.data() + cursor, 4));
    cursor += 4;
    return true;
}

bool MurreReadSnapshotPackageU64(const std::string& bytes, std::size_t& cursor, std::uint64_t& value) {
    if (cursor > bytes.size() || bytes.size() - cursor < 8) return false;
    value = Le(bytes.data() + cursor, 8);
    cursor += 8;
    return true;
}

// Writes the form that Field reads back: a 4-byte little-endian length, then the raw bytes. The
// size check comes first because the cast would otherwise cut the length down silently.
void MurreAppendSnapshotBinaryField(std::string& out, const std::string& text) {
    if (text.size() > 0xFFFFFFFFull) throw InvalidInputException("binary field is too large");
    MurreAppendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Rejects absolute names, backslashes and two dots in a row anywhere, so a harmless name such as
// "a..b" is refused along with "../a".
bool MurreIsSafeSnapshotRelativePath(const std::string& name) {
    return !name.empty() && name[0] != '/' && name.find("..") == std::string::npos &&
           name.find('\\') == std::string::npos;
}

std::string MurreLowerHex(const std::string& bytes) {
    return qm::s3::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string MurreSnapshotPackageDigestLabel(const std::string& key) {
    return MurreLabeledSha256Digest(kMurreSnapshotPackageLabel, key);
}

// Hashes label and key together with SHA-256, which turns a key of any length into exactly 32
// bytes for the cipher. The result depends only on the key, so reader and writer reach the same
// one without storing it.
std::string MurreDeriveSnapshotPackageKey(const std::string& key) {
    if (key.empty()) {
        throw InvalidInputException("encrypted DuckDB-native NuRaft snapshot package requires a non-empty key");
    }
    auto digest = qm::s3::sha256(std::string(kMurreSnapshotPackageLabel) + key);
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Needs the 4-byte tag and version 1. A package with the encrypted tag but another version counts
// as not encrypted, and the plain parser then refuses it because its tag differs.
bool MurreIsEncryptedSnapshotPackage(const std::string& bytes) {
    return bytes.size() > 5 && bytes.compare(0, 4, "ESDM") == 0 && Le(bytes.data() + 4, 2) == 1;
}

// Reads the id from the clear part of the header without key or database, and without checking any
// checksum. The cursor starts at 6, past the 4-byte tag and 2-byte version; with the 4-byte length
// that makes 10 bytes the least that can hold the field.
std::string MurreReadSnapshotPackageKeyId(const std::string& bytes) {
    std::size_t cursor = 6;
    std::uint32_t n = 0;
    if (bytes.size() <= 9 || !MurreIsEncryptedSnapshotPackage(bytes) ||
        !MurreReadSnapshotPackageU32(bytes, cursor, n) || n == 0 || n > bytes.size() - cursor) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package is missing key id metadata");
    }
    return bytes.substr(cursor, n);
}

// Reuses a returned buffer when there is one. Resizing keeps old contents, so the caller must
// overwrite all of the requested size; a request for 0 gives an empty buffer to append to.
MurreChunk MurreChunkPool::Take(std::size_t size) {
    std::unique_ptr<std::string> bytes;
    {
        std::lock_guard<std::mutex> lk(shelf_->mu);
        if (!shelf_->free.empty()) {
            bytes = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        }
    }
    if (!bytes) bytes = std::make_unique<std::string>();
    bytes->resize(size);
    // The deleter holds the shelf by shared ownership, so a chunk may outlive the pool that handed
    // it out.
    auto shelf = shelf_;
    return MurreChunk(bytes.release(), [shelf](std::string* used) {
        std::unique_ptr<std::string> owned(used);
        std::lock_guard<std::mutex> lk(shelf->mu);
        // At most 32 idle buffers are kept. A surplus one is freed when `owned` goes out of scope,
        // which happens after the lock is released because it was declared first.
        if (shelf->free.size() < 32) shelf->free.push_back(std::move(owned));
    });
}

// Advances two independent FNV-1a chains in one pass over equally long inputs. The results equal
// two separate runs, so callers may switch freely between this and the single-chain function.
void MurreFnv1a64Pair(std::uint64_t& a, const char* x, std::uint64_t& b, const char* y, std::size_t n) {
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    auto ha = a, hb = b;
    for (std::size_t i = 0; i < n; i++) {
        ha = (ha ^ static_cast<unsigned char>(x[i])) * prime;
        hb = (hb ^ static_cast<unsigned char>(y[i])) * prime;
    }
    a = ha;
    b = hb;
}

// Chain 0 runs over x and chains 1 to 3 over y, each from its own starting value. Callers with
// fewer chains pass a dummy lane and ignore its result.
void MurreFnv1a64Quad(std::uint64_t h[4], const char* x, const char* y, std::size_t n) {
    constexpr std::uint64_t prime = 0x100000001b3ULL;
    auto a = h[0], b = h[1], c = h[2], d = h[3];
    const auto* ux = reinterpret_cast<const unsigned char*>(x);
    const auto* uy = reinterpret_cast<const unsigned char*>(y);
    for (std::size_t i = 0; i < n; i++) {
        a = (a ^ ux[i]) * prime;
        b = (b ^ uy[i]) * prime;
        c = (c ^ uy[i]) * prime;
        d = (d ^ uy[i]) * prime;
    }
    h[0] = a;
    h[1] = b;
    h[2] = c;
    h[3] = d;
}

void MurreMemoryByteSource::ReadExact(char* out, std::size_t n) {
    if (bytes_.size() - position_ < n) throw IOException(kMalformed);
    std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
}

// Restricts reading to a window clamped to the file. For a file of 100 bytes, offset 30 with
// length 1000 gives 70 readable bytes, and offset 150 gives an empty window at the end. A negative
// reported size counts as an empty file.
MurreFileByteSource::MurreFileByteSource(FileSystem& fs, const std::string& path, std::uint64_t offset,
                                         std::uint64_t length)
    : fs_(fs), offset_(offset) {
    handle_ = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    const auto size = fs.GetFileSize(*handle_);
    file_size_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    if (offset_ > file_size_) offset_ = file_size_;
    length_ = std::min(length, file_size_ - offset_);
    if (offset_) handle_->Seek(offset_);
}

void MurreFileByteSource::ReadExact(char* out, std::size_t n) {
    if (length_ - position_ < n) throw IOException("failed to read snapshot object");
    MurreReadExactly(*handle_, out, n, "failed to read snapshot object");
    position_ += n;
}

// Walks the layout once, front to back, without holding file contents in the result; entries only
// record where their data lies. The sink receives data before the checksum is known, so what it
// got is provisional until Finish, which is not called when anything throws.
MurreSnapshotPackage MurreParsePlainPackage(MurrePackageByteSource& source, MurrePackageSink* sink) {
    PlainCursor in(source, !source.HashesPlain());
    char tag[4];
    // Requiring 6 bytes here covers the 4-byte tag and the 2-byte version, which is why the result
    // of U16 below needs no check.
    if (in.Remaining() < 6 || !in.Take(tag, 4) || std::memcmp(tag, "PSDM", 4) != 0) throw IOException(kMalformed);
    std::uint16_t version = 0;
    in.U16(version);
    if (version != 1) throw IOException("DuckDB-native NuRaft snapshot package has unsupported version");
    MurreSnapshotPackage package;
    if (!in.Field(package.group_id, kMurreSnapshotMaxIdentityBytes) ||
        !in.Field(package.catalog_id, kMurreSnapshotMaxIdentityBytes) ||
        !in.Field(package.tenant_id, kMurreSnapshotMaxIdentityBytes) || !in.U64(package.last_included_index) ||
        !in.Field(package.artifact_checksum, kMurreSnapshotMaxIdentityBytes)) {
        throw IOException(kMalformed);
    }
    if (package.group_id.empty() || package.catalog_id.empty() || package.tenant_id.empty() ||
        package.artifact_checksum.empty() || package.last_included_index == 0) {
        throw IOException("DuckDB-native NuRaft snapshot package is missing required metadata");
    }
    std::uint32_t count = 0;
    // The count is bounded before use, and the reserve after it is capped at 1024 entries, so a
    // tiny package that claims many files does not allocate for all of them up front.
    if (!in.U32(count) || count == 0 || count > kMurreSnapshotPackageMaxFiles) {
        throw IOException("DuckDB-native NuRaft snapshot package has invalid file count");
    }
    package.files.reserve(std::min<std::uint32_t>(count, 1024));
    std::string buffer;
    for (std::uint32_t i = 0; i < count; i++) {
        MurreSnapshotPackageEntry entry;
        std::uint32_t name_length = 0;
        if (!in.U32(name_length) || name_length > kMurreSnapshotMaxNameBytes || name_length > in.Remaining()) {
            throw IOException(kInvalidEntry);
        }
        entry.name.resize(name_length);
        // The last 8 bytes belong to the checksum, so a file may take at most Remaining() - 8:
        // with 108 bytes left, size 100 passes and 101 fails. Testing for fewer than 8 first keeps
        // that subtraction from wrapping.
        if ((name_length > 0 && !in.Take(entry.name.data(), name_length)) || !in.U64(entry.size) ||
            !MurreIsSafeSnapshotRelativePath(entry.name) || in.Remaining() < 8 || entry.size > in.Remaining() - 8) {
            throw IOException(kInvalidEntry);
        }
        // Offset of the file data within the plaintext. In an encrypted package it therefore
        // counts from the start of the decrypted bytes, not from the start of the stored object.
        entry.offset = source.Size() - in.Remaining();
        if (sink) sink->BeginFile(entry.name, entry.size);
        std::uint64_t left = entry.size;
        while (left > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMurreSnapshotStreamChunk));
            buffer.resize(step);
            // Cannot fall short, because the entry size was checked against the remaining bytes
            // above. The data has to be read even without a sink, since the checksum covers it.
            in.Take(buffer.data(), step);
            if (sink) sink->Data(buffer.data(), step);
            left -= step;
        }
        if (sink) sink->EndFile();
        package.files.push_back(std::move(entry));
    }
    std::uint64_t stored = 0;
    // Exactly 8 bytes must be left, so extra data after the last file is refused as well as a
    // missing checksum.
    if (in.Remaining() != 8 || !in.Trailer(stored)) {
        throw IOException("DuckDB-native NuRaft snapshot package checksum is missing");
    }
    // For a threaded source, PlainHash also waits for its workers and checks the outer checksum
    // and the GCM tag. Those errors thus surface before the plain checksum is compared and before
    // the sink is told to finish.
    const auto expected = source.HashesPlain() ? source.PlainHash() : in.Hash();
    if (stored != expected) {
        throw IOException("DuckDB-native NuRaft snapshot package checksum mismatch");
    }
    if (sink) sink->Finish();
    return package;
}

MurreSnapshotPackage MurreDecodeNativeSnapshotPackage(const std::string& bytes) {
    MurreMemoryByteSource source(bytes);
    return MurreParsePlainPackage(source, nullptr);
}

// Takes neither key nor database, so it refuses encrypted input with a clear message instead of
// letting the plain parser call it malformed.
MurreSnapshotPackage MurreDecodeSnapshotPackage(const std::string& bytes) {
    if (MurreIsEncryptedSnapshotPackage(bytes)) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package requires a database encryption utility");
    }
    return MurreDecodeNativeSnapshotPackage(bytes);
}

// Builds a GCM state for one direction. The OpenSSL utility must be installed before the database
// is asked for its encryption utility. One state serves one package, since it carries the running
// position and tag.
shared_ptr<EncryptionState> MurreSnapshotPackageCipher(DatabaseInstance& db, bool encrypt, const std::string& nonce,
                                                       const std::string& key) {
    const auto derived = MurreDeriveSnapshotPackageKey(key);
    InstallOpenSSLEncryptionUtil(db);
    auto state = db.GetEncryptionUtil()->CreateEncryptionState(EncryptionTypes::GCM, derived.size());
    auto iv = reinterpret_cast<const_data_ptr_t>(nonce.data());
    auto k = reinterpret_cast<const_data_ptr_t>(derived.data());
    if (encrypt) {
        state->InitializeEncryption(iv, nonce.size(), k, derived.size());
    } else {
        state->InitializeDecryption(iv, nonce.size(), k, derived.size());
    }
    return state;
}

// Consumes the header up to the first ciphertext byte and leaves the source there. The order is
// tag, version, key id, plaintext length, nonce and tag lengths, nonce. A wrong key is caught here
// through the key id, before anything is decrypted.
MurreEncryptedPackageHeader MurreReadEncryptedPackageHeader(DatabaseInstance* db, MurrePackageByteSource& source,
                                                            const std::string& key) {
    if (!db) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package requires a database encryption utility");
    }
    const auto total = source.Size();
    const auto expected_id = MurreSnapshotPackageDigestLabel(key);
    // Header: tag, version, key id field, plaintext length, nonce and tag lengths.
    char fixed[10];
    if (total < 10) throw IOException(kEncMalformed);
    source.ReadExact(fixed, 10);
    qm::Fnv1a64 hash;
    hash.add(std::string_view(fixed, 10));
    std::uint64_t position = 10;
    const auto id_length = Le(fixed + 6, 4);
    // The stored length must equal that of the expected id, so the string allocated next has a
    // known size whatever the header claims.
    if (id_length != expected_id.size() || id_length > total - position) throw IOException(kEncMalformed);
    std::string key_id(id_length, '\0');
    if (id_length) source.ReadExact(key_id.data(), id_length);
    hash.add(key_id);
    position += id_length;
    if (key_id != expected_id || total - position < 12) throw IOException(kEncMalformed);
    char lengths[12];
    source.ReadExact(lengths, 12);
    hash.add(std::string_view(lengths, 12));
    position += 12;
    MurreEncryptedPackageHeader header;
    header.plaintext_length = Le(lengths, 8);
    const auto nonce_length = Le(lengths + 8, 2);
    const auto tag_length = Le(lengths + 10, 2);
    if (header.plaintext_length == 0) throw IOException(kEncMalformed);
    if (nonce_length != kMurreSnapshotNonceBytes || tag_length != kMurreSnapshotTagBytes) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package metadata mismatch");
    }
    const auto fixed_rest = nonce_length + tag_length + 8;
    // After the nonce come the ciphertext, the tag and the 8-byte outer checksum, and their sizes
    // must add up to the total exactly. Since GCM ciphertext is as long as its plaintext, this
    // ties the declared plaintext length to the real object size before buffers are sized from it.
    if (total - position < fixed_rest || total - position - fixed_rest != header.plaintext_length) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package has invalid size");
    }
    header.nonce.resize(nonce_length);
    source.ReadExact(header.nonce.data(), nonce_length);
    hash.add(header.nonce);
    position += nonce_length;
    header.ciphertext_offset = position;
    // An unfinished chain covering the header through the nonce. Callers continue it over the
    // ciphertext and the tag, then compare it with the trailer.
    header.outer_hash = hash.value();
    return header;
}

// Reads the source to its end and checks the outer checksum without decrypting. The loop covers
// ciphertext plus tag; the final 8 bytes are the stored value and stay out of the chain.
MurreEncryptedPackageHeader MurreCheckEncryptedPackage(DatabaseInstance* db, MurrePackageByteSource& source,
                                                       const std::string& key) {
    auto header = MurreReadEncryptedPackageHeader(db, source, key);
    std::string buffer;
    auto left = header.plaintext_length + kMurreSnapshotTagBytes;
    std::uint64_t outer = header.outer_hash;
    while (left > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMurreSnapshotStreamChunk));
        buffer.resize(step);
        source.ReadExact(buffer.data(), step);
        outer = qm::fnv1a64(buffer, outer);
        left -= step;
    }
    char trailer[8];
    source.ReadExact(trailer, 8);
    if (Le(trailer, 8) != outer) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package checksum mismatch");
    }
    return header;
}

// Passes unencrypted bytes through unchanged, and then needs neither database nor key. Otherwise
// it makes two passes: the outer checksum over the whole package first, then decryption straight
// from `bytes` at the ciphertext offset.
std::string MurreDecryptNativeSnapshotPackage(DatabaseInstance* db, const std::string& bytes, const std::string& key) {
    if (!MurreIsEncryptedSnapshotPackage(bytes)) return bytes;
    MurreMemoryByteSource source(bytes);
    const auto header = MurreCheckEncryptedPackage(db, source, key);
    auto state = MurreSnapshotPackageCipher(*db, false, header.nonce, key);
    std::string plain(header.plaintext_length, '\0');
    const auto processed =
        state->Process(reinterpret_cast<const_data_ptr_t>(bytes.data() + header.ciphertext_offset),
                       header.plaintext_length, reinterpret_cast<data_ptr_t>(plain.data()), plain.size());
    if (processed != plain.size()) {
        throw IOException("DuckDB-native NuRaft snapshot package decryption length mismatch");
    }
    std::string tag = bytes.substr(header.ciphertext_offset + header.plaintext_length, kMurreSnapshotTagBytes);
    // No output is left to produce, hence the length 0; the stored tag is handed over so that GCM
    // can authenticate what was decrypted.
    state->Finalize(reinterpret_cast<data_ptr_t>(plain.data()), 0, reinterpret_cast<data_ptr_t>(tag.data()),
                    tag.size());
    return plain;
}

bool MurreIsEncryptedSnapshotPackageFile(FileSystem& fs, const std::string& path) {
    MurreFileByteSource source(fs, path);
    if (source.Size() <= 5) return false;
    char head[6];
    source.ReadExact(head, 6);
    return std::memcmp(head, "ESDM", 4) == 0 && Le(head + 4, 2) == 1;
}

MurrePackageFileSource::MurrePackageFileSource(DatabaseInstance* db, FileSystem& fs, const std::string& path,
                                               const std::string& key) {
    // The check opens the file on its own, so the source created next still starts at the first
    // byte.
    const bool encrypted = MurreIsEncryptedSnapshotPackageFile(fs, path);
    owned_raw_ = std::make_unique<MurreFileByteSource>(fs, path);
    raw_ = owned_raw_.get();
    Start(db, encrypted, key);
}

// Borrows the raw source, which must outlive this object. The caller states whether it is
// encrypted, because a stream cannot be read ahead and then rewound to find out.
MurrePackageFileSource::MurrePackageFileSource(DatabaseInstance* db, MurrePackageByteSource& raw, bool encrypted,
                                               const std::string& key)
    : raw_(&raw), depth_(2) {
    Start(db, encrypted, key);
}

// The header is read on the calling thread, so a wrong key throws from the constructor. The hash
// worker must exist before the producer starts, as the producer submits to it at once.
void MurrePackageFileSource::Start(DatabaseInstance* db, bool encrypted, const std::string& key) {
    if (encrypted) {
        const auto header = MurreReadEncryptedPackageHeader(db, *raw_, key);
        cipher_ = MurreSnapshotPackageCipher(*db, false, header.nonce, key);
        plain_length_ = header.plaintext_length;
        outer_hash_ = header.outer_hash;
    } else {
        plain_length_ = raw_->Size();
    }
    hashes_ = std::make_unique<qm::SerialWorker>(depth_);
    producer_ = std::thread([this] { Produce(); });
}

// Wakes a producer waiting for queue space and joins it before the hash worker goes, since it may
// still be submitting. The stop flag does not interrupt a read on the raw source; a source that
// can block must be released by its owner.
MurrePackageFileSource::~MurrePackageFileSource() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    producer_.join();
    hashes_.reset();
}

// Clips each chunk to the part before the plaintext's last 8 bytes, even when those straddle two
// chunks. With 100 plaintext bytes and chunks of 64, the body ends at 92: the chunk at 64 holds 36
// bytes, of which 28 enter the plain chain while all 36 enter the outer one.
void MurrePackageFileSource::Hash(const MurreChunk& cipher, const MurreChunk& plain, std::uint64_t at) {
    // The plain chain stops before the plaintext's own trailer.
    const auto size = plain->size();
    const auto body_end = plain_length_ > 8 ? plain_length_ - 8 : 0;
    const auto body = static_cast<std::size_t>(at >= body_end ? 0 : std::min<std::uint64_t>(size, body_end - at));
    // The job holds shared ownership of the chunks, so the consumer can drop them while they are
    // still being hashed, and their buffers return to the pool only after both are done.
    hashes_->submit([this, cipher, plain, body, size] {
        if (cipher) {
            MurreFnv1a64Pair(outer_hash_, cipher->data(), plain_hash_, plain->data(), body);
            outer_hash_ = qm::fnv1a64(std::string_view(cipher->data() + body, size - body), outer_hash_);
        } else {
            plain_hash_ = qm::fnv1a64(std::string_view(plain->data(), body), plain_hash_);
        }
    });
}

void MurrePackageFileSource::Produce() {
    try {
        std::uint64_t at = 0;
        while (at < plain_length_) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                // Bounds the decrypted data waiting for the consumer to depth_ chunks; the
                // consumer signals each time it takes one.
                cv_.wait(lk, [&] { return stop_ || ready_.size() < depth_; });
                if (stop_) return;
            }
            const auto step =
                static_cast<std::size_t>(std::min<std::uint64_t>(plain_length_ - at, kMurreSnapshotStreamChunk));
            auto read = pool_.Take(step);
            raw_->ReadExact(read->data(), step);
            MurreChunk cipher, plain = read;
            if (cipher_) {
                cipher = read;
                plain = pool_.Take(step);
                const auto processed = cipher_->Process(reinterpret_cast<const_data_ptr_t>(cipher->data()), step,
                                                        reinterpret_cast<data_ptr_t>(plain->data()), step);
                if (processed != step) {
                    throw IOException("DuckDB-native NuRaft snapshot package decryption length mismatch");
                }
            }
            Hash(cipher, plain, at);
            at += step;
            std::lock_guard<std::mutex> lk(mu_);
            ready_.push_back(std::move(plain));
            cv_.notify_all();
        }
        // The tag and outer checksum follow the last ciphertext byte. They are stored before
        // produced_ is set under the lock, which is what lets CheckEncryptedEnd read them from
        // another thread.
        if (cipher_) {
            tail_.resize(kMurreSnapshotTagBytes + 8);
            raw_->ReadExact(tail_.data(), tail_.size());
        }
    } catch (...) {
        // A failure is parked for the consumer, because an exception leaving a thread would end
        // the process.
        std::lock_guard<std::mutex> lk(mu_);
        failure_ = std::current_exception();
    }
    std::lock_guard<std::mutex> lk(mu_);
    produced_ = true;
    cv_.notify_all();
}

// Copies from the current chunk and fetches the next when it is used up. Chunks queued before a
// producer failure are still delivered; the failure is rethrown only once the queue is empty.
void MurrePackageFileSource::ReadExact(char* out, std::size_t n) {
    if (plain_length_ - consumed_ < n) throw IOException(kMalformed);
    while (n > 0) {
        if (!current_ || current_at_ == current_->size()) {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return !ready_.empty() || produced_; });
            if (ready_.empty()) {
                if (failure_) std::rethrow_exception(failure_);
                throw IOException("failed to read snapshot object");
            }
            current_ = std::move(ready_.front());
            ready_.pop_front();
            current_at_ = 0;
            cv_.notify_all();
        }
        const auto step = std::min(n, current_->size() - current_at_);
        std::memcpy(out, current_->data() + current_at_, step);
        current_at_ += step;
        consumed_ += step;
        out += step;
        n -= step;
    }
}

// Call this only when the plaintext has been consumed: with a full queue the producer keeps
// waiting for space and produced_ never comes. It runs once, and ended_ is set first so that a
// failed check is not repeated when the caller then asks for VerifyRest.
void MurrePackageFileSource::CheckEncryptedEnd() {
    if (ended_) return;
    ended_ = true;
    {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return produced_; });
        if (failure_) std::rethrow_exception(failure_);
    }
    // Once the producer is done, no more hash jobs can arrive, so after this wait both chains are
    // final and can be read here without a lock.
    hashes_->wait();
    if (!cipher_) return;
    const auto tag = tail_.substr(0, kMurreSnapshotTagBytes);
    const auto outer = qm::fnv1a64(tag, outer_hash_);
    if (Le(tail_.data() + kMurreSnapshotTagBytes, 8) != outer) {
        throw IOException("encrypted DuckDB-native NuRaft snapshot package checksum mismatch");
    }
    char none = 0;
    cipher_->Finalize(reinterpret_cast<data_ptr_t>(&none), 0,
                      reinterpret_cast<data_ptr_t>(const_cast<char*>(tag.data())), tag.size());
}

std::uint64_t MurrePackageFileSource::PlainHash() {
    CheckEncryptedEnd();
    return plain_hash_;
}

// Used after a parse error, to let damage to the envelope be reported in place of the parse error
// it caused. Does nothing for plain packages, or when the end was already checked.
void MurrePackageFileSource::VerifyRest() {
    if (!cipher_ || ended_) return;
    // The rest of the ciphertext still goes through the chains and the cipher, unused.
    std::string sink(kMurreSnapshotStreamChunk, '\0');
    while (consumed_ < plain_length_) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(plain_length_ - consumed_, sink.size()));
        ReadExact(sink.data(), step);
    }
    CheckEncryptedEnd();
}

// Any failure, including one thrown by the sink, first runs the rest of an encrypted package
// through its checks. If these fail, their error replaces the first; otherwise the first is
// rethrown.
MurreSnapshotPackage MurreParsePackageFile(DatabaseInstance* db, FileSystem& fs, const std::string& path,
                                           const std::string& key, MurrePackageSink* sink) {
    MurrePackageFileSource source(db, fs, path, key);
    try {
        return MurreParsePlainPackage(source, sink);
    } catch (...) {
        source.VerifyRest();
        throw;
    }
}

MurreSnapshotPackage MurreDecodeSnapshotPackageFile(DatabaseInstance* db, FileSystem& fs, const std::string& path,
                                                    const std::string& key) {
    return MurreParsePackageFile(db, fs, path, key, nullptr);
}

// Blocks until enough bytes have been pushed. Closing does not discard queued chunks, so they are
// drained before the end counts as a short read; abandoning fails the reader at once. A partly
// read front chunk still takes up one place under the limit.
void MurreChunkFeed::ReadExact(char* out, std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    while (n > 0) {
        cv_.wait(lk, [&] { return !chunks_.empty() || closed_ || abandoned_; });
        if (abandoned_ || chunks_.empty()) throw IOException("failed to read snapshot object");
        auto& front = *chunks_.front();
        const auto step = std::min(n, front.size() - front_at_);
        std::memcpy(out, front.data() + front_at_, step);
        out += step;
        n -= step;
        front_at_ += step;
        if (front_at_ == front.size()) {
            chunks_.pop_front();
            front_at_ = 0;
            cv_.notify_all();
        }
    }
}

// Blocks while the feed is full, which holds a fast uploader to the pace of the reader. After
// Abandon or Close the chunk is dropped silently, so pushing never reports a verification failure;
// only the verifier's Wait does.
void MurreChunkFeed::Push(const MurreChunk& bytes) {
    if (bytes->empty()) return;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return chunks_.size() < limit_ || abandoned_; });
    if (abandoned_ || closed_) return;
    chunks_.push_back(bytes);
    cv_.notify_all();
}

void MurreChunkFeed::Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    cv_.notify_all();
}

// Releases both sides: the reader gets an error and a blocked Push returns. Queued chunks are
// dropped, giving up their buffers.
void MurreChunkFeed::Abandon() {
    std::lock_guard<std::mutex> lk(mu_);
    abandoned_ = true;
    chunks_.clear();
    cv_.notify_all();
}

// Parses the package on its own thread while the caller pushes the bytes, with at most 4 chunks in
// the feed. A non-empty key means the stream is treated as encrypted.
MurrePackageStreamVerifier::MurrePackageStreamVerifier(DatabaseInstance* db, std::uint64_t package_size,
                                                       const std::string& key)
    : feed_(package_size, 4) {
    thread_ = std::thread([this, db, key] {
        try {
            MurrePackageFileSource source(db, feed_, !key.empty(), key);
            try {
                package_ = MurreParsePlainPackage(source, nullptr);
            } catch (...) {
                // The source's threads stop once the feed is given up.
                try {
                    source.VerifyRest();
                } catch (...) {
                    // Must happen before `source` is destroyed: its destructor joins a producer
                    // that may be blocked reading the feed, and only closing or abandoning the
                    // feed wakes it.
                    feed_.Abandon();
                    throw;
                }
                feed_.Abandon();
                throw;
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
        // Reached on success and on failure, so a caller that is still pushing does not block on a
        // reader that has gone.
        feed_.Abandon();
    });
}

// Covers a caller that leaves without Wait. Closing the feed makes a read past the pushed bytes
// fail, so the thread ends and can be joined; its result is dropped.
MurrePackageStreamVerifier::~MurrePackageStreamVerifier() {
    if (!thread_.joinable()) return;
    feed_.Close();
    thread_.join();
}

// Call after the last push. Result and failure are read only after the join, so they need no lock,
// and a second call gives the same answer.
MurreSnapshotPackage MurrePackageStreamVerifier::Wait() {
    feed_.Close();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return package_;
}

// Gives the final size before anything is written. The sum follows the envelope: tag, version, id
// length, id, plaintext length, two length fields, nonce, ciphertext, GCM tag and outer checksum.
// Without a key the package is just the plaintext.
std::uint64_t MurrePackageFileWriter::PackageSize(const std::string& key, std::uint64_t plain_length) {
    if (key.empty()) return plain_length;
    return 4 + 2 + 4 + MurreSnapshotPackageDigestLabel(key).size() + 8 + 2 + 2 + kMurreSnapshotNonceBytes +
           plain_length + kMurreSnapshotTagBytes + 8;
}

// The plain_length passed in must include the 8-byte plain checksum that FinishPackage appends: 92
// bytes of content need 100. The head and the envelope do not count towards it.
MurrePackageFileWriter::MurrePackageFileWriter(DatabaseInstance& db, FileSystem& fs, const std::string& path,
                                               const std::string& key, std::uint64_t plain_length,
                                               MurrePackageWriterOptions options)
    : fs_(fs),
      path_(path),
      partial_(options.in_place ? path : path + ".partial"),
      plain_length_(plain_length),
      options_(std::move(options)) {
    // Built under a sibling name unless the caller owns the name: a package exists under its own
    // name only when complete.
    handle_ = fs.OpenFile(partial_, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
    if (options_.sync && !MurreIsRemoteObjectStorePath(partial_)) {
        behind_ = std::make_unique<qm::WriteBehind>(partial_);
    }
    // The record chains start from values the caller supplies. The head written below is not added
    // to them here, so a chain meant to cover it must already include it in its start.
    record_[0] = options_.record_chain_starts[0];
    record_[1] = options_.record_chain_starts[1];
    hashes_ = std::make_unique<qm::SerialWorker>(4);
    writes_ = std::make_unique<qm::SerialWorker>(4);
    if (!options_.head.empty()) {
        auto head = pool_.Take(options_.head.size());
        std::memcpy(head->data(), options_.head.data(), head->size());
        WriteRaw(std::move(head));
    }
    if (key.empty()) return;
    if (plain_length == 0) {
        throw InvalidInputException("encrypted DuckDB-native NuRaft snapshot package requires non-empty plaintext");
    }
    const auto key_id = MurreSnapshotPackageDigestLabel(key);
    // The cipher key is the same for every package under one caller key, and GCM must not see a
    // nonce twice under one key, so each package draws a random one.
    std::string nonce(kMurreSnapshotNonceBytes, '\0');
    InstallOpenSSLEncryptionUtil(db);
    db.GetEncryptionUtil()
        ->CreateEncryptionState(EncryptionTypes::GCM, 32)
        ->GenerateRandomData(reinterpret_cast<data_ptr_t>(nonce.data()), nonce.size());
    cipher_ = MurreSnapshotPackageCipher(db, true, nonce, key);
    std::string header = "ESDM";
    MurreAppendLittleEndian<std::uint16_t>(header, 1);
    MurreAppendSnapshotBinaryField(header, key_id);
    MurreAppendLittleEndian<std::uint64_t>(header, plain_length);
    MurreAppendLittleEndian<std::uint16_t>(header, kMurreSnapshotNonceBytes);
    MurreAppendLittleEndian<std::uint16_t>(header, kMurreSnapshotTagBytes);
    header += nonce;
    outer_hash_ = qm::fnv1a64(header, outer_hash_);
    if (options_.record_chains) {
        for (auto& chain : record_) chain = qm::fnv1a64(header, chain);
    }
    auto bytes = pool_.Take(header.size());
    std::memcpy(bytes->data(), header.data(), header.size());
    Emit(std::move(bytes));
}

MurrePackageFileWriter::~MurrePackageFileWriter() {
    if (finished_) return;
    try {
        // The workers go first because their queued jobs use the handle and the write-behind
        // helper. An unfinished sibling file is then removed; a file written in place is left to
        // the caller. Errors are swallowed, as a destructor must not throw.
        hashes_.reset();
        writes_.reset();
        handle_.reset();
        behind_.reset();
        if (!options_.in_place) fs_.TryRemoveFile(partial_);
    } catch (...) {
    }
}

// Every package byte passes here, so total_ and the tap see the package alone, without the
// caller's head and tail, which go directly to WriteRaw.
void MurrePackageFileWriter::Emit(MurreChunk bytes) {
    total_ += bytes->size();
    if (options_.tap) options_.tap->Bytes(bytes);
    WriteRaw(std::move(bytes));
}

void MurrePackageFileWriter::WriteRaw(MurreChunk bytes) {
    // One worker does the writes, so the file keeps submission order, and file_bytes_ is touched
    // by that worker alone. A write error therefore does not surface in this call.
    writes_->submit([this, bytes] {
        MurreWriteAll(fs_, *handle_, bytes->data(), bytes->size(), "snapshot object write made no progress");
        file_bytes_ += bytes->size();
        if (behind_) behind_->written(file_bytes_);
    });
}

// The plain chain stops before the plain trailer; the record chains take every package byte.
void MurrePackageFileWriter::HashPlain(const MurreChunk& plain, bool trailer) {
    if (!options_.record_chains) {
        if (!trailer) hashes_->submit([this, plain] { plain_hash_ = qm::fnv1a64(*plain, plain_hash_); });
        return;
    }
    hashes_->submit([this, plain, trailer] {
        // Three chains run in the four-lane function, the last lane being a dummy. For the trailer
        // the first lane is also thrown away, because the plain chain must keep the value the
        // trailer stores.
        std::uint64_t h[4] = {trailer ? 0 : plain_hash_, record_[0], record_[1], 0};
        MurreFnv1a64Quad(h, plain->data(), plain->data(), plain->size());
        if (!trailer) plain_hash_ = h[0];
        record_[0] = h[1];
        record_[1] = h[2];
    });
}

// Sealed and plain chunks have equal size, so one pass serves all chains. The plain chain takes
// plaintext, while the outer and record chains take the ciphertext that reaches the file.
void MurrePackageFileWriter::HashSealed(const MurreChunk& plain, const MurreChunk& sealed, bool trailer) {
    hashes_->submit([this, plain, sealed, trailer] {
        if (!options_.record_chains) {
            if (trailer) {
                outer_hash_ = qm::fnv1a64(*sealed, outer_hash_);
            } else {
                MurreFnv1a64Pair(plain_hash_, plain->data(), outer_hash_, sealed->data(), plain->size());
            }
            return;
        }
        std::uint64_t h[4] = {trailer ? 0 : plain_hash_, outer_hash_, record_[0], record_[1]};
        MurreFnv1a64Quad(h, trailer ? sealed->data() : plain->data(), sealed->data(), sealed->size());
        if (!trailer) plain_hash_ = h[0];
        outer_hash_ = h[1];
        record_[0] = h[2];
        record_[1] = h[3];
    });
}

// Refuses to go past the declared length before the bytes are hashed or written; a shortfall is
// found in FinishPackage. Calls must come in plaintext order, since the cipher and the chains both
// carry on from the previous chunk.
void MurrePackageFileWriter::Process(MurreChunk plain, bool trailer) {
    const auto size = plain->size();
    if (plain_written_ + size > plain_length_) {
        throw IOException("DuckDB-native NuRaft snapshot package encryption length mismatch");
    }
    plain_written_ += size;
    if (!cipher_) {
        HashPlain(plain, trailer);
        return Emit(std::move(plain));
    }
    auto sealed = pool_.Take(size);
    const auto processed = cipher_->Process(reinterpret_cast<const_data_ptr_t>(plain->data()), size,
                                            reinterpret_cast<data_ptr_t>(sealed->data()), size);
    if (processed != size) throw IOException("DuckDB-native NuRaft snapshot package encryption length mismatch");
    HashSealed(plain, sealed, trailer);
    Emit(std::move(sealed));
}

void MurrePackageFileWriter::Gathered() {
    if (gathered_ && !gathered_->empty()) Process(std::move(gathered_), false);
    gathered_.reset();
}

// Collects small writes into one chunk and never splits a write: with one byte missing to the
// chunk size, adding 10 bytes gives a single chunk 9 over it.
void MurrePackageFileWriter::Put(const char* bytes, std::size_t size) {
    if (!gathered_) {
        gathered_ = pool_.Take(0);
        gathered_->reserve(kMurreSnapshotStreamChunk);
    }
    gathered_->append(bytes, size);
    if (gathered_->size() >= kMurreSnapshotStreamChunk) Gathered();
}

// Flushes what Put collected first, so that the two calls can be mixed without reordering bytes.
// The chunk is used without a copy and the workers read it later, so the caller must not modify it
// afterwards.
void MurrePackageFileWriter::PutChunk(MurreChunk chunk) {
    Gathered();
    if (!chunk->empty()) Process(std::move(chunk), false);
}

std::uint64_t MurrePackageFileWriter::FinishPackage() {
    Gathered();
    // The trailer stores the plain chain, so all content must be hashed before the value is read.
    hashes_->wait();
    auto trailer = pool_.Take(0);
    MurreAppendLittleEndian<std::uint64_t>(*trailer, plain_hash_);
    // The checksum is plaintext too: it is encrypted like the content and counts towards
    // plain_length_, which is why the exact comparison comes only after it.
    Process(std::move(trailer), true);
    if (plain_written_ != plain_length_) {
        throw IOException("DuckDB-native NuRaft snapshot package encryption length mismatch");
    }
    if (cipher_) {
        std::string tag(kMurreSnapshotTagBytes, '\0');
        char none = 0;
        cipher_->Finalize(reinterpret_cast<data_ptr_t>(&none), 0, reinterpret_cast<data_ptr_t>(tag.data()), tag.size());
        // A second wait, because the encrypted trailer was queued for hashing just now and the
        // outer checksum has to cover it. The tag is added to the chain below; the checksum's own
        // 8 bytes enter only the record chains.
        hashes_->wait();
        auto end = pool_.Take(0);
        *end = tag;
        MurreAppendLittleEndian<std::uint64_t>(*end, qm::fnv1a64(tag, outer_hash_));
        if (options_.record_chains) {
            for (auto& chain : record_) chain = qm::fnv1a64(*end, chain);
        }
        Emit(std::move(end));
    }
    // From here total_ and the chains are final, though writes may still be queued. Since Close
    // comes later, its tail can carry values derived from them.
    hashes_->wait();
    return total_;
}

// Call after FinishPackage. The order matters: queued writes finish, then the sync, then the
// close, and only then the rename, so with sync on the final name appears after its contents were
// flushed.
void MurrePackageFileWriter::Close(const std::string& tail) {
    if (!tail.empty()) {
        auto bytes = pool_.Take(tail.size());
        std::memcpy(bytes->data(), tail.data(), tail.size());
        WriteRaw(std::move(bytes));
    }
    writes_->wait();
    if (options_.sync) fs_.FileSync(*handle_);
    handle_->Close();
    handle_.reset();
    behind_.reset();
    if (!options_.in_place) fs_.MoveFile(partial_, path_);
    // Set last, so that a failure in any earlier step still lets the destructor remove the partial
    // file.
    finished_ = true;
}

}  // namespace duckdb
