#include "tantivy-client/src/open_file_cache.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace tantivy_client {

OpenFileCache& OpenFileCache::global() {
    // Never destroyed: slots of objects that outlive it at exit still reach it.
    static auto* cache = new OpenFileCache([] {
        rlimit lim{};
        std::uint64_t files = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) files = lim.rlim_cur;
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(files / 4, 16, 1024));
    }());
    return *cache;
}

std::size_t OpenFileCache::open_count() const {
    std::lock_guard lk(mu_);
    return recent_.size();
}

void OpenFileCache::touch(Slot& slot) {
    recent_.splice(recent_.begin(), recent_, slot.at_);
}

void OpenFileCache::keep(Slot& slot, std::shared_ptr<const RandomAccessFile> file, Closing& closing) {
    slot.file_ = std::move(file);
    recent_.push_front(&slot);
    slot.at_ = recent_.begin();
    while (recent_.size() > capacity_) {
        closing.push_back(std::move(recent_.back()->file_));
        recent_.pop_back();
    }
}

void OpenFileCache::forget(Slot& slot) {
    std::shared_ptr<const RandomAccessFile> closing;  // closed once the lock is let go
    std::lock_guard lk(mu_);
    if (!slot.file_) return;
    recent_.erase(slot.at_);
    closing = std::move(slot.file_);
}

OpenFileCache::Slot::~Slot() {
    cache_.forget(*this);
}

void OpenFileCache::Slot::adopt(std::unique_ptr<RandomAccessFile> file) {
    Closing closing;  // closed once the lock is let go
    std::lock_guard lk(cache_.mu_);
    if (file_) {
        closing.push_back(std::move(file_));
        cache_.recent_.erase(at_);
    }
    cache_.keep(*this, std::move(file), closing);
}

IoResult<std::shared_ptr<const RandomAccessFile>> OpenFileCache::Slot::file() {
    {
        std::lock_guard lk(cache_.mu_);
        if (file_) {
            cache_.touch(*this);
            return file_;
        }
    }
    // Opened without the lock: opening may wait on the disk or the engine's file system.
    auto opened = open_();
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<const RandomAccessFile> shared(std::move(*opened));
    Closing closing;
    std::lock_guard lk(cache_.mu_);
    if (file_) {
        // Another read opened it meanwhile.
        cache_.touch(*this);
        closing.push_back(std::move(shared));
        return file_;
    }
    cache_.keep(*this, shared, closing);
    return shared;
}

}  // namespace tantivy_client
