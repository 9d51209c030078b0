#pragma once
// A node's disk: named files whose appended bytes stay volatile until synced. A crash keeps
// the durable bytes, and, when the disk is set to tear, a prefix of what was written after
// them. A replaced file keeps its old durable content until the replacement is synced, as a
// rename over it would. "Lost fsync" (a sync that reports success and keeps nothing) exists
// for negative tests only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "extensions/murre/testing/sim/loop.hpp"
#include "extensions/murre/testing/sim/random.hpp"

namespace murre::sim {

class SimDisk {
   public:
    SimDisk(Loop& loop, int node, Random rng) : loop_(loop), node_(node), rng_(std::move(rng)) {}

    void append(const std::string& name, std::string_view bytes);
    void replace(const std::string& name, std::string_view bytes);
    // Cuts a file to `size` bytes (recovery dropping a torn tail); the cut is durable.
    void truncate(const std::string& name, std::size_t size);
    // Makes the file durable now.
    void sync(const std::string& name);
    // Makes what was written so far durable after the disk's latency, then calls `done` as an
    // event of the node.
    void request_sync(const std::string& name, std::function<void()> done);

    // What the running node reads: everything written, durable or not. Empty when missing.
    const std::string& read(const std::string& name) const;
    bool exists(const std::string& name) const { return files_.count(name) != 0; }
    std::size_t durable_size(const std::string& name) const;

    // The machine stops: every file keeps its durable bytes (and a torn prefix of the rest when
    // `tear_next_crash` is set, which the crash then clears).
    void crash();

    void set_tear_next_crash(bool v) { tear_next_crash_ = v; }
    bool tear_next_crash() const { return tear_next_crash_; }
    void set_lost_fsync(bool v) { lost_fsync_ = v; }
    void set_sync_latency_us(std::uint64_t lo, std::uint64_t hi) {
        latency_lo_ = lo;
        latency_hi_ = hi;
    }
    // A synchronous sync of `name` keeps the node's thread waiting for a drawn time.
    void set_sync_stall_us(const std::string& name, std::uint64_t lo, std::uint64_t hi) {
        stall_file_ = name;
        stall_lo_ = lo;
        stall_hi_ = hi;
    }

   private:
    struct File {
        std::string data;
        std::size_t durable = 0;  // bytes of `data` on stable storage
        std::size_t claimed = 0;  // what syncs reported as durable; more than `durable` only when they lied
        bool replaced = false;    // replaced since the last sync: `shadow` is the durable content
        std::string shadow;
    };
    void make_durable(File& f, std::size_t upto);

    Loop& loop_;
    int node_;
    Random rng_;
    std::map<std::string, File> files_;
    bool tear_next_crash_ = false;
    bool lost_fsync_ = false;
    std::uint64_t latency_lo_ = 500;
    std::uint64_t latency_hi_ = 5000;
    std::string stall_file_;
    std::uint64_t stall_lo_ = 0;
    std::uint64_t stall_hi_ = 0;
};

}  // namespace murre::sim
