#pragma once
// Every access of the library to files that a caller names (index folders, local bundles,
// glob expansion) goes through a FileAccess. The engine binds one per call to its own file
// system, so that its access rules apply; without a binding, plain POSIX calls are used.
// The library's own disk cache is not reached through it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tantivy-client/src/io_error.hpp"

namespace tantivy_client {

class RandomAccessFile {
   public:
    virtual ~RandomAccessFile() = default;
    // Reads up to n bytes at `offset` without a shared position; 0 at the end of the file.
    virtual IoResult<std::size_t> read_at(void* buf, std::size_t n, std::uint64_t offset) const = 0;
    virtual IoResult<std::uint64_t> size() const = 0;
    virtual std::string describe() const = 0;
};

struct FileStatus {
    bool is_dir = false;
};

struct DirEntry {
    std::string name;
    bool is_dir = false;  // after following links
};

class FileAccess {
   public:
    virtual ~FileAccess() = default;
    // Whether the location may be used at all; a refusal carries the reason.
    virtual IoResult<void> check(const std::string& path) const = 0;
    virtual IoResult<std::unique_ptr<RandomAccessFile>> open_read(const std::string& path) const = 0;
    // Follows links; an absent entry is a NotFound error.
    virtual IoResult<FileStatus> status(const std::string& path) const = 0;
    // Entries other than "." and "..", hidden ones included.
    virtual IoResult<std::vector<DirEntry>> list_dir(const std::string& path) const = 0;
    // Absolute, with links, "." and ".." resolved; the path must exist.
    virtual IoResult<std::string> canonicalize(const std::string& path) const = 0;
};

using FileAccessPtr = std::shared_ptr<const FileAccess>;

FileAccessPtr posix_file_access();

// The calling thread's binding, else POSIX. Work that the library hands to its pool carries
// the binding of the thread that handed it over.
FileAccessPtr current_file_access();

// Forwards every call to the binding of the thread making it, for objects that outlive the call
// that made them (cached directories): each read then follows the rules of the reader.
FileAccessPtr calling_thread_file_access();

class ScopedFileAccess {
   public:
    explicit ScopedFileAccess(FileAccessPtr access);
    ~ScopedFileAccess();
    ScopedFileAccess(const ScopedFileAccess&) = delete;
    ScopedFileAccess& operator=(const ScopedFileAccess&) = delete;

   private:
    FileAccessPtr previous_;
};

// Positional reads of exactly n bytes, retried on interruption; a file that ends first is an
// UnexpectedEof error.
IoResult<void> read_exact_at(const RandomAccessFile& f, void* buf, std::size_t n, std::uint64_t offset);

}  // namespace tantivy_client
