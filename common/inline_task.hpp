#pragma once
// A move-only void() callable that keeps a small target (up to `Capacity` bytes, no stricter
// alignment than a pointer, moved without throwing) inside itself instead of on the heap;
// larger targets are allocated. For queues that hold many short-lived callbacks.
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qm {

template <std::size_t Capacity = 48>
class InlineTask {
   public:
    InlineTask() noexcept = default;
    InlineTask(std::nullptr_t) noexcept {}
    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, InlineTask> && std::is_invocable_r_v<void, D&>>>
    InlineTask(F&& f) {
        if constexpr (kInline<D>) {
            ::new (static_cast<void*>(bytes_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            ::new (static_cast<void*>(bytes_)) D*(new D(std::forward<F>(f)));
            ops_ = &kHeapOps<D>;
        }
    }
    InlineTask(InlineTask&& o) noexcept { take(o); }
    InlineTask& operator=(InlineTask&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    InlineTask& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    InlineTask(const InlineTask&) = delete;
    InlineTask& operator=(const InlineTask&) = delete;
    ~InlineTask() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(bytes_); }

   private:
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void*) noexcept;
    };
    template <class D>
    static constexpr bool kInline =
        sizeof(D) <= Capacity && alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;
    template <class D>
    static D* target(void* p) {
        return std::launder(static_cast<D*>(p));
    }
    template <class D>
    static constexpr Ops kInlineOps{
        [](void* p) { (*target<D>(p))(); },
        [](void* to, void* from) noexcept {
            D* f = target<D>(from);
            ::new (to) D(std::move(*f));
            f->~D();
        },
        [](void* p) noexcept { target<D>(p)->~D(); }};
    template <class D>
    static constexpr Ops kHeapOps{[](void* p) { (**target<D*>(p))(); },
                                  [](void* to, void* from) noexcept { ::new (to) D*(*target<D*>(from)); },
                                  [](void* p) noexcept { delete *target<D*>(p); }};

    void take(InlineTask& o) noexcept {
        if (!o.ops_) return;
        o.ops_->move(bytes_, o.bytes_);
        ops_ = std::exchange(o.ops_, nullptr);
    }
    void reset() noexcept {
        if (ops_) std::exchange(ops_, nullptr)->destroy(bytes_);
    }

    alignas(void*) unsigned char bytes_[Capacity];
    const Ops* ops_ = nullptr;
};

}  // namespace qm
