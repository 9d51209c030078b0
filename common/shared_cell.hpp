#pragma once
// A shared pointer that threads load, store and exchange whole. A short mutex keeps it simple
// and visible to the thread sanitizer, which the standard library's lock-bit form is not.
#include <memory>
#include <mutex>
#include <utility>

namespace qm {

template <typename T>
class SharedCell {
   public:
    SharedCell() = default;
    explicit SharedCell(std::shared_ptr<T> value) : value_(std::move(value)) {}
    SharedCell(const SharedCell&) = delete;
    SharedCell& operator=(const SharedCell&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<T> value) {
        std::shared_ptr<T> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(value_, std::move(value));
        }
        // The old value is released outside the lock.
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(value));
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace qm
