/*
 * Drives in-memory state machines through one snapshot taken from a source machine and throws at
 * the first broken expectation, or returns "ok". The source commits four payloads and snapshots
 * them; its descriptor and first chunk are then fed to new machines that must refuse, restore or
 * report damage. The steps share the source and the descriptor, so their order matters: the source
 * moves past the snapshot index only after the restored copy has been compared with it.
 */
#include "extensions/murre/probes/raft/snapshot_boundary_probe.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {
namespace snapshot_boundary_probe {

using Machine = std::unique_ptr<MurreMemoryStateMachine>;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

nuraft::ptr<nuraft::buffer> BufferOf(const std::string& bytes) {
    auto buffer = nuraft::buffer::alloc(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer->data_begin(), bytes.data(), bytes.size());
    return buffer;
}

struct Facts {
    std::uint64_t applied, payloads, digest, failures;
    std::string error;
};

// The two accessors run before the mutex is taken; std::mutex is not recursive, so they may move
// under the lock only if neither takes it. The fields are therefore not one atomic view, which is
// enough while nothing else commits to the machine.
Facts Read(MurreMemoryStateMachine& m) {
    std::uint64_t applied = m.last_commit_index();
    auto error = m.LastApplyError();
    std::lock_guard<std::mutex> lock(m.mutex);
    return {applied, m.committed_payload_count, m.committed_hash, m.failed_install_count, error};
}

bool Latched(MurreMemoryStateMachine& m) {
    return m.install_latch.load(std::memory_order_acquire);
}

}  // namespace snapshot_boundary_probe

std::string ProbeMurreRaftSnapshotBoundary(DatabaseInstance& database) {
    return ProbeMurreRaftSnapshotBoundaryInternal(
        database, [](DatabaseInstance& db) { return std::make_unique<MurreMemoryStateMachine>(db, "", nullptr); });
}

std::string ProbeMurreRaftSnapshotBoundaryInternal(DatabaseInstance& database,
                                                   const MurreProbeStateMachineFactory& make) {
    using namespace snapshot_boundary_probe;
    // The long last payload is there to push the snapshot past one chunk; the checks on the first
    // read and on the chunk count fail if it does not.
    const std::vector<std::string> payloads = {"snapshot-probe-0", "snapshot-probe-1", "snapshot-probe-2",
                                               std::string(65659, 'x')};
    Machine s = make(database);
    // Log indexes start at 1, so the four payloads land on 1 to 4 and the descriptor below names
    // index 4.
    for (std::uint64_t i = 0; i < payloads.size(); i++) s->commit(i + 1, *BufferOf(payloads[i]));

    nuraft::snapshot meta(payloads.size(), 1, nuraft::cs_new<nuraft::cluster_config>(), 0,
                          nuraft::snapshot::logical_object);
    bool called = false, result = false;
    nuraft::ptr<std::exception> thrown;
    // The handler writes to locals by reference and they are read right after create_snapshot, so
    // completion has to arrive before that call returns.
    nuraft::async_result<bool>::handler_type done = [&](bool& ok, nuraft::ptr<std::exception>& error) {
        called = true;
        result = ok;
        thrown = error;
    };
    s->create_snapshot(meta, done);
    if (!called) Fail("snapshot boundary probe create_snapshot did not invoke callback");
    auto stored = s->last_snapshot();
    if (!result || thrown || !stored) Fail("snapshot boundary probe failed to create a local snapshot");
    // Receivers hold no byte past the size the descriptor announces.
    meta.set_size(stored->size());

    void* context = nullptr;
    nuraft::ptr<nuraft::buffer> first;
    // Starts as true, and first as null, so a read that leaves its outputs untouched fails the
    // check.
    bool last = true;
    if (s->read_logical_snp_obj(meta, context, 0, first, last) < 1 || !first || last) {
        Fail("snapshot boundary probe failed to read a non-final first chunk");
    }

    Machine a = make(database);
    std::uint64_t id = 0;
    a->save_logical_snp_obj(meta, id, *first, true, false);
    if (!Latched(*a)) Fail("snapshot boundary probe did not mark partial snapshot install in progress");
    // Operand order matters: apply_snapshot has to return false first, and only then is the latch
    // read to see that it was cleared.
    if (a->apply_snapshot(meta) || Latched(*a))
        Fail("snapshot boundary probe did not clear incomplete snapshot install");

    Machine b = make(database);
    // Object 1 arrives with no object 0 before it. The id is passed by reference and must still be
    // 1 afterwards, with no latch set and nothing to apply.
    id = 1;
    b->save_logical_snp_obj(meta, id, *first, false, false);
    if (id != 1 || Latched(*b) || b->apply_snapshot(meta)) {
        Fail("snapshot boundary probe accepted out-of-order snapshot chunk or leaked install state");
    }

    Machine r = make(database);
    std::string bytes;
    std::uint64_t chunks = 0;
    MurreCopyLogicalSnapshot(*s, r.get(), meta, bytes, chunks);
    if (chunks < 2) Fail("snapshot boundary probe did not exercise chunked logical snapshot transfer");
    if (!r->apply_snapshot(meta)) Fail("snapshot boundary probe failed to install snapshot");
    auto restored = Read(*r), source = Read(*s);
    if (restored.applied != payloads.size() || restored.payloads != source.payloads ||
        restored.digest != source.digest) {
        Fail("snapshot boundary probe restored state diverged");
    }

    // A machine that already holds the snapshot's own index takes the install as a retry that
    // only stores bytes; one past the index is used and must refuse.
    s->commit(payloads.size() + 1, *BufferOf("snapshot-probe-after"));
    bytes.clear();
    MurreCopyLogicalSnapshot(*s, s.get(), meta, bytes, chunks);
    auto used = Read(*s);
    // Facts are read again after apply_snapshot, since the refusal must show up in the failure
    // count and in the error text.
    if (s->apply_snapshot(meta) || (used = Read(*s)).failures == 0 ||
        used.error.find("fresh state machine") == std::string::npos) {
        Fail("snapshot boundary probe accepted install into non-fresh state machine");
    }

    bytes.clear();
    MurreCopyLogicalSnapshot(*s, nullptr, meta, bytes, chunks);
    // Flips one bit and keeps the length, so the size in the descriptor still fits and the refusal
    // has to come from the checksum.
    if (!bytes.empty()) bytes.back() ^= 1;
    Machine c = make(database);
    id = 0;
    c->save_logical_snp_obj(meta, id, *BufferOf(bytes), true, true);
    auto damaged = Read(*c);
    if (c->apply_snapshot(meta) || (damaged = Read(*c)).failures == 0 ||
        damaged.error.find("checksum") == std::string::npos) {
        Fail("snapshot boundary probe accepted corrupted snapshot artifact");
    }
    return "ok";
}

}  // namespace duckdb
