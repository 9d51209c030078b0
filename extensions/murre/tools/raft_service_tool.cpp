// One answer line per input line (a last SQL or name argument is the rest of the line):
//   start | stop | info | wait-ready MS | ensure-catalog-group CG MS
//   ensure-binding CG CATALOG TENANT | activate-binding CG CATALOG TENANT
//   barrier G | read-index G | append HEX MS | user-sql G CATALOG TENANT SQL | probe NAME ARGS...
//   add-learner NODE ENDPOINT RAFT_ID | add-configured-learner NAME | promote NODE RAFT_ID
//   remove NODE RAFT_ID | readiness G NODE RAFT_ID APPLIED SNAPSHOT
//   promote-with-readiness NODE RAFT_ID APPLIED SNAPSHOT REPORT | members G | intent
//   authorize G NODE SOURCE TARGET LONE | pause-after N (0 releases) | pause-status
//   membership-timings (where the last change this node executed spent its time)
//   group-status CG (its Raft id and runtime state here) | residency CG GEN 1|0 (a test intent)
//   activation LINE (a murre-activation stdin line on the node's runtime activation)
// With listen=URI the node is served through murre_cluster_serve (Raft and forwarded requests
// over HTTP/2 mutual TLS) and the lines drive the served node's service; without it the service
// is created and started here.
#include "extensions/murre/tools/raft_service_tool.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/seams/murre_access.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/tools/served_node.hpp"
#ifdef MURRE_HAS_RUNTIME_ACTIVATION
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/service/node_services.hpp"
#include "extensions/murre/tools/activation_tool.hpp"
#endif

