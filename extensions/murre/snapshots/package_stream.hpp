#pragma once
// The streamed insides of the package codecs: byte sources (memory, a file range, a package file
// read once with its checks), the plain-layout parser that hands entries to a sink, and the
// writer that builds both layouts in one pass. Used by the package drivers; not a public
// interface.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fnv1a.hpp"
#include "common/serial_worker.hpp"
#include "common/write_behind.hpp"
#include "duckdb/common/encryption_state.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/package_format.hpp"

namespace duckdb {

constexpr std::size_t kMurreSnapshotStreamChunk = 1048576;
constexpr std::uint32_t kMurreSnapshotMaxNameBytes = 4096;
constexpr std::uint32_t kMurreSnapshotMaxIdentityBytes = 65536;
constexpr std::size_t kMurreSnapshotNonceBytes = 12;
constexpr std::size_t kMurreSnapshotTagBytes = 16;

// 1 MiB buffers handed between the threads of a package pass and recycled when the last holder
// lets go: a fresh buffer of a chunk's size is a mapping of its own, page-faulted in every time.
using MurreChunk = std::shared_ptr<std::string>;
class MurreChunkPool {
   public:
    MurreChunk Take(std::size_t size);

   private:
    struct Shelf {
        std::mutex mu;
        std::vector<std::unique_ptr<std::string>> free;
    };
    std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

// Two FNV-1a chains over equal spans, in one loop: the multiplies of one overlap the other's.
void MurreFnv1a64Pair(std::uint64_t& a, const char* x, std::uint64_t& b, const char* y, std::size_t n);

// FNV-1a is one multiply per byte in a serial chain, so a chain runs at the multiply's latency;
// chains over equal spans advanced in one loop fill the multiplier's idle slots, and four cost
// about as much as one: `h[0]` goes over `x`, `h[1]` to `h[3]` over `y` (which may be `x`).
void MurreFnv1a64Quad(std::uint64_t h[4], const char* x, const char* y, std::size_t n);

class MurrePackageByteSource {
   public:
    virtual ~MurrePackageByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Exactly `n` bytes or an exception.
    virtual void ReadExact(char* out, std::size_t n) = 0;
    // A source that hashes what it serves: `PlainHash` is the FNV-1a of all bytes but the last 8,
    // asked for once every byte was read; it first checks any layout around them.
    virtual bool HashesPlain() const { return false; }
    virtual std::uint64_t PlainHash() { return 0; }
    // After a refusal partway: checks what the layout around the bytes still has to check, so
    // that its errors come first.
    virtual void VerifyRest() {}
};

class MurreMemoryByteSource : public MurrePackageByteSource {
   public:
    explicit MurreMemoryByteSource(const std::string& bytes) : bytes_(bytes) {}
    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadExact(char* out, std::size_t n) override;

   private:
    const std::string& bytes_;
    std::size_t position_ = 0;
};

// A range of a file.
class MurreFileByteSource : public MurrePackageByteSource {
   public:
    MurreFileByteSource(FileSystem& fs, const std::string& path, std::uint64_t offset = 0,
                        std::uint64_t length = UINT64_MAX);
    std::uint64_t Size() const override { return length_; }
    void ReadExact(char* out, std::size_t n) override;
    std::uint64_t FileSize() const { return file_size_; }

