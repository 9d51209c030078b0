#pragma once
// Random read access to the bytes of one bundle, whatever holds them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tantivy-client/src/file_access.hpp"
#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client {

using ByteRangeList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class ByteSource {
   public:
    virtual ~ByteSource() = default;
    virtual std::string debug() const = 0;
    // Bytes [start, end).
    virtual IoResult<Bytes> read_range(std::uint64_t start, std::uint64_t end) const = 0;
    // Fixed when the source is made; no I/O.
    virtual std::uint64_t len() const = 0;
    // Ranges the caller expects to read soon; ignored unless a source can load ahead.
    virtual void prefetch(ByteRangeList ranges) const { (void)ranges; }
};

using ByteSourcePtr = std::shared_ptr<const ByteSource>;

// A local bundle file, read by position so that concurrent reads need no lock.
class LocalFileSource final : public ByteSource {
   public:
    LocalFileSource(std::unique_ptr<RandomAccessFile> file, std::uint64_t len) : file_(std::move(file)), len_(len) {}
    std::string debug() const override;
    IoResult<Bytes> read_range(std::uint64_t start, std::uint64_t end) const override;
    std::uint64_t len() const override { return len_; }

   private:
    std::unique_ptr<RandomAccessFile> file_;
    std::uint64_t len_;
};

}  // namespace tantivy_client
