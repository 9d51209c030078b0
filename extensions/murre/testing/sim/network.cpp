/*
 * Carries NuRaft requests and responses between simulated nodes as events of the loop, with loss,
 * delay, reordering and duplication drawn from one random source. A request is serialized, sent
 * over a link, handled by the receiver's message handler, and its response takes the same kind of
 * trip back. The exchange ends in an answer or an error, and a shared record makes sure the
 * caller's handler runs at most once, whatever copies and timers are still queued. The listener,
 * client and factory classes at the end are how a node's Raft server reaches all this.
 */
#include "extensions/murre/testing/sim/network.hpp"

#include <charconv>

#include "extensions/murre/transport/raft_envelope.hpp"

namespace murre::sim {

using nuraft::ptr;

// Shared by the timers and message copies of one exchange. Whichever finishes first sets `done`,
// and the others then do nothing.
struct SimNetwork::Rpc {
    std::uint64_t id;
    int from;
    int to;
    std::uint32_t from_incarnation;
    ptr<nuraft::req_msg> req;
    nuraft::rpc_handler handler;
    std::uint64_t timeout_us;
    bool done = false;
    bool waiting = false;  // the transport waits past the timeout for a late copy
};

// Links form a square table with a row and column for id 0, so node ids need no shifting: 3 nodes
// give 16 entries. `in_order_until_` takes its size from `links_`, which must therefore be
// initialized before it.
SimNetwork::SimNetwork(Loop& loop, int nodes, Random rng)
    : loop_(loop),
      nodes_(nodes),
      rng_(std::move(rng)),
      links_(static_cast<std::size_t>(nodes + 1) * (nodes + 1)),
      in_order_until_(links_.size(), 0),
      handlers_(nodes + 1),
      up_(nodes + 1, false) {}

// Overwrites the whole record, the blocked flag included, so a partition in force is replaced by
// whatever `f` says.
void SimNetwork::set_all(const LinkFaults& f) {
    for (auto& l : links_) l = f;
}

// Healing first makes a new partition replace the old one. A node in no group is cut off from
// everybody: with 4 nodes and groups {1,2} and {3}, node 4 is alone. Copies already on their way
// still arrive, since blocking is tested when a message is sent.
void SimNetwork::partition(const std::vector<std::vector<int>>& groups) {
    heal();
    std::vector<int> group_of(nodes_ + 1, -1);
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (int n : groups[g]) group_of[n] = static_cast<int>(g);
    for (int a = 1; a <= nodes_; ++a)
        for (int b = 1; b <= nodes_; ++b)
            if (a != b && (group_of[a] < 0 || group_of[a] != group_of[b])) link(a, b).blocked = true;
}

void SimNetwork::heal() {
    for (auto& l : links_) l.blocked = false;
}

// After a crash the incarnation differs, and a handler that belongs to the dead process must not
// run.
bool SimNetwork::sender_alive(const Rpc& rpc) const {
    return loop_.incarnation(rpc.from) == rpc.from_incarnation;
}

void SimNetwork::send(int from, int to, ptr<nuraft::req_msg> req, nuraft::rpc_handler handler,
                      std::uint64_t timeout_us) {
    auto rpc = std::make_shared<Rpc>(
        Rpc{++next_rpc_, from, to, loop_.incarnation(from), std::move(req), std::move(handler), timeout_us});
    ++counts_.sent;
    loop_.trace()
        .begin(loop_.now(), from, "send")
        .kv("to", static_cast<std::uint64_t>(to))
        .kv("rpc", rpc->id)
        .kv("type", static_cast<std::uint64_t>(rpc->req->get_type()))
        .kv("term", rpc->req->get_term())
        .kv("entries", rpc->req->log_entries().size())
        .end();
    // The timer belongs to the sender, so it waits while the sender is paused and is dropped if it
    // crashes. It gives way when the exchange was chosen to wait for a late copy.
    loop_.after(timeout_us, from, [this, rpc] {
        if (rpc->done || rpc->waiting) return;
        ++counts_.timed_out;
        fail(rpc, "sim: rpc timed out");
    });
    // A peer already down is reported after the link's shortest delay, without waiting for the
    // timeout; the timer later finds the exchange done.
    if (!up_[to]) {
        ++counts_.refused;
        loop_.after(links_[index(from, to)].delay_min_us, from, [this, rpc] { fail(rpc, "sim: peer down"); });
        return;
    }
    // Serialized once and parsed again for each copy delivered, so sender, receiver and duplicates
    // share no message object.
    auto bytes = std::make_shared<const std::string>(duckdb::SerializeMurreRaftRequest(rpc->req));
    maybe_wait(rpc, transmit(
                        from, to, [this, rpc, bytes] { deliver(rpc, bytes); }, "request", rpc->id));
}

// `late_us` is 0 for a copy that was lost or not late; otherwise half the exchanges outlive their
// timeout. The new deadline leaves room for a response that is late as well: a copy 0.5 s late, a
// timeout of 1 s and a latest delay of 0.6 s give 0.5 + 1 + 1.2 = 2.7 s from now.
void SimNetwork::maybe_wait(const std::shared_ptr<Rpc>& rpc, std::uint64_t late_us) {
    if (!late_us || rpc->done || rpc->waiting || rng_.below(2) != 0) return;
    rpc->waiting = true;
    // Whatever becomes of the late copy, the handler still runs once.
    loop_.after(late_us + rpc->timeout_us + 2 * links_[index(rpc->from, rpc->to)].late_max_us, rpc->from, [this, rpc] {
        if (rpc->done) return;
        ++counts_.timed_out;
        fail(rpc, "sim: rpc timed out");
    });
}

// Schedules `fn` at the receiver once, twice or not at all. Returns the first copy's delay if that
// copy was late, else 0.
template <class Fn>
std::uint64_t SimNetwork::transmit(int from, int to, const Fn& fn, const char* what,
                                   std::uint64_t rpc_id) {
    const LinkFaults& f = links_[index(from, to)];
    if (f.blocked || rng_.chance_ppm(f.drop_ppm)) {
        ++counts_.lost;
        loop_.trace()
            .begin(loop_.now(), from, "lost")
            .kv("to", static_cast<std::uint64_t>(to))
            .kv("rpc", rpc_id)
            .word(what)
            .end();
        return 0;
    }
    bool late = false;
    std::uint64_t& in_order = in_order_until_[index(from, to)];
    // Besides returning a delay, this sets `late`. Late and reordered copies leave `in_order`
    // alone, so messages sent after them can overtake them.
    auto delay = [&] {
        late = rng_.chance_ppm(f.late_ppm);
        if (late) return rng_.range(kLateMinUs, std::max(kLateMinUs, f.late_max_us));
        std::uint64_t d = rng_.range(f.delay_min_us, f.delay_max_us) + rng_.range(0, f.jitter_us);
        if (rng_.chance_ppm(f.reorder_ppm)) return d + rng_.range(0, 10 * f.delay_max_us);
        // Behind whatever went before it on the link.
        d = std::max(d, in_order > loop_.now() ? in_order - loop_.now() : 0);
        // If it is 1000 now, the link is taken until 1800 and 500 was drawn, the delay grows to
        // 800. Both copies then arrive at 1800, and the loop keeps equal times in order of
        // insertion.
        in_order = loop_.now() + d;
        return d;
    };
    const std::uint64_t first = delay();
    // Saved before the duplicate is handled, because another call of delay() overwrites `late`.
    const std::uint64_t first_late = late ? first : 0;
    loop_.after(first, to, fn);
    if (rng_.chance_ppm(f.dup_ppm)) {
        ++counts_.duplicated;
        loop_.trace()
            .begin(loop_.now(), from, "dup")
            .kv("to", static_cast<std::uint64_t>(to))
            .kv("rpc", rpc_id)
            .word(what)
            .end();
        // Where late messages are enabled, about half the duplicates come late on purpose, so that
        // a copy can turn up long after its exchange is over.
        const bool late_dup = f.late_ppm > 0 && rng_.below(2) == 0;
        loop_.after(late_dup ? rng_.range(kLateMinUs, std::max(kLateMinUs, f.late_max_us)) : delay(), to, fn);
    }
    return first_late;
}

// Runs as an event of the receiver. A duplicated request is processed and answered twice, and the
// sender discards the second answer.
void SimNetwork::deliver(const std::shared_ptr<Rpc>& rpc, const std::shared_ptr<const std::string>& bytes) {
    ++counts_.delivered;
    const ptr<nuraft::msg_handler>& h = handlers_[rpc->to];
    loop_.trace()
        .begin(loop_.now(), rpc->to, "deliver")
        .kv("from", static_cast<std::uint64_t>(rpc->from))
        .kv("rpc", rpc->id)
        .end();
    // The node has no listener now. The refusal travels over the link like any message, and if it
    // is lost the sender's timer ends the exchange.
    if (!h) {
        ++counts_.refused;
        transmit(
            rpc->to, rpc->from, [this, rpc] { fail(rpc, "sim: peer down"); }, "refusal", rpc->id);
        return;
    }
    ptr<nuraft::req_msg> req = duckdb::DeserializeMurreRaftRequest(*bytes);
    ptr<nuraft::resp_msg> resp = h->process_req(*req, nuraft::req_ext_params{});
    if (!resp) return;  // no answer: the sender times out
    auto out = std::make_shared<const std::string>(duckdb::SerializeMurreRaftResponse(resp));
    maybe_wait(rpc, transmit(
                        rpc->to, rpc->from, [this, rpc, out] { answer(rpc, out); }, "response", rpc->id));
}

void SimNetwork::answer(const std::shared_ptr<Rpc>& rpc, const std::shared_ptr<const std::string>& bytes) {
    if (rpc->done || !sender_alive(*rpc)) {
        ++counts_.discarded_answers;
        return;
    }
    // Set before the handler is called, so a second copy or a timer finds the exchange finished.
    rpc->done = true;
    ++counts_.answered;
    if (rpc->waiting) ++counts_.late_answers;
    loop_.trace().begin(loop_.now(), rpc->from, "answer").kv("rpc", rpc->id).end();
    ptr<nuraft::resp_msg> resp = duckdb::DeserializeMurreRaftResponse(*bytes);
    ptr<nuraft::rpc_exception> none;
    // Moved out so that what the handler captured is released after the call, though queued events
    // may hold the record for longer.
    nuraft::rpc_handler h = std::move(rpc->handler);
    h(resp, none);
}

// The counterpart of answer(): the handler gets a null response and an exception that carries the
// original request.
void SimNetwork::fail(const std::shared_ptr<Rpc>& rpc, const char* text) {
    if (rpc->done || !sender_alive(*rpc)) return;
    rpc->done = true;
    loop_.trace().begin(loop_.now(), rpc->from, "rpc-error").kv("rpc", rpc->id).kv("error", text).end();
    ptr<nuraft::resp_msg> none;
    auto err = std::make_shared<nuraft::rpc_exception>(text, rpc->req);
    nuraft::rpc_handler h = std::move(rpc->handler);
    h(none, err);
}

namespace {

// Listening puts the node's handler into the network's table; stopping clears it, and requests
// that arrive afterwards are refused.
class SimListener final : public nuraft::rpc_listener {
   public:
    SimListener(SimNetwork& net, int node) : net_(net), node_(node) {}
    void listen(ptr<nuraft::msg_handler>& handler) override { net_.set_handler(node_, handler); }
    void stop() override { net_.set_handler(node_, nullptr); }
    void shutdown() override { stop(); }