   private:
    FileSystem& fs_;
    unique_ptr<FileHandle> handle_;
    std::uint64_t file_size_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
};

// Receives the entries of a plain package as they are parsed.
class MurrePackageSink {
   public:
    virtual ~MurrePackageSink() = default;
    virtual void BeginFile(const std::string& /*name*/, std::uint64_t /*size*/) {}
    virtual void Data(const char* /*bytes*/, std::size_t /*size*/) {}
    virtual void EndFile() {}
    // The trailer matched.
    virtual void Finish() {}
};

// Validates the whole plain layout in the decoder's order.
MurreSnapshotPackage MurreParsePlainPackage(MurrePackageByteSource& source, MurrePackageSink* sink);

// The fixed header of an encrypted package.
struct MurreEncryptedPackageHeader {
    std::uint64_t plaintext_length = 0;
    std::string nonce;
    std::uint64_t ciphertext_offset = 0;
    // FNV-1a of the header bytes: where the outer checksum goes on.
    std::uint64_t outer_hash = 0;
};
// Reads and checks the header of an encrypted package from `source` (at byte 0): key id,
// lengths and the total size, in the decryptor's order.
MurreEncryptedPackageHeader MurreReadEncryptedPackageHeader(DatabaseInstance* db, MurrePackageByteSource& source,
                                                            const std::string& key);
// The header check, then the outer trailer over the ciphertext.
MurreEncryptedPackageHeader MurreCheckEncryptedPackage(DatabaseInstance* db, MurrePackageByteSource& source,
                                                       const std::string& key);
shared_ptr<EncryptionState> MurreSnapshotPackageCipher(DatabaseInstance& db, bool encrypt, const std::string& nonce,
                                                       const std::string& key);

// The plain layout of a package file, plain or encrypted, read once: a producer thread reads
// (and decrypts) 1 MiB chunks ahead of the parser while a worker runs the FNV-1a chains (the
// outer one over the ciphertext, the plain one over the plaintext before its trailer). Decrypted
// bytes are served before the tag is checked; `PlainHash` checks the outer trailer and the tag
// before it answers, and a refusal partway goes through `VerifyRest`, so a damaged encrypted
// layout is always what is reported.
class MurrePackageFileSource : public MurrePackageByteSource {
   public:
    MurrePackageFileSource(DatabaseInstance* db, FileSystem& fs, const std::string& path, const std::string& key);
    // The same over the package's bytes read in order from `raw` (which outlives this), encrypted
    // or plain as the caller knows it to be.
    MurrePackageFileSource(DatabaseInstance* db, MurrePackageByteSource& raw, bool encrypted, const std::string& key);
    ~MurrePackageFileSource() override;
    MurrePackageFileSource(const MurrePackageFileSource&) = delete;
    MurrePackageFileSource& operator=(const MurrePackageFileSource&) = delete;

    std::uint64_t Size() const override { return plain_length_; }
    void ReadExact(char* out, std::size_t n) override;
    bool HashesPlain() const override { return true; }
    std::uint64_t PlainHash() override;
    void VerifyRest() override;

   private:
    void Start(DatabaseInstance* db, bool encrypted, const std::string& key);
    void Produce();
    void Hash(const MurreChunk& cipher, const MurreChunk& plain, std::uint64_t at);
    // The tag and the outer trailer against what was hashed; once.
    void CheckEncryptedEnd();

    std::unique_ptr<MurrePackageByteSource> owned_raw_;
    MurrePackageByteSource* raw_ = nullptr;
    // Chunks read ahead of the parser and queued for the hashes; a feed's bytes are in memory
    // already, so fewer do.
    std::size_t depth_ = 4;
    shared_ptr<EncryptionState> cipher_;
    std::uint64_t plain_length_ = 0;
    std::uint64_t consumed_ = 0;
    bool ended_ = false;
    // The worker's chains: outer (encrypted layout) and plain.
    std::uint64_t outer_hash_ = 0;
    std::uint64_t plain_hash_ = qm::kFnv1a64OffsetBasis;
    std::string tail_;  // tag and outer trailer, read by the producer after the ciphertext
    MurreChunkPool pool_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MurreChunk> ready_;
    std::exception_ptr failure_;
    bool produced_ = false;
    bool stop_ = false;
    MurreChunk current_;
    std::size_t current_at_ = 0;
    std::unique_ptr<qm::SerialWorker> hashes_;
    std::thread producer_;
};

// The bytes of a package as a writer hands them over, read in order by one consumer; the writer
// waits while `limit` chunks are unread. Once the consumer gives up, handed chunks are dropped.
class MurreChunkFeed : public MurrePackageByteSource {
   public:
    MurreChunkFeed(std::uint64_t size, std::size_t limit) : size_(size), limit_(limit) {}
    std::uint64_t Size() const override { return size_; }
    void ReadExact(char* out, std::size_t n) override;
    void Push(const MurreChunk& bytes);
    // No more bytes will come.
    void Close();
    // The consumer reads no more.
    void Abandon();

