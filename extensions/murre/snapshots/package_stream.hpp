#pragma once
// The streamed insides of the package codecs: byte sources (memory, a file, a decrypting file
// range), the plain-layout parser that hands entries to a sink, and the writer that builds both
// layouts in one pass. Used by the package drivers; not a public interface.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fnv1a.hpp"
#include "duckdb/common/encryption_state.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/snapshots/package_format.hpp"

namespace duckdb {

constexpr std::size_t kMurreSnapshotStreamChunk = 1048576;
constexpr std::uint32_t kMurreSnapshotMaxNameBytes = 4096;
constexpr std::uint32_t kMurreSnapshotMaxIdentityBytes = 65536;
constexpr std::size_t kMurreSnapshotNonceBytes = 12;
constexpr std::size_t kMurreSnapshotTagBytes = 16;

// Two FNV-1a chains run on a thread of their own, over copies of the chunks, in order: the
// byte-serial hash is the costly part of a package's pass, and it overlaps the cipher and the
// disk this way.
class MurreFnvWorker {
   public:
    MurreFnvWorker(std::uint64_t a, std::uint64_t b);
    ~MurreFnvWorker();
    MurreFnvWorker(const MurreFnvWorker&) = delete;
    MurreFnvWorker& operator=(const MurreFnvWorker&) = delete;
    // Chain a continues over x, chain b over y.
    void Add(const char* x, std::size_t nx, const char* y, std::size_t ny);
    // Both chains once every added chunk is hashed.
    std::pair<std::uint64_t, std::uint64_t> Drain();

   private:
    void Run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::string>> queue_;
    // Hashed chunks come back here to be filled again: a fresh buffer of a chunk's size is a
    // mapping of its own, page-faulted in for every chunk.
    std::vector<std::pair<std::string, std::string>> spare_;
    std::size_t busy_ = 0;
    bool stop_ = false;
    std::uint64_t a_;
    std::uint64_t b_;
    std::thread thread_;
};

class MurrePackageByteSource {
   public:
    virtual ~MurrePackageByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Exactly `n` bytes or an exception.
    virtual void ReadExact(char* out, std::size_t n) = 0;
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

// A range of a file, read through a 1 MiB buffer.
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

// The plaintext of an encrypted package whose ciphertext lies in a file range.
class MurreDecryptingByteSource : public MurrePackageByteSource {
   public:
    MurreDecryptingByteSource(std::unique_ptr<MurrePackageByteSource> ciphertext, shared_ptr<EncryptionState> state);
    std::uint64_t Size() const override { return ciphertext_->Size(); }
    void ReadExact(char* out, std::size_t n) override;

   private:
    std::unique_ptr<MurrePackageByteSource> ciphertext_;
    shared_ptr<EncryptionState> state_;
    std::string buffer_;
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
// `trailer_verified`: the plain checksum was already found right (by the encrypted check's
// pass), so the parse need not hash again.
MurreSnapshotPackage MurreParsePlainPackage(MurrePackageByteSource& source, MurrePackageSink* sink,
                                            bool trailer_verified = false);

// The fixed header of an encrypted package.
struct MurreEncryptedPackageHeader {
    std::uint64_t plaintext_length = 0;
    std::string nonce;
    std::uint64_t ciphertext_offset = 0;
    // Set by a check that decrypted: the plaintext's own trailer matched its bytes.
    bool plain_trailer_matches = false;
};
// Checks header, key id, sizes and the outer trailer of an encrypted package held in `source`
// (which must start at byte 0), and with `verify_tag` also decrypts once to check the tag.
MurreEncryptedPackageHeader MurreCheckEncryptedPackage(DatabaseInstance* db, MurrePackageByteSource& source,
                                                       const std::string& key, bool verify_tag);
shared_ptr<EncryptionState> MurreSnapshotPackageCipher(DatabaseInstance& db, bool encrypt, const std::string& nonce,
                                                       const std::string& key);

// Writes a package of a known plain length to a file: the plain layout, or with a key the
// encrypted one, with both trailers, in one pass.
class MurrePackageFileWriter {
   public:
    MurrePackageFileWriter(DatabaseInstance& db, FileSystem& fs, const std::string& path, const std::string& key,
                           std::uint64_t plain_length);
    ~MurrePackageFileWriter();
    void Put(const char* bytes, std::size_t size);
    void Put(const std::string& bytes) { Put(bytes.data(), bytes.size()); }
    // Appends the plain trailer (and the tag and outer trailer); returns the package size.
    std::uint64_t Finish();

   private:
    void Emit(const char* bytes, std::size_t size);
    void Flush();

    FileSystem& fs_;
    std::string path_;
    std::string partial_;
    unique_ptr<FileHandle> handle_;
    shared_ptr<EncryptionState> cipher_;
    std::unique_ptr<MurreFnvWorker> hashes_;
    bool trailing_ = false;
    std::uint64_t plain_hash_ = qm::kFnv1a64OffsetBasis;
    std::uint64_t outer_hash_ = qm::kFnv1a64OffsetBasis;
    std::string out_;
    std::string scratch_;
    std::uint64_t plain_length_;
    std::uint64_t plain_written_ = 0;
    std::uint64_t total_ = 0;
    bool finished_ = false;
};

}  // namespace duckdb
