#pragma once
// The segment writer's term table: open addressing over 8-byte slots (a 32-bit hash and a term
// number), with the term bytes kept back to back in one arena.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tantivy_client::fts {

class TermTable {
   public:
    // `capacity` is a power of two; the table doubles once it is half full.
    explicit TermTable(std::uint32_t capacity) : slots_(capacity, 0), mask_(capacity - 1) {}

    // The term's number, adding it when new.
    std::uint32_t intern(std::string_view term) {
        auto h = static_cast<std::uint32_t>(std::hash<std::string_view>{}(term));
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            std::uint64_t s = slots_[i];
            if (s == 0) {
                auto id = static_cast<std::uint32_t>(spans_.size());
                spans_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(term.size())});
                arena_.append(term);
                slots_[i] = (std::uint64_t{h} << 32) | (std::uint64_t{id} + 1);
                if (spans_.size() * 2 > slots_.size()) grow();
                return id;
            }
            if ((s >> 32) == h) {
                auto id = static_cast<std::uint32_t>(s & 0xFFFFFFFF) - 1;
                if (this->term(id) == term) return id;
            }
        }
    }

    std::string_view term(std::uint32_t id) const {
        const auto& [at, len] = spans_[id];
        return std::string_view(arena_).substr(at, len);
    }
    std::size_t size() const { return spans_.size(); }
    std::size_t slot_count() const { return slots_.size(); }
    std::size_t arena_bytes() const { return arena_.capacity() + spans_.capacity() * 8; }

   private:
    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (auto s : old) {
            if (s == 0) continue;
            std::size_t i = (s >> 32) & mask_;
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_;
    std::string arena_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset and length in the arena
};

}  // namespace tantivy_client::fts
