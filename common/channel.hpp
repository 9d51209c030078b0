#pragma once
// Bounded multi-producer, single-consumer channel. The channel closes when the last
// sender is dropped (the receiver then drains what is queued) or when the receiver is
// dropped (every send then fails).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) { attach(); }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            release();
            st_ = o.st_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Blocks while the queue is full. Returns the value back when the receiver is gone.
    std::optional<T> send(T value) const {
        if (!st_) return std::optional<T>(std::move(value));
        std::unique_lock lk(st_->mu);
        st_->not_full.wait(lk, [&] { return !st_->receiver_alive || st_->queue.size() < st_->capacity; });
        if (!st_->receiver_alive) return std::optional<T>(std::move(value));
        st_->queue.push_back(std::move(value));
        lk.unlock();
        st_->not_empty.notify_one();
        return std::nullopt;
    }

    // Waits at most `timeout` for room. Gives the value back with `timed_out` set when the
    // time passed, or unset when the receiver is gone.
    struct Refused {
        T value;
        bool timed_out;
    };
    template <class Rep, class Period>
    std::optional<Refused> send_for(T value, std::chrono::duration<Rep, Period> timeout) const {
        if (!st_) return Refused{std::move(value), false};
        std::unique_lock lk(st_->mu);
        if (!st_->not_full.wait_for(lk, timeout,
                                    [&] { return !st_->receiver_alive || st_->queue.size() < st_->capacity; }))
            return Refused{std::move(value), true};
        if (!st_->receiver_alive) return Refused{std::move(value), false};
        st_->queue.push_back(std::move(value));
        lk.unlock();
        st_->not_empty.notify_one();
        return std::nullopt;
    }

    // Does not block; gives the value back when the queue is full or the receiver is gone.
    std::optional<T> try_send(T value) const {
        if (!st_) return std::optional<T>(std::move(value));
        std::unique_lock lk(st_->mu);
        if (!st_->receiver_alive || st_->queue.size() >= st_->capacity) return std::optional<T>(std::move(value));
        st_->queue.push_back(std::move(value));
        lk.unlock();
        st_->not_empty.notify_one();
        return std::nullopt;
    }

    bool is_closed() const {
        if (!st_) return true;
        std::lock_guard lk(st_->mu);
        return !st_->receiver_alive;
    }
    explicit operator bool() const { return static_cast<bool>(st_); }
    void reset() { release(); }

   private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
    void attach() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        ++st_->senders;
    }
    void release() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->mu);
            --st_->senders;
        }
        st_->not_empty.notify_all();
        st_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks for the next value; empty once every sender is gone and the queue is drained.
    std::optional<T> recv() {
        std::unique_lock lk(st_->mu);
        st_->not_empty.wait(lk, [&] { return !st_->queue.empty() || st_->senders == 0; });
        return pop(lk);
    }

    // Waits at most `timeout`; empty on time-out or when closed (see closed()).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(st_->mu);
        st_->not_empty.wait_for(lk, timeout, [&] { return !st_->queue.empty() || st_->senders == 0; });
        return pop(lk);
    }

    std::optional<T> try_recv() {
        std::unique_lock lk(st_->mu);
        return pop(lk);
    }

    // True when no sender is left and nothing is queued.
    bool closed() const {
        std::lock_guard lk(st_->mu);
        return st_->senders == 0 && st_->queue.empty();
    }

    // Drops the receiving end: queued values are discarded and later sends fail.
    void close() {
        if (!st_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(st_->mu);
            st_->receiver_alive = false;
            dropped.swap(st_->queue);
        }
        st_->not_full.notify_all();
        st_.reset();
    }

   private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
        if (st_->queue.empty()) return std::nullopt;
        T v = std::move(st_->queue.front());
        st_->queue.pop_front();
        lk.unlock();
        st_->not_full.notify_one();
        return v;
    }
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace qm
