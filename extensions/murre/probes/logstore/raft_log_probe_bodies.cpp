// The SQL faces of the shared Raft log's probes. The loader has checked the gates; every error
// of a probe reaches the query as an IOException with its own text, never as an internal error.
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/probes/logstore/raft_log_probes.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb {
namespace {

// Splits a probe's SQL arguments into the leading directory and the remaining values. Positions in
// rest are therefore one lower than in the SQL call: (dir, 4, 5000) leaves 4 at rest 0 and 5000 at
// rest 1.
struct ProbeArgs {
    std::string directory;
    std::vector<Value> rest;
};

// The first row's arguments, or nullopt (the result set to NULL) when one of them is NULL.
std::optional<ProbeArgs> ReadArgs(const char* name, DataChunk& args, Vector& result) {
    auto values = murre::ConstantProbeArgs(name, args, result);
    if (!values) return std::nullopt;
    ProbeArgs out;
    out.directory = (*values)[0].ToString();
    out.rest.assign(values->begin() + 1, values->end());
    return out;
}

// Shared path of the bodies below: read the arguments, take the file system from the query's
// context, run the probe, write its text. With a NULL argument fn is not called at all, which
// matters for the probes that end the process.
template <typename Fn>
void RunProbe(const char* name, DataChunk& args, ExpressionState& state, Vector& result, Fn&& fn) {
    auto read = ReadArgs(name, args, result);
    if (!read) return;
    auto& fs = FileSystem::GetFileSystem(state.GetContext());
    std::string text;
    try {
        // fn also converts the arguments, so a missing one (at() throws std::out_of_range) or a
        // failed conversion is caught here together with the probe's own errors.
        text = fn(fs, *read);
    } catch (const std::exception& e) {
        // RawMessage carries no exception type prefix, so the new IOException does not show two of
        // them.
        throw IOException(ErrorData(e).RawMessage());
    }
    murre::SetProbeText(result, text);
}

void SharedLogBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_encrypted_duckdb_log_store_probe", args, state, result,
             [](FileSystem& fs, const ProbeArgs& a) {
                 return MurreProbeDuckDBMultiRaftSharedLog(fs, a.directory, kMurreSharedLogProbeKey);
             });
}

void GroupCommitBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_group_commit_probe", args, state, result, [](FileSystem& fs, const ProbeArgs& a) {
        return MurreProbeDuckDBMultiRaftGroupCommit(fs, a.directory, kMurreGroupCommitProbeKey,
                                                    a.rest.at(0).GetValue<uint64_t>(),
                                                    a.rest.at(1).GetValue<uint64_t>());
    });
}

// The lambda names std::string as its return type because RunProbe assigns its result. The probe
// itself leaves through _exit, so on that path no text is written and the query gets no answer.
void CrashExitBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_group_commit_crash_exit_probe", args, state, result,
             [](FileSystem& fs, const ProbeArgs& a) -> std::string {
                 MurreProbeDuckDBMultiRaftCrashExit(fs, a.directory, kMurreGroupCommitProbeKey,
                                                    a.rest.at(0).GetValue<bool>());
             });
}

// Shares its key with CrashExitBody. Run on the same directory after that process has ended, it
// reports what survived.
void CrashRecoveryBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_group_commit_crash_recovery_probe", args, state, result,
             [](FileSystem& fs, const ProbeArgs& a) {
                 return MurreProbeDuckDBMultiRaftCrashRecovery(fs, a.directory, kMurreGroupCommitProbeKey);
             });
}

void PersistentFailureBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_group_commit_persistent_failure_probe", args, state, result,
             [](FileSystem& fs, const ProbeArgs& a) -> std::string {
                 MurreProbeDuckDBMultiRaftPersistentFlushFailureExit(fs, a.directory, kMurreGroupCommitProbeKey);
             });
}

void MalformedPackBody(DataChunk& args, ExpressionState& state, Vector& result) {
    RunProbe("murre_multiraft_group_commit_malformed_pack_probe", args, state, result,
             [](FileSystem& fs, const ProbeArgs& a) -> std::string {
                 MurreProbeDuckDBMultiRaftMalformedPackFailureExit(fs, a.directory, kMurreGroupCommitProbeKey);
             });
}

}  // namespace

// Each name is spelled a second time in its body, where it goes to ConstantProbeArgs, so a rename
// has to change both places.
void InstallMurreRaftLogBodies() {
    murre::RegisterScalarBody("murre_multiraft_encrypted_duckdb_log_store_probe", SharedLogBody);
    murre::RegisterScalarBody("murre_multiraft_group_commit_probe", GroupCommitBody);
    murre::RegisterScalarBody("murre_multiraft_group_commit_crash_exit_probe", CrashExitBody);
    murre::RegisterScalarBody("murre_multiraft_group_commit_crash_recovery_probe", CrashRecoveryBody);
    murre::RegisterScalarBody("murre_multiraft_group_commit_persistent_failure_probe", PersistentFailureBody);
    murre::RegisterScalarBody("murre_multiraft_group_commit_malformed_pack_probe", MalformedPackBody);
}

}  // namespace duckdb