   private:
    std::uint64_t size_;
    std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MurreChunk> chunks_;
    std::size_t front_at_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
};

// Parses a package file through `MurrePackageFileSource`; errors keep the decoder's order.
MurreSnapshotPackage MurreParsePackageFile(DatabaseInstance* db, FileSystem& fs, const std::string& path,
                                           const std::string& key, MurrePackageSink* sink);

// Sees every byte of a package, in order, as a writer hands it to the file; must not change the
// chunks.
class MurrePackageTap {
   public:
    virtual ~MurrePackageTap() = default;
    virtual void Bytes(const MurreChunk& bytes) = 0;
};

// Decodes a package from the bytes a writer hands over, on threads of its own, with every check of
// a read of the package: key id, sizes, outer trailer and tag, then the plain layout and its
// trailer. `Wait` once every byte was handed over.
class MurrePackageStreamVerifier : public MurrePackageTap {
   public:
    // Encrypted exactly when `key` is not empty, as the writer builds it.
    MurrePackageStreamVerifier(DatabaseInstance* db, std::uint64_t package_size, const std::string& key);
    ~MurrePackageStreamVerifier() override;
    MurrePackageStreamVerifier(const MurrePackageStreamVerifier&) = delete;
    MurrePackageStreamVerifier& operator=(const MurrePackageStreamVerifier&) = delete;
    void Bytes(const MurreChunk& bytes) override { feed_.Push(bytes); }
    // The decoded package, or the decoder's error.
    MurreSnapshotPackage Wait();

   private:
    MurreChunkFeed feed_;
    MurreSnapshotPackage package_;
    std::exception_ptr failure_;
    std::thread thread_;
};

struct MurrePackageWriterOptions {
    // Written to the file ahead of the package and not part of it (a record's frame).
    std::string head;
    // The package is written straight to the path the caller names and owns; otherwise it takes
    // its name whole from a sibling.
    bool in_place = false;
    // Synced before it is closed, its writeback started as it is written.
    bool sync = false;
    // Two FNV-1a chains from these starts over every package byte, in the loop of the package's
    // own chains (a record around it).
    bool record_chains = false;
    std::uint64_t record_chain_starts[2] = {0, 0};
    // Given every package byte as it is written.
    MurrePackageTap* tap = nullptr;
};

// Writes a package of a known plain length to a file: the plain layout, or with a key the
// encrypted one, with both trailers, in one pass; the hashes and the writes run on workers of
// their own. By default the file takes its name whole but is not synced: a package is a copy in
// transit, checked end to end by every reader, and built again after a crash.
class MurrePackageFileWriter {
   public:
    MurrePackageFileWriter(DatabaseInstance& db, FileSystem& fs, const std::string& path, const std::string& key,
                           std::uint64_t plain_length, MurrePackageWriterOptions options = {});
    ~MurrePackageFileWriter();
    // The size of the package of this plain length, with this key.
    static std::uint64_t PackageSize(const std::string& key, std::uint64_t plain_length);
    // Small pieces (headers) are gathered; a chunk goes through as it is and must not change
    // afterwards.
    void Put(const char* bytes, std::size_t size);
    void Put(const std::string& bytes) { Put(bytes.data(), bytes.size()); }
    void PutChunk(MurreChunk chunk);
    MurreChunk TakeChunk(std::size_t size) { return pool_.Take(size); }
    // Appends the plain trailer (and the tag and outer trailer) and closes the file; returns the
    // package size.
    std::uint64_t Finish() {
        const auto size = FinishPackage();
        Close("");
        return size;
    }
    // The same in two steps: the package's last bytes, then `tail` after them and the file closed
    // (synced and named as the options say).
    std::uint64_t FinishPackage();
    void Close(const std::string& tail);
    // After `FinishPackage`: the record chains.
    std::uint64_t RecordChain(int k) const { return record_[k]; }

   private:
    void Gathered();
    void Process(MurreChunk plain, bool trailer);
    void Emit(MurreChunk bytes);
    void WriteRaw(MurreChunk bytes);
    void HashPlain(const MurreChunk& plain, bool trailer);
    void HashSealed(const MurreChunk& plain, const MurreChunk& sealed, bool trailer);

    FileSystem& fs_;
    std::string path_;
    std::string partial_;
    unique_ptr<FileHandle> handle_;
    shared_ptr<EncryptionState> cipher_;
    // Worker state: the chains, and the file position of the writes.
    std::uint64_t plain_hash_ = qm::kFnv1a64OffsetBasis;
    std::uint64_t outer_hash_ = qm::kFnv1a64OffsetBasis;
    MurreChunkPool pool_;
    MurreChunk gathered_;
    std::uint64_t plain_length_;
    std::uint64_t plain_written_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t file_bytes_ = 0;  // write worker's
    bool finished_ = false;
    MurrePackageWriterOptions options_;
    std::uint64_t record_[2] = {0, 0};
    std::unique_ptr<qm::WriteBehind> behind_;
    std::unique_ptr<qm::SerialWorker> hashes_;
    std::unique_ptr<qm::SerialWorker> writes_;
};

}  // namespace duckdb