   private:
    SimNetwork& net_;
    int node_;
};

class SimClient final : public nuraft::rpc_client {
   public:
    SimClient(SimNetwork& net, const Loop& loop, int from, int to, SimClock& clock)
        : net_(net), loop_(loop), from_(from), to_(to), clock_(clock), target_incarnation_(loop.incarnation(to)) {}

    void send(ptr<nuraft::req_msg>& req, nuraft::rpc_handler& when_done, std::uint64_t timeout_ms) override {
        // A timeout of 0 stands for the default of 3000 ms.
        const std::uint64_t ms = timeout_ms ? timeout_ms : 3000;
        net_.send(from_, to_, req, when_done, clock_.true_delay(ms * 1000));
    }
    std::uint64_t get_id() const override { return static_cast<std::uint64_t>(to_); }
    // A client outlives its peer's process: after a restart the factory hands out a new one.
    bool is_abandoned() const override { return loop_.incarnation(to_) != target_incarnation_; }

   private:
    SimNetwork& net_;
    const Loop& loop_;
    int from_;
    int to_;
    SimClock& clock_;
    // The peer's incarnation when this client was made; once it differs, the client reports itself
    // abandoned.
    std::uint32_t target_incarnation_;
};

class SimClientFactory final : public nuraft::rpc_client_factory {
   public:
    SimClientFactory(SimNetwork& net, const Loop& loop, int node, int nodes, SimClock& clock)
        : net_(net), loop_(loop), node_(node), nodes_(nodes), clock_(clock) {}

    // Endpoints are "sim:<id>".
    ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override {
        if (endpoint.rfind("sim:", 0) != 0) return nullptr;
        int to = 0;
        auto [p, ec] = std::from_chars(endpoint.data() + 4, endpoint.data() + endpoint.size(), to);
        // The whole rest must be a number of an existing node: "sim:3" gives 3, while "sim:",
        // "sim:3x" and "sim:0" give no client.
        if (ec != std::errc() || p != endpoint.data() + endpoint.size() || to < 1 || to > nodes_) return nullptr;
        return std::make_shared<SimClient>(net_, loop_, node_, to, clock_);
    }

   private:
    SimNetwork& net_;
    const Loop& loop_;
    int node_;
    int nodes_;
    SimClock& clock_;
};

}  // namespace

ptr<nuraft::rpc_listener> SimNetwork::make_listener(int node) {
    return std::make_shared<SimListener>(*this, node);
}

// Network, loop and clock are held by reference, so they must outlive the factory and the clients
// it makes.
ptr<nuraft::rpc_client_factory> SimNetwork::make_client_factory(int node, SimClock& clock) {
    return std::make_shared<SimClientFactory>(*this, loop_, node, nodes_, clock);
}

}  // namespace murre::sim
