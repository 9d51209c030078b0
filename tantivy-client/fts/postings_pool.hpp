#pragma once
// Postings of a segment in the making: every term's words live in slices of one pool of 1 MiB
// pages. A term starts with a small slice and chains slices that double up to a cap, so rare
// terms cost a few words and common ones no copies; the last word of a full slice holds where
// the next one starts. A word's index stays valid: the first page starts small and grows by
// copying in place of its words, so a writer's many pools (one a field and shard) cost little
// until they fill.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tantivy_client::fts {

class PostingsPool {
   public:
    static constexpr std::uint32_t kPageWords = 1u << 18;  // 1 MiB of words
    static constexpr std::uint32_t kFirstSlice = 2;
    static constexpr std::uint32_t kMaxSlice = 1024;
    static constexpr std::uint32_t kFirstPageWords = 1u << 12;

    // One term's chain: where the next word goes and where its slice ends.
    struct Chain {
        std::uint32_t head = 0;
        std::uint32_t write = 0;
        std::uint32_t end = 0;  // index of the current slice's link word
        std::uint32_t slice = 0;
        std::uint32_t words = 0;
    };

    void start(Chain& c) {
        c.head = c.write = allocate(kFirstSlice);
        c.slice = kFirstSlice;
        c.end = c.head + kFirstSlice - 1;
        c.words = 0;
    }

    // Appends a word; gives its index.
    std::uint32_t push(Chain& c, std::uint32_t v) {
        if (c.write == c.end) {
            auto next_size = c.slice < kMaxSlice ? c.slice * 2 : kMaxSlice;
            auto next = allocate(next_size);
            at(c.end) = next;
            c.write = next;
            c.slice = next_size;
            c.end = next + next_size - 1;
        }
        at(c.write) = v;
        ++c.words;
        return c.write++;
    }

    // Asks for the word the chain writes next.
    void prefetch(const Chain& c) const { __builtin_prefetch(&pages_[c.write >> 18][c.write & (kPageWords - 1)], 1); }

    std::uint32_t& at(std::uint32_t i) { return pages_[i >> 18][i & (kPageWords - 1)]; }
    std::uint32_t at(std::uint32_t i) const { return pages_[i >> 18][i & (kPageWords - 1)]; }

    // Calls `f` with each of the chain's words in order.
    template <class F>
    void for_each(const Chain& c, F&& f) const {
        std::uint32_t i = c.head, end = c.head + kFirstSlice - 1, slice = kFirstSlice;
        for (std::uint32_t n = 0; n < c.words; ++n) {
            if (i == end) {
                i = at(end);
                slice = slice < kMaxSlice ? slice * 2 : kMaxSlice;
                end = i + slice - 1;
            }
            f(at(i++));
        }
    }

    std::size_t bytes() const {
        return pages_.empty() ? 0 : ((pages_.size() - 1) * kPageWords + page_words_) * sizeof(std::uint32_t);
    }

   private:
    // Whole pages are mapped from the system rather than taken from the allocator: they are
    // filled by whichever worker thread records a shard, and freed pages kept in that thread's
    // arena would stay resident after the segment is finished.
    struct PageFree {
        bool mapped = false;
        void operator()(std::uint32_t* p) const {
            if (mapped)
                ::munmap(p, kPageWords * sizeof(std::uint32_t));
            else
                delete[] p;
        }
    };
    using Page = std::unique_ptr<std::uint32_t[], PageFree>;
    static Page small_page(std::uint32_t words) { return Page(new std::uint32_t[words], PageFree{false}); }
    static Page map_page() {
        void* p = ::mmap(nullptr, kPageWords * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return Page(static_cast<std::uint32_t*>(p), PageFree{true});
    }

    std::uint32_t allocate(std::uint32_t words) {
        if (pages_.empty()) {
            pages_.push_back(small_page(kFirstPageWords));
            page_words_ = kFirstPageWords;
            used_ = 0;
        }
        if (used_ + words > page_words_) {
            if (page_words_ < kPageWords) {
                // Only the first page is ever short: it doubles, its words copied to the same
                // indexes.
                auto size = page_words_;
                while (size < used_ + words) size *= 2;
                auto bigger = size == kPageWords ? map_page() : small_page(size);
                std::copy_n(pages_[0].get(), used_, bigger.get());
                pages_[0] = std::move(bigger);
                page_words_ = size;
            } else {
                pages_.push_back(map_page());
                used_ = 0;
            }
        }
        auto i = static_cast<std::uint32_t>((pages_.size() - 1) * kPageWords + used_);
        used_ += words;
        return i;
    }

    std::vector<Page> pages_;
    std::uint32_t used_ = 0;
    std::uint32_t page_words_ = 0;  // the last page's size
};

}  // namespace tantivy_client::fts
