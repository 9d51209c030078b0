#pragma once
// The files the library reads by name stay open only while there is room: a bounded number is
// kept open at once across the process, the least recently read closed first and reopened on
// its next read. An index of thousands of segments then reads under the usual open-file limit.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "tantivy-client/src/file_access.hpp"

namespace tantivy_client {

class OpenFileCache {
   public:
    using Opener = std::function<IoResult<std::unique_ptr<RandomAccessFile>>()>;

    // One file's place in the cache; the file itself may be closed at any time between reads.
    class Slot {
       public:
        Slot(OpenFileCache& cache, Opener open) : cache_(cache), open_(std::move(open)) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The file, open until the caller lets go of it.
        IoResult<std::shared_ptr<const RandomAccessFile>> file();
        // Hands an already open file to the cache.
        void adopt(std::unique_ptr<RandomAccessFile> file);

       private:
        friend class OpenFileCache;
        OpenFileCache& cache_;
        Opener open_;
        std::shared_ptr<const RandomAccessFile> file_;  // guarded by the cache's mutex
        std::list<Slot*>::iterator at_;                 // in the cache's order while open
    };

    explicit OpenFileCache(std::size_t capacity) : capacity_(capacity) {}
    // The process's cache: a quarter of the open-file limit, 16 to 1,024 files.
    static OpenFileCache& global();
    std::size_t capacity() const { return capacity_; }
    std::size_t open_count() const;

   private:
    using Closing = std::vector<std::shared_ptr<const RandomAccessFile>>;
    // Under mu_: the slot as the most recent, and the least recent ones past the capacity moved
    // to `closing`, to be closed after the lock.
    void keep(Slot& slot, std::shared_ptr<const RandomAccessFile> file, Closing& closing);
    void touch(Slot& slot);
    void forget(Slot& slot);

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Slot*> recent_;  // most recently read first
};

}  // namespace tantivy_client
