/*
 * Moves a catalog group to the residency its durable record asks for, either running with a leader
 * or hibernated, and reports the outcome as text that begins with "ok" on success. The activation
 * wraps itself as a host and passes through the lifecycle coordinator, which runs a
 * ResidencyAttempt. The attempt rereads the durable record between steps, so a newer generation
 * stops it instead of being overwritten. The same code picks idle groups for eviction, offers test
 * holds that pause an attempt, and publishes warm admission data.
 */
#include "extensions/murre/cluster/catalog_group_residency.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"

namespace duckdb {

namespace {

using Clock = MurreCatalogGroupLifecycleCoordinator::Clock;
using Deadline = MurreCatalogGroupLifecycleCoordinator::Deadline;

// Longer requests are cut to this, so a forgotten test hold cannot pause an attempt for more than
// 30 seconds.
constexpr std::uint64_t kHoldLimitMs = 30000;
constexpr auto kReadyPoll = std::chrono::milliseconds(25);

// Only the prefix counts, so a hook may return "ok" followed by details and still succeed.
bool BeginsWithOk(const std::string& text) {
    return text.rfind("ok", 0) == 0;
}

bool Reached(Deadline d) {
    // A default-constructed deadline stands for no deadline and is never reached.
    return d != Deadline{} && Clock::now() >= d;
}

// State of one test pause. The mutex guards the plain fields, and armed_flag mirrors armed so that
// the usual unarmed case needs no lock. A sleeping attempt notices rearming by the change of
// generation.
struct CatalogGroupHold {
    std::mutex mutex;
    std::string catalog_group;
    std::uint64_t hold_ms = 0;
    std::uint64_t generation = 0;
    std::uint64_t entered = 0;
    std::uint64_t completed = 0;
    bool armed = false;
    std::atomic<bool> armed_flag{false};
};

CatalogGroupHold& ReactivationHold() {
    static CatalogGroupHold hold;
    return hold;
}
CatalogGroupHold& ReadyHold() {
    static CatalogGroupHold hold;
    return hold;
}

std::string HoldText(const CatalogGroupHold& h) {
    return "catalog_group=" + h.catalog_group + ",hold_ms=" + std::to_string(h.hold_ms) +
           ",armed=" + (h.armed ? "true" : "false") + ",generation=" + std::to_string(h.generation);
}

std::string ArmHold(CatalogGroupHold& h, const std::string& catalog_group, std::uint64_t hold_ms) {
    std::lock_guard lock(h.mutex);
    // Counted up even when the call disarms, since that is what ends a pause in progress.
    ++h.generation;
    h.catalog_group = catalog_group;
    // A request for 45000 ms is stored as 30000. Zero, or an empty group name, leaves the hold
    // disarmed.
    h.hold_ms = std::min(hold_ms, kHoldLimitMs);
    h.entered = 0;
    h.completed = 0;
    h.armed = h.hold_ms != 0 && !catalog_group.empty();
    h.armed_flag.store(h.armed, std::memory_order_release);
    return HoldText(h);
}

std::string HoldStatus(CatalogGroupHold& h) {
    std::lock_guard lock(h.mutex);
    return HoldText(h) + ",entered=" + std::to_string(h.entered) + ",completed=" + std::to_string(h.completed);
}

// A hold fires once; a re-arm while it sleeps keeps it from counting as completed.
void EnterHold(CatalogGroupHold& h, const std::string& catalog_group) {
    // This cheap test can be out of date, so armed and the group name are checked again under the
    // mutex.
    if (!h.armed_flag.load(std::memory_order_acquire)) return;
    std::uint64_t generation = 0;
    std::uint64_t hold_ms = 0;
    {
        std::lock_guard lock(h.mutex);
        if (!h.armed || h.catalog_group != catalog_group) return;
        // Disarmed before the pause begins, so a second attempt on the same group passes straight
        // through.
        h.armed = false;
        h.armed_flag.store(false, std::memory_order_release);
        generation = h.generation;
        hold_ms = h.hold_ms;
        ++h.entered;
    }
    // Disarming or arming again (a new generation) ends the pause, as a server's stop does.
    runtime_test_hooks::PauseHold(hold_ms, [&] {
        // The pause starts after the block above has released the mutex; with it still held, this
        // check would deadlock. While the attempt sleeps, the status shows entered=1 and
        // completed=0.
        std::lock_guard lock(h.mutex);
        return h.generation != generation;
    });
    std::lock_guard lock(h.mutex);
    if (h.generation == generation) ++h.completed;
}

// Any known leader will do, not just this node. A missing status counts as not ready.
bool Ready(const std::optional<MurreMultiRaftGroupStatus>& status) {
    return status && status->state == MurreMultiRaftGroupState::running && status->resident &&
           status->leader_raft_id > 0;
}

// One try at reaching a target state. It keeps references to the host and the confirm hook, so
// both must outlive it; the converge function below holds them for the length of the call. Helpers
// that return an optional use an empty one to mean "carry on" and a text to end the attempt.
class ResidencyAttempt {
   public:
    ResidencyAttempt(MurreCatalogGroupResidencyHost& host, std::string catalog_group,
                     MurreCatalogGroupResidencyState target, Deadline deadline, const MurreResidencyHook& confirm)
        : host_(host),
          cg_(std::move(catalog_group)),
          target_(target),
          deadline_(deadline),
          confirm_(confirm),
          timeout_("dynamic_group_lifecycle_timeout," + cg_) {}

