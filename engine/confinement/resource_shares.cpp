#include "engine/confinement/resource_shares.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "duckdb/common/allocator.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/temporary_space.hpp"
#include "duckdb/storage/storage_info.hpp"
#include "engine/confinement/connection_confinement.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(int64_t bytes) {
    return StringUtil::BytesToHumanReadableString(static_cast<idx_t>(bytes < 0 ? 0 : bytes));
}

// One statement's temporary space: what its blocks hold in the temporary files now, each
// charged at its full size before it is written. A write past the bound is refused when the
// statement's own thread makes it; one that another statement's eviction makes goes ahead, and
// stops this statement.
class StatementSpill : public TemporarySpaceAccount {
   public:
    StatementSpill(int64_t limit, const char* setting, weak_ptr<ClientContext> context)
        : limit(limit), setting(setting), context(std::move(context)) {}

    void Charge(idx_t size) override;
    void Credit(idx_t size) noexcept override { held -= static_cast<int64_t>(size); }

    // The statement has ended: a later write stops nothing.
    void End() {
        std::lock_guard guard(lock);
        live = false;
    }
    bool Stopped() const { return stopped; }
    std::string Refusal() const {
        return StringUtil::Format(
            "The statement would spill past its share of %s of temporary files (%s) and was "
            "stopped",
            Bytes(limit), setting);
    }

   private:
    const int64_t limit;
    const char* const setting;
    weak_ptr<ClientContext> context;
    std::atomic<int64_t> held{0};
    std::atomic<bool> stopped{false};
    std::mutex lock;
    bool live = true;
};

// Which share the calling thread's engine allocations count against, and which statement's
// temporary space its blocks take: those of the task it runs, else those of the statement it
// began (its planning folds constants here).
struct TaskSlot {
    const void* owner = nullptr;
    std::shared_ptr<ConfinedShare> share;
    shared_ptr<StatementSpill> spill;
};

struct ThreadShares {
    std::shared_ptr<ConfinedShare> statement;
    shared_ptr<StatementSpill> statement_spill;
    const void* statement_owner = nullptr;
    std::vector<TaskSlot> tasks;
};

ThreadShares& Thread() {
    thread_local ThreadShares shares;
    return shares;
}

std::shared_ptr<ConfinedShare> CurrentShare() {
    auto& thread = Thread();
    if (!thread.tasks.empty()) return thread.tasks.back().share;
    return thread.statement;
}

shared_ptr<StatementSpill> CurrentSpill() {
    auto& thread = Thread();
    if (!thread.tasks.empty()) return thread.tasks.back().spill;
    return thread.statement_spill;
}

void StatementSpill::Charge(idx_t size) {
    const auto bytes = static_cast<int64_t>(size);
    const auto now = held.fetch_add(bytes) + bytes;
    if (now <= limit) return;
    if (CurrentSpill().get() == this) {
        held -= bytes;
        stopped = true;
        // Without the engine's advice on memory_limit and threads, which bound other memory.
        throw Exception(ExceptionType::OUT_OF_MEMORY, Refusal());
    }
    std::lock_guard guard(lock);
    if (!live || stopped.exchange(true)) return;
    if (auto running = context.lock()) running->Interrupt();
}

// The blocks the engine's allocators handed out while a share was counting, by address:
// the thread that frees one need not be the one that took it.
class CountedBlocks {
   public:
    void Add(void* block, std::shared_ptr<ConfinedShare> share, int64_t bytes) {
        auto& shard = ShardOf(block);
        std::lock_guard guard(shard.lock);
        shard.blocks[block] = {std::move(share), bytes};
        ++count;
    }
    // The block's entry, taken out; false when the block was not counted.
    bool Take(void* block, std::shared_ptr<ConfinedShare>& share, int64_t& bytes) {
        if (count.load(std::memory_order_relaxed) == 0) return false;
        auto& shard = ShardOf(block);
        std::lock_guard guard(shard.lock);
        auto it = shard.blocks.find(block);
        if (it == shard.blocks.end()) return false;
        share = std::move(it->second.first);
        bytes = it->second.second;
        shard.blocks.erase(it);
        --count;
        return true;
    }

   private:
    static constexpr size_t kShards = 64;
    struct Shard {
        std::mutex lock;
        std::unordered_map<void*, std::pair<std::shared_ptr<ConfinedShare>, int64_t>> blocks;
    };
    Shard& ShardOf(void* block) { return shards[(reinterpret_cast<uintptr_t>(block) >> 4) % kShards]; }

    Shard shards[kShards];
    std::atomic<int64_t> count{0};
};

CountedBlocks& Counted() {
    static auto* blocks = new CountedBlocks();  // outlives every allocator call at exit
    return *blocks;
}

