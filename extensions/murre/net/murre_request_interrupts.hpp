#pragma once
// What a request's handler runs on behalf of a client that may go away: a stream the client
// reset, or a connection that ended before the answer went out, interrupts the work registered
// for it, so that a statement of a client that left stops instead of running on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace duckdb {

class MurreRequestInterrupts {
   public:
    // Runs `interrupt` at once when the request is already cancelled; the id removes it again.
    uint64_t Add(std::function<void()> interrupt);
    // Once it returns, the interrupt no longer runs.
    void Remove(uint64_t id);
    // Runs every interrupt registered now or later; the first call only.
    void Cancel();
    bool Cancelled() const;

   private:
    mutable std::mutex lock;
    bool cancelled = false;
    uint64_t next_id = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> interrupts;
};

// The interrupts of the request this thread serves, null outside one (or in process).
std::shared_ptr<MurreRequestInterrupts> MurreCurrentRequestInterrupts();

// Binds the request's interrupts to this thread while it runs the request's handler.
class MurreRequestInterruptsScope {
   public:
    explicit MurreRequestInterruptsScope(std::shared_ptr<MurreRequestInterrupts> interrupts);
    ~MurreRequestInterruptsScope();
    MurreRequestInterruptsScope(const MurreRequestInterruptsScope&) = delete;
    MurreRequestInterruptsScope& operator=(const MurreRequestInterruptsScope&) = delete;

   private:
    std::shared_ptr<MurreRequestInterrupts> saved;
};

}  // namespace duckdb
