#pragma once
// The simulated network. A request is encoded with the Raft-over-Murre envelope, delivered
// after a drawn delay to the receiver's message handler, processed there synchronously, and
// the encoded response is carried back the same way. A link keeps its messages in order, as
// one connection would, unless a fault reorders or delays them. Faults apply per directed link:
// blocking (partitions, also one-way), delay (min, max, jitter), drop, duplicate (processed
// twice), reorder and late delivery (past the sender's timeout). Whatever the faults, a send's handler runs exactly
// once: with the first response to arrive, with "sim: rpc timed out" when none came within the timeout, or with "sim:
// peer down" when the receiver is not running. When a request or its response goes late, half the time the transport
// waits for it past the timeout, as one that keeps no deadline would, and the sender then hears the late answer.
// A sender that crashes never hears back; its in-flight sends die with it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/testing/sim/clock.hpp"
#include "extensions/murre/testing/sim/loop.hpp"
#include "extensions/murre/testing/sim/random.hpp"

namespace murre::sim {

struct LinkFaults {
    bool blocked = false;
    std::uint32_t drop_ppm = 0;
    std::uint32_t dup_ppm = 0;
    std::uint32_t reorder_ppm = 0;
    std::uint64_t delay_min_us = 500;
    std::uint64_t delay_max_us = 2000;
    std::uint64_t jitter_us = 0;
    // Late messages: a fraction arrives past any RPC timeout, after up to `late_max_us`;
    // half the duplicates of such a link come late too.
    std::uint32_t late_ppm = 0;
    std::uint64_t late_max_us = 3000000;
};

// Late messages arrive no sooner than this: past the 200 ms RPC timeout of the core.
constexpr std::uint64_t kLateMinUs = 250000;

struct NetworkCounts {
    std::uint64_t sent = 0, delivered = 0, lost = 0, duplicated = 0, answered = 0, timed_out = 0, refused = 0,
                  discarded_answers = 0, late_answers = 0;
};

class SimNetwork {
   public:
    SimNetwork(Loop& loop, int nodes, Random rng);

    LinkFaults& link(int from, int to) { return links_[index(from, to)]; }
    // Every link gets the same faults (blocks included).
    void set_all(const LinkFaults& f);
    // Replaces every block with these groups: links between different groups are blocked,
    // nodes in no group are cut off from all.
    void partition(const std::vector<std::vector<int>>& groups);
    void heal();

    void set_handler(int node, nuraft::ptr<nuraft::msg_handler> handler) { handlers_[node] = std::move(handler); }
    void set_up(int node, bool up) { up_[node] = up; }
    bool up(int node) const { return up_[node]; }
    const NetworkCounts& counts() const { return counts_; }

    // `timeout_us` in true time.
    void send(int from, int to, nuraft::ptr<nuraft::req_msg> req, nuraft::rpc_handler handler,
              std::uint64_t timeout_us);

    nuraft::ptr<nuraft::rpc_listener> make_listener(int node);
    nuraft::ptr<nuraft::rpc_client_factory> make_client_factory(int node, SimClock& clock);

   private:
    struct Rpc;
    std::size_t index(int from, int to) const { return static_cast<std::size_t>(from) * (nodes_ + 1) + to; }
    // Schedules `fn` as an event of `to` after the link's delay, unless the link loses it;
    // a duplicate runs it twice. Returns the delay when the first copy goes late, else 0.
    template <class Fn>
    std::uint64_t transmit(int from, int to, const Fn& fn, const char* what, std::uint64_t rpc_id);
    // A late copy: the sender may wait for it past its timeout.
    void maybe_wait(const std::shared_ptr<Rpc>& rpc, std::uint64_t late_us);
    void deliver(const std::shared_ptr<Rpc>& rpc, const std::shared_ptr<const std::string>& bytes);
    void answer(const std::shared_ptr<Rpc>& rpc, const std::shared_ptr<const std::string>& bytes);
    void fail(const std::shared_ptr<Rpc>& rpc, const char* text);
    bool sender_alive(const Rpc& rpc) const;

    Loop& loop_;
    int nodes_;
    Random rng_;
    std::vector<LinkFaults> links_;
    std::vector<std::uint64_t> in_order_until_;  // per link: the latest in-order arrival
    std::vector<nuraft::ptr<nuraft::msg_handler>> handlers_;
    std::vector<bool> up_;
    NetworkCounts counts_;
    std::uint64_t next_rpc_ = 0;
};

}  // namespace murre::sim