    std::string Run(const MurreResidencyHook& prepare) {
        // An attempt that spent its whole deadline waiting in the queue ends here, before the
        // prepare hook has any effect.
        if (Reached(deadline_)) return timeout_;
        if (prepare) {
            std::string r = prepare();
            if (!BeginsWithOk(r)) return r;
        }
        // The prepare hook may take time, so the durable record is read afresh before the group is
        // touched.
        if (auto r = DeadlineOrSuperseded()) return *r;
        EnterHold(ReactivationHold(), cg_);
        if (Reached(deadline_)) return timeout_;
        // The helpers that follow read rid_, so it has to be set before either branch runs.
        rid_ = host_.CatalogGroupRaftId(cg_);
        return target_.desired_resident ? MakeResident() : MakeHibernated();
    }

   private:
    std::optional<std::string> DeadlineOrSuperseded() {
        if (Reached(deadline_)) return timeout_;
        const auto now = host_.CatalogGroupResidency(cg_);
        // Both generation and wanted state must match. A target of generation 4 is superseded once
        // the record shows 5, even if the wanted state is the same, and an unregistered group is
        // superseded too.
        if (now.registered && now.residency_generation == target_.residency_generation &&
            now.desired_resident == target_.desired_resident)
            return std::nullopt;
        return MurreCatalogGroupResidencySupersededText(cg_, target_, now);
    }

    std::string Confirm() {
        if (!confirm_) return "ok";
        std::string r = confirm_();
        // Any successful answer is reduced to exactly "ok", which is what allows ReadyCheck to
        // compare it with a plain inequality.
        return BeginsWithOk(r) ? std::string("ok") : r;
    }

    // An empty result means "not ready yet, poll again". Readiness is tested a second time after
    // the confirm hook, because the group may lose its leader or its residency meanwhile. In that
    // case the next poll calls the hook again, so the hook has to tolerate repeated calls.
    std::optional<std::string> ReadyCheck() {
        if (!Ready(host_.StatusForGroup(rid_))) return std::nullopt;
        EnterHold(ReadyHold(), cg_);
        if (Reached(deadline_)) return timeout_;
        std::string c = Confirm();
        if (c != "ok") return c;
        if (auto r = DeadlineOrSuperseded()) return *r;
        if (Ready(host_.StatusForGroup(rid_))) return std::string("ok");
        return std::nullopt;
    }

    std::string MakeResident() {
        if (Reached(deadline_)) return timeout_;
        // A group this node already has is restarted if needed; one it lacks is created as
        // resident.
        if (host_.HasCatalogGroup(cg_)) {
            std::string error;
            if (!host_.RestartGroupIfNeeded(rid_, error)) return "dynamic_group_restart_failed," + rid_ + "," + error;
        } else {
            host_.EnsureCatalogGroup(cg_, true);
        }
        if (auto r = DeadlineOrSuperseded()) return *r;
        if (auto r = ReadyCheck()) return *r;
        // Without a deadline there is no polling: the single check above decides, and a group that
        // is not ready yet gives dynamic_group_not_ready.
        while (deadline_ != Deadline{}) {
            const auto now = Clock::now();
            if (now >= deadline_) break;
            // The last sleep is shortened to fit: with 10 ms left it sleeps 10 ms, not 25.
            std::this_thread::sleep_until(std::min(now + kReadyPoll, deadline_));
            if (auto r = ReadyCheck()) return *r;
        }
        if (Reached(deadline_)) return timeout_;
        return "dynamic_group_not_ready," + rid_;
    }

