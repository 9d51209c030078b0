/*
 * Runs scripted open, save, close and reopen cycles on a durable state manager in a scratch
 * directory, once with the segmented log and once with the encrypted DuckDB log. Both scripts save
 * the same kind of altered configuration and server state, drop the manager, and compare what a
 * new one reads from disk. A broken expectation throws and leaves the marked directory for the
 * next run to wipe; only a run that gets to its end removes it. The opener is a parameter, so a
 * caller can supply its own way of building the manager.
 */
#include "extensions/murre/probes/raft/state_manager_probes.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/raft/flip_byte.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"

namespace duckdb {
namespace state_manager_probes {

using ProbedManager = std::unique_ptr<MurreDurableStateManager>;

[[noreturn]] void Fail(const char* text) {
    throw InternalException(text);
}

// Peers n0 and n1 are voters and n2 is the learner, with i + 1 as the last field, so the learner
// is number 3. ThreeWithLearner relies on that, and Members uses the same names and numbers.
MurreClusterOptions Options(const std::string& directory, const std::string& backend) {
    MurreClusterOptions options;
    options.raft_log_dir = directory;
    options.raft_log_store = backend;
    for (std::uint64_t i = 0; i < 3; i++) {
        options.peers.push_back(
            {"n" + std::to_string(i), i < 2 ? "voter" : "learner", MurreUri("murre:localhost", true), i + 1});
    }
    return options;
}

// Ports follow the base: 41000 gives 41000, 41001 and 41002 for ids 1, 2 and 3.
std::vector<MurreRaftPeerEndpoint> Members(std::uint64_t base_port) {
    std::vector<MurreRaftPeerEndpoint> members;
    for (std::uint64_t i = 0; i < 3; i++) {
        members.push_back({i + 1, "n" + std::to_string(i), "murre:127.0.0.1:" + std::to_string(base_port + i)});
    }
    return members;
}

// get_server looks up by server id, not by position, and gives null for an unknown id, hence the
// second null test.
bool ThreeWithLearner(const nuraft::ptr<nuraft::cluster_config>& config) {
    if (!config || config->get_servers().size() != 3) return false;
    auto third = config->get_server(3);
    return third && third->is_learner();
}

bool ConfigIs(const nuraft::ptr<nuraft::cluster_config>& config, std::uint64_t index, const std::string& context) {
    return config && config->get_log_idx() == index && config->get_user_ctx() == context;
}

// The values differ from those of a fresh srv_state (term 0, election timer allowed, not catching
// up), so a manager that returned a default state would not pass StateIs.
nuraft::srv_state ProbeState() {
    nuraft::srv_state state;
    state.set_term(77);
    state.set_voted_for(1);
    state.allow_election_timer(false);
    state.set_catching_up(true);
    state.set_receiving_snapshot(false);
    return state;
}

// With full unset only the term and the vote are compared; with it set, the election timer and
// catching-up flags must have survived too.
bool StateIs(const nuraft::ptr<nuraft::srv_state>& state, bool full) {
    return state && state->get_term() == 77 && state->get_voted_for() == 1 &&
           (!full || (!state->is_election_timer_allowed() && state->is_catching_up()));
}

// Runs an open that must be refused as damaged; fails with `text` when it is not.
void ExpectDamagedRefused(const std::function<void()>& open, const char* text) {
    if (!MurreProbeRefusedWith(open, {"checksum", "invalid", "truncated"})) Fail(text);
}

std::string ReadWholeFile(FileSystem& fs, const std::string& path) {
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    std::string bytes(handle->GetFileSize(), '\0');
    // The length is taken once from the open handle and read from offset 0; an empty file skips
    // the read and gives an empty string.
    if (!bytes.empty()) handle->Read(bytes.data(), bytes.size(), 0);
    handle->Close();
    return bytes;
}

}  // namespace state_manager_probes

MurreProbeStateManagerOpener MurreDurableStateManagerOpener() {
    return [](FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& members, const MurreClusterOptions& options) {
        return std::make_unique<MurreDurableStateManager>(fs, members, options);
    };
}

void CorruptDurableRaftStateManagerFile(FileSystem& fs, const std::string& path) {
    if (!MurreFlipProbeFileBit(fs, path, 16, 1, "durable Raft state manager probe write made no progress")) {
        throw InternalException("durable Raft state manager probe file too small to corrupt");
    }
}

std::string ProbeDurableMurreRaftStateManager(FileSystem& fs, const std::string& directory) {
    return ProbeDurableMurreRaftStateManagerInternal(fs, directory, MurreDurableStateManagerOpener());
}

std::string ProbeDurableMurreRaftStateManagerInternal(FileSystem& fs, const std::string& d,
                                                      const MurreProbeStateManagerOpener& open) {
    using namespace state_manager_probes;
    // Tested before the scratch call, which would otherwise be asked to remove and create an empty
    // path.
    if (d.empty()) throw InvalidInputException("durable Raft state manager probe directory must not be empty");
    const char* label = kMurreDurableStateManagerProbeLabel;
    MurreFreshProbeScratch(fs, label, d);
    const auto options = Options(d, "segmented");
    const auto members = Members(41000);
    // Each open gets the same directory, members and options, so differences between two opens can
    // come only from what is on disk.
    auto reopen = [&] { return open(fs, members, options); };

    // The directory holds just the marker here, so the configuration must be built from the
    // members and options, learner included.
    ProbedManager m = reopen();
    auto config = m->load_config();
    if (!ThreeWithLearner(config)) Fail("durable Raft state manager probe loaded wrong initial config");
    config->set_log_idx(42);
    config->set_user_ctx("durable-state-manager-probe");
    m->save_config(*config);
    m->save_state(ProbeState());
    config.reset();
    // The manager is dropped before reopening. A plain m = reopen() would construct the new one
    // while the old one was still alive on the same directory.
    m.reset();

    m = reopen();
    config = m->load_config();
    if (!ConfigIs(config, 42, "durable-state-manager-probe") || !ThreeWithLearner(config)) {
        Fail("durable Raft state manager probe reloaded wrong config");
    }
    if (!StateIs(m->read_state(), true)) Fail("durable Raft state manager probe reloaded wrong state");
    config.reset();
    m.reset();

    // Both temporary files are well-formed checksummed records around junk text, so a manager that
    // picked one up could not be saved by the checksum; it has to ignore them by name.
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(d, "raft-config.bin.tmp"), "stale-config-temp-must-be-ignored");
    MurreWriteChecksummedDurableRecord(fs, fs.JoinPath(d, "raft-state.bin.tmp"), "stale-state-temp-must-be-ignored");
    m = reopen();
    if (!ConfigIs(m->load_config(), 42, "durable-state-manager-probe")) {
        Fail("durable Raft state manager probe used stale config temp file");
    }
    if (!StateIs(m->read_state(), false)) Fail("durable Raft state manager probe used stale state temp file");
    m.reset();

