#pragma once
// One attached DuckDB file per Raft group of a node: prepared and stamped with its owner, held
// by one apply owner, read under leases, detached by the last reader once closed. Lookups by
// group id are lock-free; only the publication of a new group takes the registry mutex.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/striped_counter.hpp"
#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

class AttachedDatabase;
class Connection;
class DatabaseInstance;
class FileSystem;
class MurrePhysicalCatalogReadLease;

struct MurrePhysicalCatalogBinding {
    std::string group_id;
    std::string alias;
    std::string database_path;
};

struct MurrePhysicalCatalogStatus {
    std::string group_id;
    std::string alias;
    std::string database_path;
    bool attached = false;
    bool apply_open = false;
    bool detach_pending = false;
    std::uint64_t active_readers = 0;
    std::uint64_t attach_count = 0;
    std::uint64_t detach_count = 0;
    std::uint64_t detach_failures = 0;
};

struct MurrePhysicalCatalogState {
    static constexpr std::uint8_t kAttached = 1;
    static constexpr std::uint8_t kApplyOpen = 2;
    static constexpr std::uint8_t kDetachPending = 4;

    MurrePhysicalCatalogState(std::string group, std::string alias_name, std::string path)
        : group_id(std::move(group)), alias(std::move(alias_name)), database_path(std::move(path)) {}

    const std::string group_id;
    const std::string alias;
    const std::string database_path;
    std::mutex lock;
    // Reader references taken without a lease count here, and ReleaseReadCatalog releases here.
    static constexpr std::size_t kUnleasedReaderStripe = 0;

    // Every lease reads the flags and writes the count: the flags on a cache line of their own,
    // the count striped so leases on different cores do not contend. A lease releases the stripe
    // it counted in; the count is the sum of the stripes.
    alignas(64) std::atomic<std::uint8_t> flags{0};
    qm::StripedCounter active_readers;
    std::atomic<std::uint64_t> attach_count{0};
    std::atomic<std::uint64_t> detach_count{0};
    std::atomic<std::uint64_t> detach_failures{0};

    MurrePhysicalCatalogBinding Binding() const { return {group_id, alias, database_path}; }

   private:
    friend class MurrePhysicalCatalogRegistry;
    // The attachment the registry made: the alias alone could since name another file.
    mutable std::mutex attachment_lock;
    duckdb::weak_ptr<AttachedDatabase> attachment;
};

class MurrePhysicalCatalogRegistry : public std::enable_shared_from_this<MurrePhysicalCatalogRegistry> {
   public:
    struct CatalogIndexEntry {
        std::uint64_t hash = 0;
        std::shared_ptr<MurrePhysicalCatalogState> state;
    };
    struct CatalogIndex {
        explicit CatalogIndex(std::uint64_t slot_count);
        const std::uint64_t capacity;
        std::unique_ptr<std::atomic<CatalogIndexEntry*>[]> slots;
    };

    explicit MurrePhysicalCatalogRegistry(DatabaseInstance& db);
    // The owner's handle. Leases then hold the registry through one of several stripe anchors,
    // each with a reference count of its own, instead of all counting on the registry's; the
    // registry lives while the handle or any lease does. A registry made with make_shared
    // works the same, with every lease counting on its one reference count.
    static std::shared_ptr<MurrePhysicalCatalogRegistry> Create(DatabaseInstance& db);
    ~MurrePhysicalCatalogRegistry();
    MurrePhysicalCatalogRegistry(const MurrePhysicalCatalogRegistry&) = delete;
    MurrePhysicalCatalogRegistry& operator=(const MurrePhysicalCatalogRegistry&) = delete;

    // 16 lowercase hex digits of the FNV-1a value of the id's bytes.
    static std::string CatalogDigestForGroup(const std::string& group_id);
    static std::string CatalogAliasForGroup(const std::string& group_id);
    static std::string CatalogPathForGroup(FileSystem& fs, const std::string& root, const std::string& group_id);
    static void InsertCatalogIndexEntry(CatalogIndex& index, CatalogIndexEntry* entry, std::memory_order order);

