/*
 * Drives the simulated clients as a chain of loop events. issue picks an operation, records its
 * invocation and schedules both the request and a timeout; finish settles whichever outcome comes
 * first and schedules the client's next issue. Both go through record, which writes the history
 * and the trace together. Every client draws from a random stream of its own, derived from the
 * seed and its index, so one client's draws do not shift another's.
 */
#include "extensions/murre/testing/sim/workload.hpp"

#include <algorithm>

namespace murre::sim {

struct Workload::Client {
    int index;
    Random rng;
    // Starts as the client's index and grows by the number of clients after an unknown outcome.
    // With 10 clients, client 3 is process 3, then 13, then 23, so two clients never share a
    // number.
    std::int64_t process;
    int target = 1;
    std::uint64_t seq = 0;
    std::uint64_t pending = 0;  // id of the operation in flight, 0 when idle
    ClientOp op;
    std::vector<std::int64_t> seen;  // values this client wrote or read, for compare-and-set
};

Workload::Workload(World& w, std::uint64_t seed, WorkloadOptions options)
    : w_(w), seed_(seed), opt_(std::move(options)) {
    for (int i = 0; i < opt_.clients; ++i) {
        auto c = std::make_unique<Client>(Client{i, Random::derive(seed_, "client", i), i, 1, 0, 0, {}, {}});
        c->target = 1 + static_cast<int>(c->rng.below(w_.nodes()));
        clients_.push_back(std::move(c));
    }
}

// Callbacks still queued in the loop hold their own reference to this flag, so it can be read
// after the Workload is gone.
Workload::~Workload() {
    *alive_ = false;
}

void Workload::start(std::uint64_t until_us) {
    until_ = until_us;
    for (auto& c : clients_) {
        Client* cp = c.get();
        // First operations are spread over the first 100 ms, so that the clients do not all begin
        // at the same instant.
        w_.loop().after(cp->rng.below(100000), 0, [this, cp, alive = alive_] {
            if (*alive) issue(*cp);
        });
    }
}

void Workload::record(const Client& c, check::EventType type, const ClientOp& op, std::optional<std::int64_t> value,
                      bool compare_failed) {
    check::HistoryEvent e;
    e.process = c.process;
    e.type = type;
    e.f = op.kind == ClientOp::put   ? check::OpKind::put
          : op.kind == ClientOp::get ? check::OpKind::get
                                     : check::OpKind::cas;
    e.key = op.key;
    e.time = w_.loop().now();
    // An invocation carries the arguments: the new value for a put, the expected and the new value
    // for a compare-and-set. A get has none, and its value is known only from an ok reply.
    if (type == check::EventType::invoke) {
        if (op.kind == ClientOp::put) e.value = op.a;
        if (op.kind == ClientOp::cas) {
            e.value = op.a;
            e.value2 = op.b;
        }
    } else if (type == check::EventType::ok && op.kind == ClientOp::get) {
        e.value = value;
    } else if (type == check::EventType::ok && op.kind == ClientOp::cas) {
        // A compare that did not match is still an ok outcome, told apart by this flag.
        e.compare_failed = compare_failed;
    }
    w_.loop()
        .trace()
        .begin(w_.loop().now(), 0, "client")
        .kv("process", static_cast<std::uint64_t>(c.process))
        .word(check::event_type_name(type))
        .word(check::op_kind_name(e.f))
        .kv("key", op.key)
        .kv("op", op.id)
        .end();
    history_.events.push_back(std::move(e));
}

void Workload::issue(Client& c) {
    if (w_.loop().now() >= until_) return;
    ClientOp op;
    // The index sits above bit 40 and the sequence number below it. Since seq is incremented
    // before use, an id is never 0, the value that marks an idle client.
    op.id = (static_cast<std::uint64_t>(c.index) << 40) | ++c.seq;
    op.key = opt_.keys[c.rng.below(opt_.keys.size())];
    const std::uint64_t roll = c.rng.below(100);
    // Values differ between operations while a client issues fewer than a million: operation 7 of
    // client 3 writes 3000007. It must follow the increment of seq above.
    const std::int64_t fresh = static_cast<std::int64_t>(c.index) * 1000000 + static_cast<std::int64_t>(c.seq);
    if (roll < static_cast<std::uint64_t>(opt_.get_percent)) {
        op.kind = ClientOp::get;
    } else if (roll < static_cast<std::uint64_t>(opt_.get_percent + opt_.put_percent) || c.seen.empty()) {
        op.kind = ClientOp::put;
        op.a = fresh;
    } else {
        op.kind = ClientOp::cas;
        op.a = c.seen[c.rng.below(c.seen.size())];
        op.b = fresh;
    }
    c.op = op;
    c.pending = op.id;
    ++counts_.invoked;
    record(c, check::EventType::invoke, op, std::nullopt);

    const int target = c.target;
    Client* cp = &c;
    const std::uint64_t id = op.id;
    if (!w_.up(target)) {
        // Refused at connect: certainly not applied.
        w_.loop().after(1000, 0, [this, cp, id, alive = alive_] {
            if (*alive) finish(*cp, id, check::EventType::fail, std::nullopt, -1);
        });
        return;
    }
    w_.loop().after(c.rng.range(200, 2000), target, [this, cp, op, target, alive = alive_] {
        SimNode* node = w_.node(target);
        // The node may have crashed since the check in issue; the operation is then left to the
        // timeout.
        if (!node) return;
        node->client_request(op, [this, cp, id = op.id, alive](const ClientReply& r) {
            if (!*alive) return;
            finish(*cp, id, r.ok ? check::EventType::ok : check::EventType::fail, r.value, r.leader_hint,
                   r.compare_failed);
        });
    });
    // The timeout is not cancelled by a reply. It finds another id, or 0, in pending and does
    // nothing.
    w_.loop().after(opt_.timeout_us, 0, [this, cp, id, alive = alive_] {
        if (*alive) finish(*cp, id, check::EventType::info, std::nullopt, -1);
    });
}

void Workload::finish(Client& c, std::uint64_t op, check::EventType type, std::optional<std::int64_t> value,
                      std::int32_t hint, bool compare_failed) {
    if (c.pending != op) return;  // already settled: a late reply after the timeout, say
    c.pending = 0;
    record(c, type, c.op, value, compare_failed);
    switch (type) {
        case check::EventType::ok:
            ++counts_.ok;
            if (c.op.kind == ClientOp::get && value) c.seen.push_back(*value);
            if (c.op.kind != ClientOp::get && !compare_failed)
                c.seen.push_back(c.op.kind == ClientOp::put ? c.op.a : c.op.b);
            // Keeps the 16 latest values, so a compare-and-set expects something fairly recent and
            // has a chance to match.
            if (c.seen.size() > 16) c.seen.erase(c.seen.begin());
            break;
        case check::EventType::fail:
            ++counts_.failed;
            // A leader that refused a compare-and-set names itself: stay with it.
            if (hint >= 1 && hint <= w_.nodes())
                c.target = hint;
            else
                c.target = 1 + static_cast<int>(c.rng.below(w_.nodes()));
            break;
        default:
            ++counts_.unknown;
            c.process += opt_.clients;  // the unknown operation stays open under the old process
            c.target = 1 + static_cast<int>(c.rng.below(w_.nodes()));
            break;
    }
    // With 10 clients and 200 operations per second the mean gap is 50000 us, so the wait is drawn
    // between 0 and 100000. It starts when an operation settles, so latency lowers the real rate.
    // The lower bound on the rate avoids a division by zero.
    const double mean_gap_us = 1e6 * opt_.clients / std::max(opt_.ops_per_second, 1e-3);
    const auto gap = c.rng.range(0, static_cast<std::uint64_t>(2 * mean_gap_us));
    Client* cp = &c;
    w_.loop().after(gap, 0, [this, cp, alive = alive_] {
        if (*alive) issue(*cp);
    });
}

}  // namespace murre::sim