    // Only the state file is damaged and the configuration stays intact, so the refusal must come
    // from the state.
    CorruptDurableRaftStateManagerFile(fs, fs.JoinPath(d, "raft-state.bin"));
    ExpectDamagedRefused([&] { m = reopen(); }, "durable Raft state manager probe accepted corrupted state");
    m.reset();

    // Starts over, because the damaged state file would refuse the next open before the
    // configuration could be tested.
    MurreFreshProbeScratch(fs, label, d);
    m = reopen();
    config = m->load_config();
    if (!config || config->get_servers().size() != 3) {
        Fail("durable Raft state manager probe failed config corruption setup");
    }
    // Index 84 and a new context set this round apart from the 42 saved earlier. No state is
    // saved, which leaves the configuration as the only record to damage.
    config->set_log_idx(84);
    config->set_user_ctx("durable-state-manager-config-corruption-probe");
    m->save_config(*config);
    config.reset();
    m.reset();
    CorruptDurableRaftStateManagerFile(fs, fs.JoinPath(d, "raft-config.bin"));
    ExpectDamagedRefused([&] { m = reopen(); }, "durable Raft state manager probe accepted corrupted config");
    m.reset();

    MurreRemoveProbeScratch(fs, label, d);
    return "ok";
}

std::string ProbeEncryptedDuckDBMurreRaftStateManager(FileSystem& fs, const std::string& directory) {
    return ProbeEncryptedDuckDBMurreRaftStateManagerInternal(fs, directory, MurreDurableStateManagerOpener());
}