    MurrePhysicalCatalogBinding PrepareCatalog(const MurreMultiRaftApplyTargetRef& ref);
    MurrePhysicalCatalogBinding OpenApplyCatalog(const MurreMultiRaftApplyTargetRef& ref);
    // True when detached or not registered; false while the detach is pending.
    bool CloseApplyCatalog(const std::string& group_id);
    // True when detached or still held by an apply owner; false while pending or not registered.
    bool ClosePreparedCatalog(const std::string& group_id);

    std::shared_ptr<MurrePhysicalCatalogState> FindCatalog(const std::string& group_id) const;
    bool TryStatus(const std::string& group_id, MurrePhysicalCatalogStatus& out) const;
    std::vector<MurrePhysicalCatalogStatus> Statuses() const;

    // Binds the whole group catalog; refuses other catalogs, ATTACH, DETACH and ALTER DATABASE.
    void BindInternalConnection(Connection& connection, const MurrePhysicalCatalogBinding& binding) const;

    // Null when the group is not registered or its catalog is not open.
    std::shared_ptr<MurrePhysicalCatalogReadLease> AcquireReadCatalog(const std::string& group_id);
    // Drops one reader reference taken without a lease.
    void ReleaseReadCatalog(const std::shared_ptr<MurrePhysicalCatalogState>& state);
    // Binds the schemas of one catalog UUID and one storage-owner tenant in the leased group.
    void BindUserConnection(Connection& connection, const MurrePhysicalCatalogReadLease& lease,
                            const std::string& catalog_uuid, std::uint32_t storage_owner_tenant) const;
    // Binds the leased group catalog with a user scope that no schema matches: the connection
    // runs functions, and reaches no tenant's schema and none of the group's own tables.
    void BindUnscopedConnection(Connection& connection, const MurrePhysicalCatalogReadLease& lease) const;
    bool BindConnectionToDefault(Connection& connection) const noexcept;

    DatabaseInstance& Database() const { return db_; }
    const std::string& ControlCatalog() const { return control_catalog_; }
    std::uint64_t IndexCapacity() const;

    // Process-wide test hooks, armed only by the lifecycle probe and the tests.
    static void ArmPrepareHoldForTesting(std::uint64_t group_hash, std::uint64_t delay_ms);
    static bool PrepareHoldActiveForTesting();
    static void InjectDetachFailuresForTesting(std::uint64_t count);
    static std::uint64_t GroupHash(const std::string& group_id);

   private:
    void PublishCatalogLocked(const std::shared_ptr<MurrePhysicalCatalogState>& state);
    void AttachCatalog(MurrePhysicalCatalogState& state);
    void ValidatePhysicalIdentity(MurrePhysicalCatalogState& state);
    bool DetachIfUnusedLocked(MurrePhysicalCatalogState& state);
    void ReleaseReader(MurrePhysicalCatalogState& state, std::size_t stripe);
    const CatalogIndexEntry* FindEntry(const std::string& group_id) const;
    MurrePhysicalCatalogState* FindState(const std::string& group_id) const;
    std::shared_ptr<MurrePhysicalCatalogRegistry> LeaseOwnerReference(std::size_t stripe);
    void ReleaseAnchors();
    // Throws, and forgets the attachment, when the alias no longer names the file it attached.
    void VerifyAttachment(MurrePhysicalCatalogState& state, bool state_locked) const;
    static void InstallInternalScope(Connection& connection, const std::string& alias);

    DatabaseInstance& db_;
    std::string control_catalog_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<CatalogIndexEntry>> entries_;
    std::vector<std::unique_ptr<CatalogIndex>> indexes_;
    alignas(64) std::atomic<CatalogIndex*> index_{nullptr};
    alignas(64) char after_index_ = 0;
    std::unordered_map<std::string, std::string> aliases_;

    struct alignas(64) StripeAnchor {
        std::atomic<bool> busy{false};
        std::shared_ptr<MurrePhysicalCatalogRegistry> owner;
    };
    std::array<StripeAnchor, qm::StripedCounter::kStripes> anchors_;
    static void LockAnchor(StripeAnchor& anchor);
    struct AnchorBox;
    struct HandleBox;

    friend class MurrePhysicalCatalogReadLease;
};

}  // namespace duckdb
