#pragma once
// Seeded clients on a key-value register: each runs one operation at a time against the
// node it believes leads, and records invocations and outcomes for the linearizability
// checker. A reply is ok or fail (certainly not applied); no reply within the client
// timeout is info (unknown), after which the client carries on as a new process, as an
// unknown outcome stays open for good.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/murre/testing/check/history.hpp"
#include "extensions/murre/testing/sim/world.hpp"

namespace murre::sim {

struct WorkloadOptions {
    int clients = 10;
    double ops_per_second = 200;  // over all clients
    std::vector<std::string> keys = {"x", "y", "z"};
    std::uint64_t timeout_us = 3000000;
    int get_percent = 50;
    int put_percent = 30;  // the rest are compare-and-set
};

struct WorkloadCounts {
    std::uint64_t invoked = 0, ok = 0, failed = 0, unknown = 0;
};

class Workload {
   public:
    Workload(World& w, std::uint64_t seed, WorkloadOptions options);
    ~Workload();
    Workload(const Workload&) = delete;
    Workload& operator=(const Workload&) = delete;

    // Clients issue operations until `until_us`.
    void start(std::uint64_t until_us);
    const check::History& history() const { return history_; }
    const WorkloadCounts& counts() const { return counts_; }

   private:
    struct Client;
    void issue(Client& c);
    void finish(Client& c, std::uint64_t op, check::EventType type, std::optional<std::int64_t> value,
                std::int32_t hint, bool compare_failed = false);
    void record(const Client& c, check::EventType type, const ClientOp& op, std::optional<std::int64_t> value,
                bool compare_failed = false);

    World& w_;
    std::uint64_t seed_;
    WorkloadOptions opt_;
    std::uint64_t until_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
    check::History history_;
    WorkloadCounts counts_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murre::sim