// Takes `bytes` more for `share`, or refuses them with the share's bound.
void Reserve(ConfinedShare& share, int64_t bytes) {
    const auto limit = share.memory_limit.load(std::memory_order_relaxed);
    const auto held = share.memory_held.fetch_add(bytes) + bytes;
    if (limit <= 0 || held <= limit) return;
    share.memory_held -= bytes;
    // Without the engine's advice on memory_limit and threads, which bound other memory.
    throw Exception(ExceptionType::OUT_OF_MEMORY,
                    StringUtil::Format("The statement asks for %s more memory outside the buffer pool while its "
                                       "connection holds %s, past its share of %s (%s)",
                                       Bytes(bytes), Bytes(held - bytes), Bytes(limit), share.memory_setting.load()));
}

data_ptr_t AllocateFor(std::shared_ptr<ConfinedShare> share, idx_t size) {
    const auto bytes = static_cast<int64_t>(size);
    if (share) Reserve(*share, bytes);
    auto* block = std::malloc(size);
    if (!block) {
        if (share) share->memory_held -= bytes;
        throw std::bad_alloc();
    }
    if (share) Counted().Add(block, std::move(share), bytes);
    return static_cast<data_ptr_t>(block);
}

data_ptr_t CountedAllocate(PrivateAllocatorData*, idx_t size) {
    return AllocateFor(CurrentShare(), size);
}

// A database's allocator hands out the buffer pool's pages too, which the pool bounds and evicts
// itself; every other block it hands out counts, as those of the default allocator do.
data_ptr_t CountedDatabaseAllocate(PrivateAllocatorData*, idx_t size) {
    return AllocateFor(size == DEFAULT_BLOCK_ALLOC_SIZE ? nullptr : CurrentShare(), size);
}

void CountedFree(PrivateAllocatorData*, data_ptr_t pointer, idx_t) {
    std::shared_ptr<ConfinedShare> share;
    int64_t bytes = 0;
    if (Counted().Take(pointer, share, bytes)) share->memory_held -= bytes;
    std::free(pointer);
}

data_ptr_t CountedReallocate(PrivateAllocatorData*, data_ptr_t pointer, idx_t, idx_t size) {
    std::shared_ptr<ConfinedShare> share;
    int64_t bytes = 0;
    if (!Counted().Take(pointer, share, bytes)) return static_cast<data_ptr_t>(std::realloc(pointer, size));
    const auto now = static_cast<int64_t>(size);
    try {
        if (now > bytes) Reserve(*share, now - bytes);
    } catch (...) {
        Counted().Add(pointer, share, bytes);
        throw;
    }
    auto* moved = std::realloc(pointer, size);
    if (!moved) {
        if (now > bytes) share->memory_held -= now - bytes;
        Counted().Add(pointer, std::move(share), bytes);
        return nullptr;
    }
    if (now < bytes) share->memory_held -= bytes - now;
    Counted().Add(moved, std::move(share), now);
    return static_cast<data_ptr_t>(moved);
}

// The engine's default allocator, through which planning's vectors and many arenas allocate,
// counts for the share of the calling thread; blocks handed out before keep their own allocator.
void InstallCountingAllocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& reference = Allocator::DefaultAllocatorReference();
        static auto* previous = new shared_ptr<Allocator>(reference);
        (void)previous;
        reference = make_shared_ptr<Allocator>(CountedAllocate, CountedFree, CountedReallocate, nullptr);
    });
}

// Before any database exists, so that no thread allocates while the allocator is swapped.
[[maybe_unused]] const bool kCountingAllocatorInstalled = (InstallCountingAllocator(), true);

// One thread for every statement's time limit: it interrupts the statements whose time is up.
class StatementDeadlines {
   public:
    static StatementDeadlines& Get() {
        static auto* deadlines = new StatementDeadlines();  // its thread runs until the process ends
        return *deadlines;
    }
    uint64_t Arm(Clock::time_point at, std::function<void()> fire) {
        std::lock_guard guard(lock);
        if (!started) {
            std::thread([this] { Run(); }).detach();
            started = true;
        }
        auto id = next_id++;
        by_id[id] = at;
        by_time.emplace(at, std::make_pair(id, std::move(fire)));
        changed.notify_one();
        return id;
    }
    void Disarm(uint64_t id) {
        std::lock_guard guard(lock);
        auto it = by_id.find(id);
        if (it == by_id.end()) return;
        auto range = by_time.equal_range(it->second);
        for (auto entry = range.first; entry != range.second; ++entry) {
            if (entry->second.first == id) {
                by_time.erase(entry);
                break;
            }
        }
        by_id.erase(it);
    }