    std::string MakeHibernated() {
        if (host_.HasCatalogGroup(cg_)) {
            std::string error;
            // Hibernation can be refused, for example when the group is not idle, and the reason
            // is then passed on in the text.
            if (!host_.HibernateGroupIfIdle(rid_, error)) return "dynamic_group_hibernate_failed," + rid_ + "," + error;
        } else {
            // Creating the group hibernated registers it on this node without making it resident.
            host_.EnsureCatalogGroup(cg_, false);
        }
        if (Reached(deadline_)) return timeout_;
        std::string c = Confirm();
        if (!BeginsWithOk(c)) return c;
        // Checked last as well, so "ok" is returned only if the record still asked for this state
        // after the confirm hook ran.
        if (auto r = DeadlineOrSuperseded()) return *r;
        return "ok";
    }

    MurreCatalogGroupResidencyHost& host_;
    const std::string cg_;
    const MurreCatalogGroupResidencyState target_;
    const Deadline deadline_;
    const MurreResidencyHook& confirm_;
    // Built from cg_, which works because members are initialised in declaration order and cg_
    // comes earlier. Moving this field above cg_ would read an unconstructed string.
    const std::string timeout_;
    std::string rid_;
};

}  // namespace

std::string MurreCatalogGroupResidencySupersededText(const std::string& catalog_group,
                                                     const MurreCatalogGroupResidencyState& expected,
                                                     const MurreCatalogGroupResidencyState& observed) {
    return "dynamic_group_lifecycle_superseded," + catalog_group +
           ",expected_generation=" + std::to_string(expected.residency_generation) +
           ",observed_generation=" + std::to_string(observed.residency_generation) +
           ",expected_resident=" + (expected.desired_resident ? "true" : "false") +
           ",observed_resident=" + (observed.desired_resident ? "true" : "false");
}

std::string MurreConvergeCatalogGroupResidency(MurreCatalogGroupLifecycleCoordinator& coordinator,
                                               MurreResidencyHostLock host, const std::string& catalog_group,
                                               const MurreCatalogGroupResidencyState& target,
                                               MurreResidencyHook prepare, Deadline deadline,
                                               MurreResidencyHook confirm,
                                               const std::function<void()>& request_reconcile) {
    if (!target.registered) return "dynamic_group_residency_not_registered," + catalog_group;
    // Generation 0 with no wish for residency needs no action, so the coordinator is not involved.
    if (!target.desired_resident && target.residency_generation == 0) return "ok";
    // Everything is captured by value, so a queued action does not depend on the caller's
    // arguments staying alive.
    auto action = [host = std::move(host), catalog_group, target, prepare = std::move(prepare), deadline,
                   confirm = std::move(confirm)]() -> std::string {
        // Held only while the attempt runs; a queued attempt leaves the host free to go.
        const auto live = host ? host() : nullptr;
        if (!live) return "dynamic_group_lifecycle_stopped," + catalog_group;
        return ResidencyAttempt(*live, catalog_group, target, deadline, confirm).Run(prepare);
    };
    std::string result = coordinator.Run(catalog_group, target.residency_generation, target.desired_resident,
                                         std::move(action), deadline);
    // Any failure from the attempt, including a timeout or a superseded target, asks for a
    // reconcile so that the group is looked at again. The two early returns above do not.
    if (!BeginsWithOk(result) && request_reconcile) request_reconcile();
    return result;
}

// Picks the resident, quiesced group with the oldest activity and returns its name, or an empty
// string when none qualifies. The base group and the group asking for room are never chosen, and
// raft ids absent from the map are skipped.
std::string MurreChooseIdleCatalogGroupForEviction(
    const std::vector<MurreMultiRaftGroupStatus>& statuses, const std::string& base_group_id,
    const std::unordered_map<std::string, std::string>& catalog_group_by_raft_id, const std::string& requesting) {
    const std::string* chosen = nullptr;
    std::uint64_t chosen_tick = 0;
    for (const auto& s : statuses) {
        if (s.raft_group_id == base_group_id) continue;
        auto it = catalog_group_by_raft_id.find(s.raft_group_id);
        if (it == catalog_group_by_raft_id.end() || it->second == requesting) continue;
        if (!s.resident || s.quiesce_state != MurreQuiesceState::quiesced) continue;
        // The strict comparison keeps the first of equals: for ticks 40, 25 and 25 the second
        // group is chosen.
        if (!chosen || s.last_activity_tick < chosen_tick) {
            // Points into the caller's map, which does not change during the loop, so the name is
            // copied only once at the end.
            chosen = &it->second;
            chosen_tick = s.last_activity_tick;
        }
    }
    return chosen ? *chosen : std::string();
}

std::string MurreSetCatalogGroupReactivationHoldForTesting(const std::string& catalog_group, std::uint64_t hold_ms) {
    return ArmHold(ReactivationHold(), catalog_group, hold_ms);
}
std::string MurreCatalogGroupReactivationHoldStatusForTesting() {
    return HoldStatus(ReactivationHold());
}
std::string MurreSetCatalogGroupReadyHoldForTesting(const std::string& catalog_group, std::uint64_t hold_ms) {
    return ArmHold(ReadyHold(), catalog_group, hold_ms);
}
std::string MurreCatalogGroupReadyHoldStatusForTesting() {
    return HoldStatus(ReadyHold());
}

// The activation's side.

namespace {

// Forwards the host interface to an activation and owns a reference to it, so the activation
// cannot be destroyed in the middle of an attempt.
class ActivationResidencyHost final : public MurreCatalogGroupResidencyHost {
   public:
    explicit ActivationResidencyHost(std::shared_ptr<MurreMultiGroupRuntimeActivation> a) : a_(std::move(a)) {}
    MurreCatalogGroupResidencyState CatalogGroupResidency(const std::string& cg) override {
        return a_->CatalogGroupResidency(cg);
    }
    std::string CatalogGroupRaftId(const std::string& cg) override { return a_->CatalogGroupRaftId(cg); }
    bool HasCatalogGroup(const std::string& cg) override { return a_->HasCatalogGroup(cg); }
    bool RestartGroupIfNeeded(const std::string& rid, std::string& error) override {
        return a_->RestartGroupIfNeeded(rid, error);
    }
    void EnsureCatalogGroup(const std::string& cg, bool resident) override { a_->EnsureCatalogGroup(cg, resident); }
    bool HibernateGroupIfIdle(const std::string& rid, std::string& error) override {
        return a_->HibernateGroupIfIdle(rid, error);
    }
    std::optional<MurreMultiRaftGroupStatus> StatusForGroup(const std::string& rid) override {
        return a_->StatusForGroup(rid);
    }

