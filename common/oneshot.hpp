#pragma once
// One-shot reply: one value travels once from a sender to a receiver. The receiver
// learns when the sender was dropped without sending; the sender learns when the
// receiver is gone.
//
// Completion: one value set once and seen by any number of waiters ("started", "finished",
// "the first reply"), where a promise with a shared future would do.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
   public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!st_) return false;
        bool delivered;
        {
            std::lock_guard lk(st_->mu);
            delivered = !st_->receiver_gone;
            if (delivered) st_->value.emplace(std::move(value));
            st_->sender_gone = true;
        }
        st_->cv.notify_all();
        st_.reset();
        return delivered;
    }

   private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    void drop() {
        if (!st_) return;
        {
            std::lock_guard lk(st_->mu);
            st_->sender_gone = true;
        }
        st_->cv.notify_all();
        st_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
   public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!st_) return;
        std::lock_guard lk(st_->mu);
        st_->receiver_gone = true;
    }

    // The value, or empty when the sender was dropped without sending.
    std::optional<T> recv() {
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->sender_gone; });
        return std::move(st_->value);
    }

    // Empty on time-out as well; `timed_out` tells the two apart.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
        std::unique_lock lk(st_->mu);
        bool done = st_->cv.wait_for(lk, timeout, [&] { return st_->sender_gone; });
        if (timed_out) *timed_out = !done;
        if (!done) return std::nullopt;
        return std::move(st_->value);
    }

   private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// Copies share one state. The value stays readable after it is set; the first `complete` wins.
// Nothing marks a completion as abandoned: wait with a time limit where the completing side
// may never run.
template <class T = void>
class Completion {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

   public:
    Completion() : st_(std::make_shared<State>()) {}

    // False when it was already complete (the value is dropped).
    template <class... A>
    requires(std::is_void_v<T> ? sizeof...(A) == 0
                               : std::is_constructible_v<Value, A...>) bool complete(A&&... args) const {
        {
            std::lock_guard lk(st_->mu);
            if (st_->value) return false;
            st_->value.emplace(std::forward<A>(args)...);
        }
        st_->cv.notify_all();
        return true;
    }

    bool is_complete() const {
        std::lock_guard lk(st_->mu);
        return st_->value.has_value();
    }

    // Blocks until complete; the value lives as long as any copy of this completion.
    decltype(auto) wait() const {
        std::unique_lock lk(st_->mu);
        st_->cv.wait(lk, [&] { return st_->value.has_value(); });
        if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*st_->value);
    }

    // True when complete within the time.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(st_->mu);
        return st_->cv.wait_for(lk, timeout, [&] { return st_->value.has_value(); });
    }
    template <class Clock, class Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
        std::unique_lock lk(st_->mu);
        return st_->cv.wait_until(lk, deadline, [&] { return st_->value.has_value(); });
    }

    // The value when complete, else null.
    const Value* try_get() const {
        std::lock_guard lk(st_->mu);
        return st_->value ? &*st_->value : nullptr;
    }

   private:
    struct State {
        mutable std::mutex mu;
        std::condition_variable cv;
        std::optional<Value> value;
    };
    std::shared_ptr<State> st_;
};

}  // namespace qm