   private:
    void Run() {
        std::unique_lock guard(lock);
        for (;;) {
            if (by_time.empty()) {
                changed.wait(guard);
                continue;
            }
            auto first = by_time.begin();
            if (Clock::now() < first->first) {
                changed.wait_until(guard, first->first);
                continue;
            }
            auto fire = std::move(first->second.second);
            by_id.erase(first->second.first);
            by_time.erase(first);
            // Outside the lock: what the interrupt lets go of may disarm a deadline of its own.
            guard.unlock();
            fire();
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    uint64_t next_id = 1;
    std::map<uint64_t, Clock::time_point> by_id;
    std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> by_time;
};

int64_t CountSetting(ClientContext& context, const char* name) {
    Value value;
    if (!context.TryGetCurrentSetting(name, value) || value.IsNull()) return 0;
    auto count = value.GetValue<uint64_t>();
    return count > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(count);
}

}  // namespace

namespace {

// "0" is no bound, as the settings say, though the engine's reader wants a unit after it.
bool NoBound(const std::string& text) {
    return text.empty() || text == "0";
}

}  // namespace

int64_t ConfinedByteSetting(ClientContext& context, const char* name) {
    Value value;
    if (!context.TryGetCurrentSetting(name, value) || value.IsNull()) return 0;
    auto text = value.ToString();
    if (NoBound(text)) return 0;
    try {
        auto bytes = DBConfig::ParseMemoryLimit(text);
        return bytes > static_cast<idx_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
    } catch (std::exception&) {
        return 0;
    }
}

namespace {

// The tighter of two bounds, 0 being none; `name` follows the one taken.
void Tighten(int64_t& bound, const char*& name, int64_t other, const char* other_name) {
    if (other > 0 && (bound <= 0 || other < bound)) {
        bound = other;
        name = other_name;
    }
}

struct Bounds {
    int64_t statement_ms = 0, memory = 0, spill = 0;
    const char* statement_setting = kSessionStatementTimeoutSetting;
    const char* memory_setting = kSessionMemoryLimitSetting;
    const char* spill_setting = kSessionTempLimitSetting;
};

Bounds BoundsOf(ClientContext& context) {
    Bounds bounds;
    if (IsRemoteSession(context)) {
        bounds.statement_ms = CountSetting(context, kSessionStatementTimeoutSetting);
        bounds.memory = ConfinedByteSetting(context, kSessionMemoryLimitSetting);
        bounds.spill = ConfinedByteSetting(context, kSessionTempLimitSetting);
    }
    if (context.client_data && context.client_data->tenant.IsActive()) {
        Tighten(bounds.statement_ms, bounds.statement_setting, CountSetting(context, kTenantStatementTimeoutSetting),
                kTenantStatementTimeoutSetting);
        Tighten(bounds.memory, bounds.memory_setting, ConfinedByteSetting(context, kTenantMemoryLimitSetting),
                kTenantMemoryLimitSetting);
        Tighten(bounds.spill, bounds.spill_setting, ConfinedByteSetting(context, kTenantTempLimitSetting),
                kTenantTempLimitSetting);
    }
    return bounds;
}

const std::string kStateKey = "quillmarsh_confined_resources";

// One statement's time limit: once the statement has ended, a deadline that fires meanwhile
// interrupts nothing (the connection may run its next statement by then).
struct StatementTicket {
    std::mutex lock;
    bool live = true;
    std::atomic<bool> fired{false};
};

// Every connection has one: a confined connection's holds its share and its statement's bounds;
// any other's takes the threads that run its statements and tasks out of every share.
class ConfinedResourcesState : public ClientContextState {
   public:
    std::shared_ptr<ConfinedShare> share;  // created at the first confined statement

    void Begin(ClientContext& context) {
        confined = IsConfined(context);
        if (confined && !share) share = std::make_shared<ConfinedShare>();
    }

    void QueryBegin(ClientContext& context) override {
        auto& thread = Thread();
        spill.reset();
        ticket.reset();
        if (!confined) {
            thread.statement.reset();
            thread.statement_spill.reset();
            thread.statement_owner = nullptr;
            return;
        }
        bounds = BoundsOf(context);
        share->memory_limit = bounds.memory;
        share->memory_setting = bounds.memory_setting;
        if (bounds.spill > 0) {
            spill = make_shared_ptr<StatementSpill>(bounds.spill, bounds.spill_setting, context.shared_from_this());
        }
        thread.statement = share;
        thread.statement_spill = spill;
        thread.statement_owner = this;
        if (bounds.statement_ms <= 0) return;
        ticket = std::make_shared<StatementTicket>();
        weak_ptr<ClientContext> weak = context.shared_from_this();
        deadline = StatementDeadlines::Get().Arm(Clock::now() + std::chrono::milliseconds(bounds.statement_ms),
                                                 [weak, ticket = ticket] {
                                                     // Declared first, so that the connection, if this was its last
                                                     // holder, goes only after the ticket's lock is released.
                                                     auto running = weak.lock();
                                                     if (!running) return;
                                                     std::lock_guard guard(ticket->lock);
                                                     if (!ticket->live) return;
                                                     ticket->fired = true;
                                                     running->Interrupt();
                                                 });
    }

