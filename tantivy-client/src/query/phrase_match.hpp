#pragma once
// Where one document holds a phrase, from the positions of the phrase's distinct terms in it.
// The phrase is cut at its gaps (tokens too long to index, which match any token) into runs of
// consecutive words; each run is found by KMP over the document's runs of consecutive positions,
// and the runs' places are then intersected. The work grows with the positions and the phrase's
// words added, not multiplied, whatever the words repeat; a document with few places to try
// has each tried.
#include <cstdint>
#include <vector>

namespace tantivy_client::query {

class PhraseMatcher {
   public:
    // Word k of the phrase is distinct term `slots[k]`, `offsets[k]` places after word 0.
    PhraseMatcher(const std::vector<std::uint32_t>& slots, const std::vector<std::int64_t>& offsets);
    // How many places s hold the phrase (word k's term at s + offsets[k] for every k), given each
    // distinct term's positions in the document in ascending order.
    std::uint32_t count(const std::vector<std::vector<std::uint32_t>>& positions);
    // What its work arrays hold, for the query's memory bound.
    std::size_t held_bytes() const;

   private:
    struct Piece {
        std::int64_t offset;  // of its first word
        std::uint32_t kind;   // index into kinds_
    };
    std::uint32_t count_directly(const std::vector<std::vector<std::uint32_t>>& positions) const;

    std::vector<std::uint32_t> slots_;
    std::vector<std::int64_t> offsets_;
    std::vector<Piece> pieces_;
    std::vector<std::vector<std::uint32_t>> kinds_;  // distinct runs of words, as their terms
    std::vector<std::vector<std::uint32_t>> fail_;   // KMP failure function of each kind
    bool shared_place_ = false;                      // two words at one place
    std::vector<std::uint64_t> merged_;              // position << 32 | term
    std::vector<std::vector<std::int64_t>> starts_;  // per kind, the positions it starts at
};

}  // namespace tantivy_client::query