std::string ProbeEncryptedDuckDBMurreRaftStateManagerInternal(FileSystem& fs, const std::string& d,
                                                              const MurreProbeStateManagerOpener& open) {
    using namespace state_manager_probes;
    if (d.empty()) {
        throw InvalidInputException("encrypted DuckDB Raft state manager probe directory must not be empty");
    }
    const char* label = kMurreEncryptedStateManagerProbeLabel;
    MurreFreshProbeScratch(fs, label, d);
    // The key lives inside the scratch directory, so it must be written after the fresh start,
    // which wipes the directory, and it goes away with the final removal.
    const auto key_file = fs.JoinPath(d, "raft-log.key");
    {
        const std::string key = kMurreEncryptedStateManagerProbeKey;
        auto handle = fs.OpenFile(key_file, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE_NEW);
        MurreWriteAll(fs, *handle, key.data(), key.size(),
                      "encrypted DuckDB Raft state manager probe key write made no progress");
        // Synced and closed before the path is handed to a manager, so the first open finds the
        // complete key.
        handle->Sync();
        handle->Close();
    }
    auto options = Options(d, "duckdb_encrypted");
    options.raft_log_encryption_key_file = key_file;
    const auto members = Members(42000);
    auto reopen = [&] { return open(fs, members, options); };
    // The payload and the context double as search markers: further down the raw database file is
    // scanned for them.
    const std::string payload = "duckdb-state-manager-encrypted-log";
    const std::string context = "duckdb-state-manager-encrypted-config";

    ProbedManager m = reopen();
    if (m->backend() != "duckdb_encrypted" || !m->encrypted()) {
        Fail("encrypted DuckDB Raft state manager probe selected wrong log backend");
    }
    auto config = m->load_config();
    if (!ThreeWithLearner(config)) Fail("encrypted DuckDB Raft state manager probe loaded wrong initial config");
    config->set_log_idx(42);
    config->set_user_ctx(context);
    m->save_config(*config);
    m->save_state(ProbeState());
    config.reset();
    {
        auto log = m->load_log_store();
        auto entry = MurreMakeRaftLogEntry(1, payload);
        // The operands run in order: the first append into an empty log must return index 1, then
        // flush must succeed, and only then is index 1 expected to be durable.
        if (!log || log->append(entry) != 1 || !log->flush() || log->last_durable_index() != 1) {
            Fail("encrypted DuckDB Raft state manager probe failed to append durable log entry");
        }
    }
    // The log pointer went out of scope with the block above, so this probe holds nothing of the
    // old manager when the next one opens.
    m.reset();

    m = reopen();
    if (m->backend() != "duckdb_encrypted" || !m->encrypted()) {
        Fail("encrypted DuckDB Raft state manager probe reloaded wrong log backend");
    }
    const auto key_id = MurreDurableStorageEncryptionKeyId(m->duckdb_store(), m->shared_store());
    // rfind with position 0 is a prefix test: it returns 0 only when the id begins with "sha256:".
    if (key_id.rfind("sha256:", 0) != 0) Fail("encrypted DuckDB Raft state manager probe missing log key id");
    config = m->load_config();
    if (!ConfigIs(config, 42, context) || !ThreeWithLearner(config)) {
        Fail("encrypted DuckDB Raft state manager probe reloaded wrong config");
    }
    config.reset();
    if (!StateIs(m->read_state(), true)) Fail("encrypted DuckDB Raft state manager probe reloaded wrong state");
    {
        auto log = m->load_log_store();
        // One entry at index 1 means that the next free slot is 2; the payload must also read back
        // unchanged.
        if (!log || log->start_index() != 1 || log->next_slot() != 2 ||
            MurreLogEntryPayloadString(log->entry_at(1)) != payload) {
            Fail("encrypted DuckDB Raft state manager probe reloaded wrong log entry");
        }
    }
    m.reset();

    const auto config_file = fs.JoinPath(d, "raft-config.bin");
    // Both facts must be taken before the legacy file is written below, since that write creates
    // raft-config.bin itself.
    const bool plaintext_config_file = fs.FileExists(config_file);
    const bool plaintext_state_file = fs.FileExists(fs.JoinPath(d, "raft-state.bin"));
    bool plaintext_seen = false;
    const auto database = fs.JoinPath(fs.JoinPath(d, "duckdb-log"), "raft-log.duckdb");
    if (fs.FileExists(database)) {
        auto bytes = ReadWholeFile(fs, database);
        // Five texts are looked for: the log payload, the configuration context and the three
        // member addresses. A hit sets the flag and does not fail the probe, so the caller judges
        // it.
        for (const auto& marker : {payload, context, members[0].uri, members[1].uri, members[2].uri}) {
            plaintext_seen = plaintext_seen || bytes.find(marker) != std::string::npos;
        }
    }
    MurreWriteChecksummedDurableRecord(fs, config_file, "legacy-plaintext-config");
    bool legacy_rejected = false;
    try {
        // The probe passes over an open that succeeds here and reports it as
        // legacy_plaintext_rejected=false. A refusal counts only when its message names the
        // plaintext blob; another DuckDB exception also yields false.
        m = reopen();
        m.reset();
    } catch (const Exception& e) {
        m.reset();
        legacy_rejected = ErrorData(e).RawMessage().find("plaintext durable Raft manager blob") != std::string::npos;
    }
    MurreRemoveProbeScratch(fs, label, d);
    auto flag = [](bool v) { return v ? "true" : "false"; };
    // The backend and encryption parts are literals because a manager with other values has
    // already failed above. The flags that follow are measured, such as
    // plaintext_config_file=false when no such file was found.
    return std::string("ok,backend=duckdb_encrypted,encrypted=true,key_id=") + key_id +
           ",manager_blobs=duckdb,plaintext_config_file=" + flag(plaintext_config_file) +
           ",plaintext_state_file=" + flag(plaintext_state_file) + ",plaintext_seen=" + flag(plaintext_seen) +
           ",legacy_plaintext_rejected=" + flag(legacy_rejected);
}

}  // namespace duckdb