    using ClientContextState::QueryEnd;
    void QueryEnd(ClientContext&, optional_ptr<ErrorData> error) override {
        bool timed_out = false;
        if (ticket) {
            std::lock_guard guard(ticket->lock);
            ticket->live = false;
            timed_out = ticket->fired;
        }
        if (deadline) StatementDeadlines::Get().Disarm(deadline);
        deadline = 0;
        if (spill) spill->End();
        auto& thread = Thread();
        if (thread.statement_owner == this) {
            thread.statement.reset();
            thread.statement_spill.reset();
            thread.statement_owner = nullptr;
        }
        if (!error || !error->HasError() || error->Type() != ExceptionType::INTERRUPT) return;
        if (timed_out) {
            *error =
                ErrorData(ExceptionType::INTERRUPT,
                          StringUtil::Format("The statement ran past its time limit of %lld ms (%s) and was stopped",
                                             static_cast<long long>(bounds.statement_ms), bounds.statement_setting));
        } else if (spill && spill->Stopped()) {
            *error = ErrorData(ExceptionType::INTERRUPT, spill->Refusal());
        }
    }

    void OnTaskStart(ClientContext&) override {
        TaskSlot slot;
        slot.owner = this;
        if (confined) {
            slot.share = share;
            slot.spill = spill;
        }
        Thread().tasks.push_back(std::move(slot));
    }

    void OnTaskStop(ClientContext&) override {
        auto& tasks = Thread().tasks;
        // A state registered while the task ran has no slot of its own.
        if (!tasks.empty() && tasks.back().owner == this) tasks.pop_back();
    }

   private:
    bool confined = false;
    Bounds bounds;
    uint64_t deadline = 0;
    std::shared_ptr<StatementTicket> ticket;
    shared_ptr<StatementSpill> spill;
};

shared_ptr<ConfinedResourcesState> StateOf(ClientContext& context) {
    return context.registered_state->GetOrCreate<ConfinedResourcesState>(kStateKey);
}

}  // namespace

ThreadMemoryBound::ThreadMemoryBound(int64_t limit, const char* setting) {
    TaskSlot slot;
    slot.owner = this;
    slot.share = std::make_shared<ConfinedShare>();
    slot.share->memory_limit = limit;
    slot.share->memory_setting = setting;
    Thread().tasks.push_back(std::move(slot));
}

ThreadMemoryBound::~ThreadMemoryBound() {
    auto& tasks = Thread().tasks;
    if (!tasks.empty() && tasks.back().owner == this) tasks.pop_back();
}

shared_ptr<TemporarySpaceAccount> TemporarySpaceAccount::Current() {
    return CurrentSpill();
}

void VerifyConfinedByteSetting(ClientContext&, SetScope, Value& value) {
    if (!value.IsNull() && !NoBound(value.ToString())) DBConfig::ParseMemoryLimit(value.ToString());
}

void ShareConfinedResources(ClientContext& context, std::shared_ptr<ConfinedShare> share) {
    StateOf(context)->share = std::move(share);
}

void BeginConfinedStatement(ClientContext& context) noexcept {
    try {
        StateOf(context)->Begin(context);
    } catch (...) {
        // The statement runs without its bounds rather than not at all.
    }
}

void LeaveConfinedShare() noexcept {
    auto& thread = Thread();
    thread.statement.reset();
    thread.statement_spill.reset();
    thread.statement_owner = nullptr;
}

void RegisterConfinedShareSettings(DBConfig& config) {
    InstallCountingAllocator();
    // The allocator of a database made with this configuration: its queries' vectors and string
    // heaps, and its buffer pool's pages.
    config.allocator = make_uniq<Allocator>(CountedDatabaseAllocate, CountedFree, CountedReallocate, nullptr);
    config.AddExtensionOption(kTenantStatementTimeoutSetting,
                              "Milliseconds a statement of a tenant connection may run before it is stopped (0: no "
                              "limit)",
                              LogicalType::UBIGINT, Value::UBIGINT(300000), nullptr, SetScope::GLOBAL);
    config.AddExtensionOption(kTenantMemoryLimitSetting,
                              "Memory outside the buffer pool that the statements of one tenant connection may hold "
                              "(0: no limit)",
                              LogicalType::VARCHAR, Value("1GiB"), VerifyConfinedByteSetting, SetScope::GLOBAL);
    config.AddExtensionOption(kTenantTempLimitSetting,
                              "Temporary-file space that the statements of one tenant connection may spill into (0: "
                              "no limit)",
                              LogicalType::VARCHAR, Value("4GiB"), VerifyConfinedByteSetting, SetScope::GLOBAL);
}

}  // namespace duckdb
