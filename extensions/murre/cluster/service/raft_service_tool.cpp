// One answer line per input line (a last SQL or name argument is the rest of the line):
//   start | stop | info | wait-ready MS | ensure-catalog-group CG MS
//   ensure-binding CG CATALOG TENANT | activate-binding CG CATALOG TENANT
//   barrier G | read-index G | append HEX MS | probe NAME ARGS...
//   add-learner NODE ENDPOINT RAFT_ID | add-configured-learner NAME | promote NODE RAFT_ID
//   remove NODE RAFT_ID | readiness G NODE RAFT_ID APPLIED SNAPSHOT
//   promote-with-readiness NODE RAFT_ID APPLIED SNAPSHOT REPORT | members G | intent
//   authorize G NODE SOURCE TARGET LONE
#include "extensions/murre/cluster/service/raft_service_tool.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/loader/murre_access.hpp"

namespace duckdb {
namespace {

// Cuts the line at runs of spaces until max_parts - 1 parts are taken, then keeps the rest whole,
// inner spaces included. With a limit of 3, "a  b c d" gives "a", "b" and "c d". A blank line
// gives an empty vector, which the command loop skips.
std::vector<std::string> Split(const std::string& line, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < line.size() && parts.size() + 1 < max_parts) {
        while (at < line.size() && line[at] == ' ') ++at;
        auto end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        // When the spaces run to the end of the line, end equals at, and this test keeps an empty
        // part out of the result.
        if (end > at) parts.push_back(line.substr(at, end - at));
        at = end;
    }
    while (at < line.size() && line[at] == ' ') ++at;
    if (at < line.size()) parts.push_back(line.substr(at));
    return parts;
}

// Takes plain decimal digits, with no sign, space or prefix. The length limit of 20 is the digit
// count of UINT64_MAX. On a false return value may hold the digits read so far, so use it after
// success only.
bool ParseU64(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because an unsigned overflow would wrap silently. With
        // value 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, while for a digit
        // 6 the bound drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// std::stoll throws on text without digits and on overflow, and both become false. It stops
// quietly at a trailing letter, so the used count must cover the whole text: "-7" passes, "12x"
// does not.
bool ParseI64(const std::string& text, std::int64_t& value) {
    try {
        std::size_t used = 0;
        value = std::stoll(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// Swaps line breaks for spaces so that a value or message cannot split an answer in a protocol
// that is read by lines.
std::string OneLine(std::string text) {
    for (auto& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Needs at least two parts, since a[1] is read unchecked; the command loop tests this. Name, part
// count and numbers are matched together, so a bad number ends at the same final error as an
// unknown name.
std::string Probe(MurreSharedRuntimeClusterRaftService& service, const std::vector<std::string>& a) {
    auto u = [&](std::size_t i, std::uint64_t& v) { return i < a.size() && ParseU64(a[i], v); };
    const auto& name = a[1];
    std::uint64_t x = 0, y = 0, z = 0;
    if (name == "append" && a.size() == 3) return service.AppendRaftProbe(a[2]);
    if (name == "append_coalesced" && a.size() == 3) return service.AppendRaftProbeCoalesced(a[2]);
    // Both variants take one text and three numbers: "probe append_many t 2 3 4" calls
    // AppendRaftProbeMany("t", 2, 3, 4).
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
    // Eight parts is the limit the loop gives Split, so a[7] holds the rest of the line. A surplus
    // word leaves a space in it, and ParseU64 refuses that.
    if (name == "transaction_batch" && a.size() == 8 && u(6, x) && u(7, y)) {
        return service.AppendRaftTransactionBatchProbe(a[2], a[3], a[4], a[5], x, y);
    }
    return "error unknown probe or arguments: " + name;
}

// Committed members sorted by Raft id as id:role:node:endpoint, joined by ",".
std::string Members(const std::string& group) {
    auto runtime = MurreCurrentClusterRuntime();
    if (!runtime) return "raft_not_started";
    auto membership = runtime->CommittedMembershipForGroup(group);
    // A missing peer set and an empty one get the same answer, with the group appended so the
    // reader sees which one was asked for.
    if (!membership.committed_peers || membership.committed_peers->peers.empty()) {
        return "committed_membership_unavailable," + group;
    }
    // The sort works on this copy and leaves the order of the set behind committed_peers alone.
    auto peers = membership.committed_peers->peers;
    std::sort(peers.begin(), peers.end(),
              [](const MurreMultiRaftPeer& a, const MurreMultiRaftPeer& b) { return a.raft_id < b.raft_id; });
    std::string out;
    for (const auto& p : peers) {
        // Yields for example "1:voter:n1:e1,2:learner:n2:e2". The endpoint stands last in an entry
        // because it may hold colons itself.
        if (!out.empty()) out += ",";
        out += std::to_string(p.raft_id) + ":" + (p.learner ? "learner" : "voter") + ":" + p.node_id + ":" + p.uri;
    }
    return out;
}

// An empty return means that no command matched, and the loop then goes on to its unknown-command
// error. A new branch must therefore answer with some text, even on success.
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
    // The numbers start one place earlier than for readiness, because no group is given. The
    // report is a single word: a space in it would make seven parts and the command would not
    // match.
    if (op == "promote-with-readiness" && a.size() == 6 && u(2, x) && u(3, y) && u(4, z)) {
        return service.PromoteRaftLearnerWithReadiness(a[1], x, y, z, a[5]);
    }
    if (op == "members" && a.size() == 2) return Members(a[1]);
    if (op == "intent" && a.size() == 1) {
        auto row = service.ReadBaseGroupMembershipIntent();
        // The same keys are printed whether or not a row is present; without one, generation is
        // given as 0 and the reader should go by found.
        return std::string("found=") + (row.present ? "true" : "false") + " active=" + (row.active ? "true" : "false") +
               " generation=" + std::to_string(row.present ? row.intent.generation : 0) +
               " operation=" + row.intent.operation + " node_id=" + row.intent.node_id +
               " raft_id=" + std::to_string(row.intent.raft_id);
    }
    // The last number is a flag, so 2 or more does not match and falls through to the
    // unknown-command error.
    if (op == "authorize" && a.size() == 6 && u(3, x) && u(4, y) && u(5, w) && w <= 1) {
        auto auth = service.CheckCommittedPeerIdentity(a[1], a[2], x, y, w == 1);
        return std::string("authorized=") + (auth.authorized ? "true" : "false") + " reason=" + auth.reason;
    }
    return std::string();
}

}  // namespace

// Returns 2 for bad arguments, before the database is opened. After that it answers commands until
// standard input ends and returns 0, even if some answers were errors.
int MurreRaftServiceTool(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::cerr << "usage: murre-raft-service DB CERTDIR k=v...\n";
        return 2;
    }
    MurreClusterOptions options;
    options.enabled = true;
    std::string peers;
    for (std::size_t i = 2; i < args.size(); ++i) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) {
            std::cerr << "murre-raft-service: expected k=v, got " << args[i] << "\n";
            return 2;
        }
        // Cuts at the first '=', so a value may contain more of them: "peers=a=b" has the value
        // "a=b". If a key is repeated, the last one wins.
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
        } else {
            std::cerr << "murre-raft-service: unknown option " << key << "\n";
            return 2;
        }
    }
    // The paths are built after the loop because they depend on node_id, which may stand anywhere
    // among the options. Directory "/c" and node "n1" give "/c/n1.pem" and "/c/n1.key".
    const auto& certs = args[1];
    options.cert_file = certs + "/" + options.node_id + ".pem";
    options.key_file = certs + "/" + options.node_id + ".key";
    options.client_ca_file = certs + "/ca.pem";
    try {
        // Peers come before the Raft ids, since the assignment works on the options as filled in
        // so far.
        if (!peers.empty()) options.peers = ParseMurreClusterPeers(peers);
        AssignDeterministicMurreRaftIds(options);
    } catch (const std::exception& e) {
        std::cerr << "murre-raft-service: " << ErrorData(e).RawMessage() << "\n";
        return 2;
    }
    // Declared before the service, so it is destroyed after it; the service is built on this
    // database's instance.
    DuckDB db(args[0]);
#ifdef MURRE_HAS_RUNTIME_ACTIVATION
    MurreInstallActivationClusterRuntime();
#endif
    MurreSharedRuntimeClusterRaftService service(*db.instance, options);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string out;
        try {
            auto a = Split(line, 8);
            if (a.empty()) continue;
            const auto& op = a[0];
            std::uint64_t ms = 0;
            if (op == "start" && a.size() == 1) {
                service.Start();
                out = "ok";
            } else if (op == "stop" && a.size() == 1) {
                service.Stop();
                out = "ok";
            } else if (op == "info" && a.size() == 1) {
                // This answer has several lines, one for each row, so "end" tells the reader where
                // it stops.
                for (auto& row : service.RaftInfo(false)) out += row.first + "=" + OneLine(row.second) + "\n";
                out += "end";
            } else if (op == "wait-ready" && a.size() == 2 && ParseU64(a[1], ms)) {
                // The cap of 600000 ms, ten minutes, is applied while the number is still
                // unsigned, so a huge argument cannot overflow the deadline.
                const auto deadline =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(ms, 600000));
                while (!service.IsReady() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // Asked once more after the loop, so readiness reached during the last sleep
                // counts, and a wait of 0 still gets a true answer.
                out = service.IsReady() ? "ready" : "not_ready";
            } else if (op == "ensure-catalog-group" && a.size() == 3 && ParseU64(a[2], ms)) {
                out = service.EnsureCatalogGroup(a[1], ms);
            } else if (op == "ensure-binding" && a.size() == 4) {
                out = service.EnsureCatalogScopeBinding(a[1], a[2], a[3]);
            } else if (op == "activate-binding" && a.size() == 4) {
                out = service.ActivateCatalogScopeBinding(a[1], a[2], a[3]);
            } else if (op == "barrier" && a.size() == 2) {
                out = service.LinearizableReadBarrier(a[1]);
                // The barrier reports success as an empty string, which would print as a blank
                // line.
                if (out.empty()) out = "ok";
            } else if (op == "read-index" && a.size() == 2) {
                out = service.ForwardReadIndex(a[1]);
            } else if (op == "append" && a.size() == 3 && ParseU64(a[2], ms)) {
                auto bytes = qm::hex::decode(a[1]);
                out = bytes ? service.AppendReplicatedEntry(*bytes, ms) : std::string("error entry is not hex");
            } else if (op == "probe" && a.size() >= 2) {
                // The probes' own gate, as their SQL functions apply it.
                Connection gate(db);
                // The setting is made and checked on the same connection, and a new one is opened
                // for each probe command.
                gate.Query("SET murre_enable_test_probes = true");
                murre::RequireTestProbesEnabled(*gate.context);
                out = Probe(service, Split(line, 8));
            } else if (auto answer = Membership(service, a); !answer.empty()) {
                out = answer;
            } else {
                // A known command with the wrong number of arguments ends here too, such as "start
                // now".
                out = "error unknown command: " + OneLine(line);
            }
        } catch (const std::exception& e) {
            // A throwing command costs just its own answer; the loop goes on with the next line.
            out = "error " + OneLine(ErrorData(e).Message());
        }
        // Flushed each time, because a program driving this over a pipe waits for the answer
        // before it sends more.
        std::cout << out << "\n" << std::flush;
    }
    return 0;
}

}  // namespace duckdb
