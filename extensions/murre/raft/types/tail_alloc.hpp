#pragma once
// An allocator for std::allocate_shared that adds `extra` bytes after the control block and
// reports where they start, so an object and its variable-size payload share one allocation.
#include <cstddef>
#include <new>

namespace nuraft::detail {

template <typename T>
struct tail_alloc {
    using value_type = T;

    std::size_t extra;
    std::byte** tail;

    tail_alloc(std::size_t e, std::byte** t) : extra(e), tail(t) {}
    template <typename U>
    tail_alloc(const tail_alloc<U>& o) : extra(o.extra), tail(o.tail) {}

    T* allocate(std::size_t n) {
        // The control block is a multiple of its alignment (at least 8), so the tail is
        // suitably aligned for the buffer object placed there.
        auto* p = static_cast<std::byte*>(::operator new(n * sizeof(T) + extra));
        *tail = p + n * sizeof(T);
        return reinterpret_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <typename U>
    bool operator==(const tail_alloc<U>& o) const {
        return extra == o.extra && tail == o.tail;
    }
};

}  // namespace nuraft::detail