   private:
    std::shared_ptr<MurreMultiGroupRuntimeActivation> a_;
};

}  // namespace

std::string MurreMultiGroupRuntimeActivation::ConvergeCatalogGroupResidency(
    const std::string& catalog_group, const MurreCatalogGroupResidencyState& target, MurreResidencyHook prepare,
    MurreCatalogGroupLifecycleCoordinator::Deadline deadline, MurreResidencyHook confirm) {
    // Only a weak reference goes into the queued action. If the activation is gone by the time it
    // runs, the null host turns into the dynamic_group_lifecycle_stopped text.
    MurreResidencyHostLock host = [weak = weak_from_this()]() -> std::shared_ptr<MurreCatalogGroupResidencyHost> {
        auto a = weak.lock();
        if (!a) return nullptr;
        return std::make_shared<ActivationResidencyHost>(std::move(a));
    };
    return MurreConvergeCatalogGroupResidency(*lifecycle_, std::move(host), catalog_group, target, std::move(prepare),
                                              deadline, std::move(confirm),
                                              [this] { RequestDurableRuntimeReconciliation(); });
}

MurreCatalogGroupResidencyState MurreMultiGroupRuntimeActivation::CatalogGroupResidency(
    const std::string& catalog_group) const {
    std::string base;
    std::shared_ptr<MurrePhysicalCatalogRegistry> catalogs;
    std::shared_ptr<MurrePhysicalCatalogReadLease> lease;
    {
        std::lock_guard lock(mutex_);
        if (group_records_.empty()) return {};
        base = group_records_.front().raft_group_id;
        catalogs = physical_catalogs_;
        lease = params_.control_catalog_lease;
    }
    // Relaxed order is enough, as the counter orders no other data.
    residency_reads_.fetch_add(1, std::memory_order_relaxed);
    if (catalogs) {
        // With physical catalogs the lease comes from the base group and replaces the one from the
        // parameters, and a missing lease is an error rather than "not registered".
        lease = catalogs->AcquireReadCatalog(base);
        if (!lease) throw InvalidInputException("dynamic group residency control catalog is not resident");
    }
    // Created after the lease and so destroyed before it, which keeps the leased catalog available
    // for the whole read.
    Connection connection(db_);
    if (lease) lease->BindInternalConnection(connection);
    auto statement = connection.Prepare(
        "SELECT desired_resident, residency_generation FROM murre_internal.catalog_group_registry "
        "WHERE owner_group_id = ? AND catalog_group = ?");
    if (statement->HasError())
        throw InvalidInputException("dynamic group residency read failed: %s", statement->GetError());
    // The name is bound as a parameter, so quotes in it need no escaping.
    vector<Value> values{Value(base), Value(catalog_group)};
    auto result = statement->Execute(values, false);
    if (!result) throw InvalidInputException("dynamic group residency read failed: %s", "no result");
    if (result->HasError()) throw InvalidInputException("dynamic group residency read failed: %s", result->GetError());
    auto chunk = result->Fetch();
    // Anything but exactly one row in the first chunk is treated as no registration.
    if (!chunk || chunk->size() != 1) return {};
    const Value desired = chunk->GetValue(0, 0);
    const Value generation = chunk->GetValue(1, 0);
    // A row with a missing field is not a usable registration.
    if (desired.IsNull() || generation.IsNull()) return {};
    MurreCatalogGroupResidencyState state;
    state.registered = true;
    state.desired_resident = desired.GetValue<bool>();
    state.residency_generation = generation.GetValue<uint64_t>();
    return state;
}

bool MurreMultiGroupRuntimeActivation::HibernateGroupIfIdle(const std::string& raft_group_id, std::string& error) {
    const auto registry = RegistryCopy();
    if (!registry) {
        error = "multi-group runtime is not active";
        return false;
    }
    if (!registry->HibernateGroupIfIdle(raft_group_id, error)) return false;
    // Tracking stops only after the group has really hibernated; a refusal leaves it in place.
    // RestartGroupIfNeeded starts it again.
    ForgetPreferredLeaderConvergence(raft_group_id);
    return true;
}

std::string MurreMultiGroupRuntimeActivation::IdleCatalogGroupForEviction(const std::string& requesting) const {
    std::shared_ptr<MurreMultiRaftRuntimeRegistry> registry;
    std::string base;
    std::unordered_map<std::string, std::string> catalog_groups;
    {
        std::lock_guard lock(mutex_);
        registry = registry_;
        if (!group_records_.empty()) base = group_records_.front().raft_group_id;
        // The map is copied under the lock so that collecting the statuses and choosing a group
        // can run without it.
        for (const auto& [rid, record] : groups_by_raft_id_) catalog_groups.emplace(rid, record.catalog_group);
    }
    if (!registry) return {};
    return MurreChooseIdleCatalogGroupForEviction(registry->Statuses(), base, catalog_groups, requesting);
}

std::uint64_t MurreMultiGroupRuntimeActivation::ResidentGroupCount() const {
    std::shared_ptr<MurreResidentGroupAdmission> admission;
    {
        std::lock_guard lock(mutex_);
        admission = resident_admission_;
    }
    // The count is atomic and is read after the lock is released, so it may already have changed
    // when the caller uses it. No admission object means 0.
    return admission ? admission->resident.load(std::memory_order_acquire) : 0;
}

MurreCatalogGroupWarmAdmission MurreMultiGroupRuntimeActivation::PublishedCatalogGroupWarmAdmission(
    const std::string& raft_group_id) const {
    MurreCatalogGroupWarmAdmission w;
    auto* rt = ReadRuntime(raft_group_id);
    // A group without a runtime here gives the default value, not an error.
    if (!rt) return w;
    w.lifecycle_state = static_cast<std::uint8_t>(rt->PublishedLifecycleState());
    w.leader_raft_id = rt->PublishedWarmAdmissionLeaderId();
    w.fence = rt->WarmAdmissionFence();
    return w;
}

bool MurreMultiGroupRuntimeActivation::PublishCatalogGroupWarmAdmissionFence(const std::string& raft_group_id,
                                                                             std::uint64_t generation,
                                                                             std::uint64_t mutation_index) const {
    // The runtime throws on generation 0; to the caller that is simply no fence published.
    if (generation == 0) return false;
    auto* rt = ReadRuntime(raft_group_id);
    // False covers an unknown group as well as a fence the runtime did not accept.
    return rt && rt->PublishWarmAdmissionFence(generation, mutation_index);
}

}  // namespace duckdb
