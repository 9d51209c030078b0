#pragma once
// The server state a Raft server must keep across restarts: current term, the vote of that
// term and three flags.
//
// Byte form (little-endian, 14 bytes): u8 version = 1, u64 term, i32 voted_for,
// u8 flags (bit 0 election timer allowed, bit 1 catching up, bit 2 receiving snapshot).
// deserialize also reads the older 12-byte form (u64 term, i32 voted_for; the election timer
// allowed, the other flags clear). Every other input gives null: another length, another
// version, unknown flag bits. A damaged short record therefore never reads as term 0, which
// would let the server vote a second time in a term it already voted in.
#include <cstdint>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

class srv_state {
   public:
    static constexpr std::uint8_t format_version = 1;
    static constexpr std::size_t serialized_size = 14;
    static constexpr std::size_t legacy_size = 12;

    explicit srv_state(std::uint64_t term = 0, std::int32_t voted_for = -1, bool election_timer_allowed = true,
                       bool catching_up = false, bool receiving_snapshot = false)
        : term_(term),
          voted_for_(voted_for),
          election_timer_allowed_(election_timer_allowed),
          catching_up_(catching_up),
          receiving_snapshot_(receiving_snapshot) {}

    std::uint64_t get_term() const { return term_; }
    void set_term(std::uint64_t t) { term_ = t; }
    std::int32_t get_voted_for() const { return voted_for_; }
    void set_voted_for(std::int32_t v) { voted_for_ = v; }
    bool is_election_timer_allowed() const { return election_timer_allowed_; }
    void allow_election_timer(bool v) { election_timer_allowed_ = v; }
    bool is_catching_up() const { return catching_up_; }
    void set_catching_up(bool v) { catching_up_ = v; }
    bool is_receiving_snapshot() const { return receiving_snapshot_; }
    void set_receiving_snapshot(bool v) { receiving_snapshot_ = v; }

    ptr<buffer> serialize() const;
    static ptr<srv_state> deserialize(const buffer& buf);

   private:
    std::uint64_t term_;
    std::int32_t voted_for_;
    bool election_timer_allowed_;
    bool catching_up_;
    bool receiving_snapshot_;
};

}  // namespace nuraft
