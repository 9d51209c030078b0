#pragma once
// An allocator that maps large blocks straight from the system and unmaps them when they are
// freed, so that a large container's memory leaves the process with it whichever thread grew
// it: the C library keeps memory freed into its per-thread arenas resident, up to tens of
// megabytes an arena. Small blocks come from the heap as usual. Containers grow as with the
// standard allocator.
#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qm {

template <class T>
struct MappedAllocator {
    using value_type = T;
    // Blocks of at least this many bytes are mapped. Under the address sanitizer every block
    // comes from the heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr std::size_t kMapBytes = std::numeric_limits<std::size_t>::max();
#else
    static constexpr std::size_t kMapBytes = std::size_t{1} << 20;
#endif

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapBytes) return std::allocator<T>{}.allocate(n);
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMapBytes)
            std::allocator<T>{}.deallocate(p, n);
        else
            ::munmap(p, bytes);
    }

    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;
using MappedString = std::basic_string<char, std::char_traits<char>, MappedAllocator<char>>;

}  // namespace qm