namespace duckdb {
namespace {

// Drives one cluster node from standard input, answering each non-blank line before reading the
// next. MurreRaftServiceTool turns k=v arguments into cluster options, opens the database and
// builds a MurreRaftServiceNode from both. The lines start and stop go to that node; the others
// reach Command through node.With, which supplies the service. Command handles its own operations,
// sends probe lines to Probe and leaves the rest to Membership, whose empty answer means an
// unknown command. Exceptions raised while a line is handled become error answers, so the loop
// goes on.
std::vector<std::string> Split(const std::string& line, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Cuts at most max_parts - 1 words and leaves the rest whole: with 5 parts, "user-sql g c 7
    // SELECT 1, 2" ends in the part "SELECT 1, 2".
    while (at < line.size() && parts.size() + 1 < max_parts) {
        while (at < line.size() && line[at] == ' ') ++at;
        auto end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // When just spaces were left, at has reached the end of the line and end equals it, so no
        // empty part is added.
        if (end > at) parts.push_back(line.substr(at, end - at));
        at = end;
    }
    while (at < line.size() && line[at] == ' ') ++at;
    // The last part keeps its inner and trailing spaces, unlike the words cut above.
    if (at < line.size()) parts.push_back(line.substr(at));
    return parts;
}

// Takes plain digits, leading zeros included, and no sign or space. On failure value may hold a
// partial result, so callers must use it just after a true return.
bool ParseU64(const std::string& text, std::uint64_t& value) {
    // UINT64_MAX has 20 digits, so a longer text is refused at once.
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161 a digit 5 passes and gives UINT64_MAX, while for a digit 6 the
        // quotient is one lower and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Accepts a sign, unlike ParseU64. stoll throws on text without a number and on values out of
// range, and both become false.
bool ParseI64(const std::string& text, std::int64_t& value) {
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        // Refuses trailing characters: for 12x two of three are used.
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Works on its own copy and replaces each line break by a space, so that engine text cannot spread
// one answer over several lines.
std::string OneLine(std::string text) {
    for (auto& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Expects at least two parts, which Command checks: a[0] is the word probe, a[1] the name, and the
// arguments start at a[2].
std::string Probe(MurreSharedRuntimeClusterRaftService& service, const std::vector<std::string>& a) {
    // Checks the index before parsing, so a missing argument makes the condition false instead of
    // reading past the end.
    auto u = [&](std::size_t i, std::uint64_t& v) { return i < a.size() && ParseU64(a[i], v); };
    const auto& name = a[1];
    std::uint64_t x = 0, y = 0, z = 0;
    // The exact count makes the payload a single word: "probe append hello world" has four parts
    // and ends at the error below.
    if (name == "append" && a.size() == 3) return service.AppendRaftProbe(a[2]);
    if (name == "append_coalesced" && a.size() == 3) return service.AppendRaftProbeCoalesced(a[2]);
    if ((name == "append_many" || name == "append_coalesced_many") && a.size() == 6 && u(3, x) && u(4, y) && u(5, z)) {
        return name == "append_many" ? service.AppendRaftProbeMany(a[2], x, y, z)
                                     : service.AppendRaftProbeCoalescedMany(a[2], x, y, z);
    }
    if (name == "inject_unsupported" && a.size() == 3) return service.InjectUnsupportedEntryProbe(a[2]);
    std::int64_t id = 0, version = 0;
    if (name == "set_peer_abi" && a.size() == 4 && ParseI64(a[2], id) && ParseI64(a[3], version)) {
        return service.SetPeerAbiProbe(id, version);
    }
    if (name == "read_barrier_many" && a.size() == 3 && u(2, x)) return service.LinearizableReadBarrierProbeMany(x);
    if (name == "create_snapshot" && a.size() == 3) return service.CreateRaftSnapshotProbe(a[2]);
    if (name == "replace_typed_mutation" && a.size() == 6 && u(4, x) && u(5, y)) {
        return service.ReplaceRaftTypedMutationProbe(a[2], a[3], x, y);
    }
    if (name == "replace_rows_cas" && a.size() == 5 && u(4, x)) return service.ReplaceRowsCASProbe(a[2], a[3], x);
    if (name == "transaction_batch" && a.size() == 8 && u(6, x) && u(7, y)) {
        return service.AppendRaftTransactionBatchProbe(a[2], a[3], a[4], a[5], x, y);
    }
    // Reached for a known name with wrong arguments too. The answer is not empty, so the loop does
    // not replace it with its own unknown command text.
    return "error unknown probe or arguments: " + name;
}

// Committed members sorted by Raft id as id:role:node:endpoint, joined by ",".
std::string Members(const std::string& group) {
    auto runtime = MurreCurrentClusterRuntime();
    // The runtime is looked up globally and not taken from the service, so it can be null, which
    // is answered as not started.
    if (!runtime) return "raft_not_started";
    auto membership = runtime->CommittedMembershipForGroup(group);
    if (!membership.committed_peers || membership.committed_peers->peers.empty()) {
        return "committed_membership_unavailable," + group;
    }
    // A copy, so that sorting leaves the membership's own list as it was.
    auto peers = membership.committed_peers->peers;
    std::sort(peers.begin(), peers.end(),
              [](const MurreMultiRaftPeer& a, const MurreMultiRaftPeer& b) { return a.raft_id < b.raft_id; });
    std::string out;
    for (const auto& p : peers) {
        if (!out.empty()) out += ",";
        // Gives for example 1:voter:n0:URI,2:learner:n1:URI.
        out += std::to_string(p.raft_id) + ":" + (p.learner ? "learner" : "voter") + ":" + p.node_id + ":" + p.uri;
    }
    return out;
}

std::string Membership(MurreSharedRuntimeClusterRaftService& service, const std::vector<std::string>& a) {
    std::uint64_t x = 0, y = 0, z = 0, w = 0;
    auto u = [&](std::size_t i, std::uint64_t& v) { return i < a.size() && ParseU64(a[i], v); };
    const auto& op = a[0];
    if (op == "add-learner" && a.size() == 4 && u(3, x)) return service.AddRaftLearner(a[1], a[2], x);
    if (op == "add-configured-learner" && a.size() == 2) return service.AddConfiguredRaftLearner(a[1]);
    if (op == "promote" && a.size() == 3 && u(2, x)) return service.PromoteRaftLearner(a[1], x);
    if (op == "remove" && a.size() == 3 && u(2, x)) return service.RemoveRaftServer(a[1], x);
    if (op == "readiness" && a.size() == 6 && u(3, x) && u(4, y) && u(5, z)) {
        return service.RaftPromotionReadiness(a[1], a[2], x, y, z);
    }
    // The report has to be a single word: with a space in it the line has seven parts, matches
    // nothing here and is answered as unknown.
    if (op == "promote-with-readiness" && a.size() == 6 && u(2, x) && u(3, y) && u(4, z)) {
        return service.PromoteRaftLearnerWithReadiness(a[1], x, y, z, a[5]);
    }
    if (op == "members" && a.size() == 2) return Members(a[1]);
    // The membership reconcile pause: a change holds after its N-th completed group.
    if (op == "pause-after" && a.size() == 2 && u(1, x)) {
        MurreSetMembershipReconcilePauseForTesting(x);
        // Answers with the status read after the change, so the caller sees the pause now in
        // effect.
        return MurreMembershipReconcilePauseStatusForTesting();
    }
    if (op == "pause-status" && a.size() == 1) return MurreMembershipReconcilePauseStatusForTesting();
    if (op == "membership-timings" && a.size() == 1) {
        auto timings = service.LastMembershipRunTimings();
        // An empty label stands for no recorded run.
        return timings.label.empty() ? std::string("none") : MurreDescribeMembershipRunTimings(timings);
    }
    if (op == "intent" && a.size() == 1) {
        auto row = service.ReadBaseGroupMembershipIntent();
        // The generation is printed as 0 unless a row is present; the other intent fields are
        // printed as the returned row holds them, so read found= first.
        return std::string("found=") + (row.present ? "true" : "false") + " active=" + (row.active ? "true" : "false") +
               " generation=" + std::to_string(row.present ? row.intent.generation : 0) +
               " operation=" + row.intent.operation + " node_id=" + row.intent.node_id +
               " raft_id=" + std::to_string(row.intent.raft_id);
    }
    // LONE must be 0 or 1. w is compared after u(5, w) has parsed it, and another number makes the
    // line an unknown command.
    if (op == "authorize" && a.size() == 6 && u(3, x) && u(4, y) && u(5, w) && w <= 1) {
        auto auth = service.CheckCommittedPeerIdentity(a[1], a[2], x, y, w == 1);
        return std::string("authorized=") + (auth.authorized ? "true" : "false") + " reason=" + auth.reason;
    }
    // The empty text travels back through Command to the loop, which turns it into the unknown
    // command answer.
    return std::string();
}

// Canonical decimal 1..4294967295, as the physical user binding takes tenants.
bool ParseTenant(const std::string& text, std::uint32_t& tenant) {
    std::uint64_t value = 0;
    // ParseU64 has refused empty text before text[0] is read. The test for a leading zero refuses
    // 07, which parses as 7 but is not the canonical form.
    if (!ParseU64(text, value) || value == 0 || value > UINT32_MAX || text[0] == '0') return false;
    tenant = static_cast<std::uint32_t>(value);
    return true;
}

// Empty once this node may read the group linearizably: on the leader behind its read barrier,
// on a follower once it applied the leader's read index.
std::string ReadFence(MurreSharedRuntimeClusterRaftService& service, const std::string& group) {
    // An empty text from the barrier means success and is handed on as such; other text is the
    // refusal.
    if (service.IsLeader(group)) return service.LinearizableReadBarrier(group);
    auto index_text = service.ForwardReadIndex(group);
    std::uint64_t index = 0;
    // The expected answer has the form ok,123, and substr(3) leaves 123. Anything else is returned
    // as it came and so counts as a refusal.
    if (!StringUtil::StartsWith(index_text, "ok,") || !ParseU64(index_text.substr(3), index)) return index_text;
    // Without this wait a follower could read a state older than the index the leader gave. The
    // limit keeps a lagging follower from blocking the command loop for good.
    if (!service.WaitForAppliedIndex(index, 5000, group)) {
        return StringUtil::Format("read index %llu of %s was not applied within 5000 ms", (unsigned long long)index,
                                  group);
    }
    return std::string();
}

// "ok" and the rows (values joined by ",", rows by " "), or "error" and the engine's text. The
// read runs behind the read fence on a connection bound to the group's physical catalog as the
// tenant's catalog.
std::string UserSql(DuckDB& db, MurreSharedRuntimeClusterRaftService& service, const std::string& group,
                    const std::string& catalog, const std::string& tenant_text, const std::string& sql) {
    std::uint32_t tenant = 0;
    // Checked first, so that a bad tenant costs neither a read fence nor a lease.
    if (!ParseTenant(tenant_text, tenant)) return "error tenant id must be a canonical decimal from 1 to 4294967295";
    // The fence has to pass before the query below runs, or the rows could miss writes that were
    // already committed.
    if (auto refusal = ReadFence(service, group); !refusal.empty()) return "error " + OneLine(refusal);
    auto handle = service.AcquirePhysicalCatalogReadLease(group);
    // Both the handle and the lease inside it may be null, and either case is answered as not
    // resident.
    auto lease = handle ? handle->PhysicalLease() : nullptr;
    if (!lease) return "error physical catalog of " + group + " is not resident";
    Connection conn(db);
    lease->BindUserConnection(conn, catalog, tenant);
    // Both local holds are given up before the query runs, so the query depends on what
    // BindUserConnection has attached to conn.
    lease.reset();
    handle.reset();
    auto result = conn.Query(sql);
    if (result->HasError()) return "error " + OneLine(result->GetError());
    std::string out = "ok";
    // A result without rows answers a bare ok. Two rows (1, a) and (2, b) give "ok 1,a 2,b";
    // values are not quoted, so commas or spaces inside them look like separators.
    for (idx_t row = 0; row < result->RowCount(); ++row) {
        out += " ";
        for (idx_t col = 0; col < result->ColumnCount(); ++col) {
            if (col) out += ",";
            out += OneLine(result->GetValue(col, row).ToString());
        }
    }
    return out;
}

// One line's answer on `service`; empty for a line this function does not know.
std::string Command(DuckDB& db, MurreSharedRuntimeClusterRaftService& service, const std::string& line,
                    const std::vector<std::string>& a) {
    // a must not be empty; the loop skips blank lines before it calls this.
    const auto& op = a[0];
    std::uint64_t ms = 0;
    if (op == "info" && a.size() == 1) {
        std::string out;
        for (auto& row : service.RaftInfo(false)) out += row.first + "=" + OneLine(row.second) + "\n";
        // info answers with several lines, so the closing end tells the reader where the answer
        // stops.
        return out + "end";
    }
    if (op == "wait-ready" && a.size() == 2 && ParseU64(a[1], ms)) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(ms, 600000));
        while (!service.IsReady() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Asks once more after the loop, so a service that became ready during the last sleep
        // still counts. With MS 0 this is a plain check.
        return service.IsReady() ? "ready" : "not_ready";
    }
    if (op == "ensure-catalog-group" && a.size() == 3 && ParseU64(a[2], ms))
        return service.EnsureCatalogGroup(a[1], ms);
    if (op == "ensure-binding" && a.size() == 4) return service.EnsureCatalogScopeBinding(a[1], a[2], a[3]);
    if (op == "activate-binding" && a.size() == 4) return service.ActivateCatalogScopeBinding(a[1], a[2], a[3]);
    if (op == "barrier" && a.size() == 2) {
        auto out = service.LinearizableReadBarrier(a[1]);
        // Success is an empty text here, which the loop would report as an unknown command, so it
        // is turned into ok.
        return out.empty() ? "ok" : out;
    }
    if (op == "read-index" && a.size() == 2) return service.ForwardReadIndex(a[1]);
    if (op == "append" && a.size() == 3 && ParseU64(a[2], ms)) {
        auto bytes = qm::hex::decode(a[1]);
        return bytes ? service.AppendReplicatedEntry(*bytes, ms) : std::string("error entry is not hex");
    }
    if (op == "user-sql") {
        // Split again from the whole line, because a was cut into up to eight words and would have
        // broken the SQL apart. Fewer than five parts answer as an unknown command.
        auto parts = Split(line, 5);
        if (parts.size() == 5) return UserSql(db, service, parts[1], parts[2], parts[3], parts[4]);
        return std::string();
    }
#ifdef MURRE_HAS_RUNTIME_ACTIVATION
    if (op == "activation" && a.size() >= 2) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return std::string("error no runtime activation");
        // The second part exists because a has at least two; it holds the rest of the line
        // unbroken.
        return MurreActivationToolAnswer(*activation, db, Split(line, 2)[1]);
    }
    if (op == "group-status" && a.size() == 2) {
        auto activation = MurreCurrentMultiGroupRuntimeActivation();
        if (!activation) return std::string("error no runtime activation");
        // The status is looked up by Raft id, so the catalog group's name is translated first. The
        // id is printed even when there is no status for it.
        const auto rid = activation->CatalogGroupRaftId(a[1]);
        const auto s = activation->StatusForGroup(rid);
        if (!s) return "rid=" + rid + " none";
        return "rid=" + rid + " state=" + MurreMultiRaftGroupStateName(s->state) +
               " leader=" + std::to_string(s->leader_raft_id) + " applied_index=" + std::to_string(s->applied_index) +
               " data_applied_index=" + std::to_string(s->data_applied_index) +
               " resident=" + (s->resident ? "true" : "false") + " hibernated=" + (s->hibernated ? "true" : "false");
    }
    // ms holds the generation here, not a time.
    if (op == "residency" && a.size() == 4 && ParseU64(a[2], ms) && (a[3] == "1" || a[3] == "0")) {
        Connection gate(db);
        gate.Query("SET murre_enable_test_probes = true");
        // Checks the setting on the same connection that has just set it. If this throws, the loop
        // answers with an error and the residency stays untouched.
        murre::RequireTestProbesEnabled(*gate.context);
        return service.SetCatalogGroupResidencyForTesting(a[1], ms, a[3] == "1");
    }
#endif
    if (op == "probe" && a.size() >= 2) {
        // The probes' own gate, as their SQL functions apply it.
        Connection gate(db);
        // The result of SET is not looked at; the check on the next line decides whether the probe
        // may run.
        gate.Query("SET murre_enable_test_probes = true");
        murre::RequireTestProbesEnabled(*gate.context);
        return Probe(service, Split(line, 8));
    }
    // Whatever matched nothing above, including a known operation with the wrong number of
    // operands, gets its last chance here.
    return Membership(service, a);
}

}  // namespace

// Returns 2 for bad arguments or options, and 0 once the input has ended, even if single lines
// were answered with errors.
int MurreRaftServiceTool(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << "usage: murre-raft-service DB CERTDIR k=v...\n";
        return 2;
    }
    MurreClusterOptions options;
    options.enabled = true;
    std::string peers, listen;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) {
            std::cerr << "murre-raft-service: expected k=v, got " << args[i] << "\n";
            return 2;
        }
        auto key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
        if (key == "node_id") {
            options.node_id = value;
        } else if (key == "peers") {
            peers = value;
        } else if (key == "raft_log_dir") {
            options.raft_log_dir = value;
        } else if (key == "group_id") {
            options.group_id = value;
        } else if (key == "raft_log_store") {
            options.raft_log_store = value;
        } else if (key == "listen") {
            listen = value;
        } else {
            std::cerr << "murre-raft-service: unknown option " << key << "\n";
            return 2;
        }
    }
    const auto& certs = args[1];
    // Built after the loop because node_id may stand anywhere among the options. The node id n0
    // gives CERTDIR/n0.pem and CERTDIR/n0.key.
    options.cert_file = certs + "/" + options.node_id + ".pem";
    options.key_file = certs + "/" + options.node_id + ".key";
    options.client_ca_file = certs + "/ca.pem";
    // Client certificates are demanded just when the node is served through listen=.
    options.require_client_cert = !listen.empty();
    try {
        // The peers have to be in the options before the ids are assigned on the next line. A
        // failure in either ends the tool with 2, before the database is opened.
        if (!peers.empty()) options.peers = ParseMurreClusterPeers(peers);
        AssignDeterministicMurreRaftIds(options);
    } catch (const std::exception& e) {
        std::cerr << "murre-raft-service: " << ErrorData(e).RawMessage() << "\n";
        return 2;
    }
#ifdef MURRE_HAS_RUNTIME_ACTIVATION
    MurreInstallClusterNodeServices();
#else
    if (!listen.empty()) {
        std::cerr << "murre-raft-service: listen= needs the runtime activation, which this build lacks\n";
        return 2;
    }
#endif
    DuckDB db(args[0]);
    // Declared after db, so it is destroyed before the database it was given.
    MurreRaftServiceNode node(db, options, listen, peers);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string out;
        try {
            auto a = Split(line, 8);
            // A blank line gets no answer at all, so a driver must not wait for one.
            if (a.empty()) continue;
            const auto& op = a[0];
            if (op == "start" && a.size() == 1) {
                out = node.Start();
            } else if (op == "stop" && a.size() == 1) {
                out = node.Stop();
            } else {
                out = node.With(
                    [&](MurreSharedRuntimeClusterRaftService& service) { return Command(db, service, line, a); });
                // Empty means that neither Command nor Membership matched the line.
                if (out.empty()) out = "error unknown command: " + OneLine(line);
            }
        } catch (const std::exception& e) {
            out = "error " + OneLine(ErrorData(e).Message());
        }
        // Flushed after each answer, because a driver on a pipe waits for it before sending its
        // next line.
        std::cout << out << "\n" << std::flush;
    }
    // Runs at the end of input whether or not the node was started or already stopped, so Stop has
    // to cope with both. It stands outside the try block above, so an exception from it is not
    // turned into an answer.
    node.Stop();
    return 0;
}

}  // namespace duckdb
