#pragma once
// The segment writer's term table: open addressing over 16-byte slots that hold the hash, the
// term number and where the term's bytes lie in the arena, so a lookup touches one slot and
// the bytes it compares, nothing in between.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/mapped_allocator.hpp"

namespace tantivy_client::fts {

class TermTable {
   public:
    // `capacity` is a power of two; the table doubles once it is half full.
    explicit TermTable(std::uint32_t capacity) : slots_(capacity), mask_(capacity - 1) {}

    // The term's number, adding it when new.
    std::uint32_t intern(std::string_view term) { return intern(term, hash(term)); }
    // The same with the term's hash already at hand.
    std::uint32_t intern(std::string_view term, std::uint32_t h) {
        const auto len = static_cast<std::uint32_t>(term.size());
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.id_plus_one == 0) {
                auto id = static_cast<std::uint32_t>(spans_.size());
                auto at = static_cast<std::uint32_t>(arena_.size());
                spans_.push_back({at, len});
                arena_.append(term);
                s = Slot{h, id + 1, at, len};
                if (spans_.size() * 2 > slots_.size()) grow();
                return id;
            }
            if (s.hash == h && s.len == len && std::memcmp(arena_.data() + s.at, term.data(), len) == 0)
                return s.id_plus_one - 1;
        }
    }

    std::string_view term(std::uint32_t id) const {
        const auto& [at, len] = spans_[id];
        return std::string_view(arena_).substr(at, len);
    }
    std::size_t size() const { return spans_.size(); }
    std::size_t slot_count() const { return slots_.size(); }
    std::size_t slot_bytes() const { return slots_.size() * sizeof(Slot); }
    std::size_t arena_bytes() const { return arena_.capacity() + spans_.capacity() * 8; }

    // Frees the slots once no more terms come: the terms stay readable by number.
    void drop_slots() { decltype(slots_)().swap(slots_); }

    // Asks for the slot a lookup of hash `h` starts at, so that several lookups overlap.
    void prefetch(std::uint32_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

    // FNV-1a over 8-byte words: terms are short, and the slot keeps the hash to rehash with.
    static std::uint32_t hash(std::string_view t) {
        std::uint64_t h = 0xcbf29ce484222325ULL ^ t.size();
        std::size_t i = 0;
        for (; i + 8 <= t.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            h = (h ^ w) * 0x100000001b3ULL;
            h ^= h >> 29;
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, t.data() + i, t.size() - i);
        h = (h ^ tail) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::uint32_t>(h >> 32);
    }

   private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t id_plus_one = 0;  // 0: empty
        std::uint32_t at = 0;           // offset of the bytes in the arena
        std::uint32_t len = 0;
    };

    void grow() {
        qm::MappedVector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const auto& s : old) {
            if (s.id_plus_one == 0) continue;
            std::size_t i = s.hash & mask_;
            while (slots_[i].id_plus_one != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    // Large, and grown by whichever thread records the terms: mapped apart from the heap.
    qm::MappedVector<Slot> slots_;
    std::size_t mask_;
    qm::MappedString arena_;
    qm::MappedVector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset and length in the arena
};

}  // namespace tantivy_client::fts
