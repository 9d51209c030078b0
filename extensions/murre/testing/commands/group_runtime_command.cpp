// group-runtime: one Raft group's runtime over the scripted consensus adapter and the kv apply
// target, from the command line; key=value lines out.
//   config KEY=VALUE...                       checks a group configuration
//   submit --count N --size S [--repeat]      queues N proposals, flushes, prints the counters
//   quiesce --ticks N [hibernate]             idle ticks, then optionally hibernation
//   hibernate                                 quiesce, hibernate and start again
//   lease --leader-unix-offset-ms N --transit-ms N [--legacy-expiry]
//                                             one follower lease in virtual time
//   decode HEX                                reads a log entry
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/hex.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/fake_transport.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/testing/runtime/lease_scenario.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace {

using namespace duckdb;

// Accepts only a string that is a number from end to end; from_chars takes no sign or leading
// space and reports overflow. On false, v may already have been changed (12x stores 12), so
// callers must stop rather than go on with the old value.
bool ParseU64(const std::string& s, std::uint64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Ready-made single group g1 on node n1, built from test doubles. The config holds shared
// pointers, so a runtime given a copy of it still works on the same adapter, target, gate and
// admission as this struct.
struct Node {
    std::shared_ptr<MurreScriptedConsensusAdapter> adapter = std::make_shared<MurreScriptedConsensusAdapter>();
    std::shared_ptr<MurreKvApplyTarget> target = std::make_shared<MurreKvApplyTarget>();
    std::shared_ptr<MurreGroupReadGate> gate = std::make_shared<MurreGroupReadGate>("g1");
    std::shared_ptr<MurreResidentGroupAdmission> residency = std::make_shared<MurreResidentGroupAdmission>();
    MurreMultiRaftGroupConfig config;
    Node() {
        config.raft_group_id = "g1";
        config.catalog_group = "g1";
        config.local_node_id = "n1";
        config.local_raft_id = 1;
        config.local_endpoint = "raft://n1";
        config.apply_target_ref.group_id = "g1";
        config.consensus = adapter;
        config.apply_target = target;
        config.log_engine = std::make_shared<MurreFakeLogEngine>();
        config.transport = std::make_shared<MurreFakeRuntimeTransport>();
        config.read_gate = gate;
        config.resident_admission = residency;
        // Leadership is scripted here, before any subcommand builds a runtime over the adapter.
        adapter->SetLeader(1, 1);
    }
};

// Applies KEY=VALUE overrides to the fixture's configuration, then lets the runtime judge the
// result. Exit code 2 means the command line could not be read, 1 that the configuration was
// refused, 0 that the group started.
int Config(const std::vector<std::string>& args) {
    Node node;
    auto& c = node.config;
    // The tables map a field name to the address of that field in node.config, so parsing writes
    // straight into it. A new numeric field must be a 64-bit unsigned integer to fit here.
    std::map<std::string, std::uint64_t*> numbers = {
        {"local_raft_id", &c.local_raft_id},
        {"max_batch_size", &c.max_batch_size},
        {"max_batch_bytes", &c.max_batch_bytes},
        {"max_pending_proposals", &c.max_pending_proposals},
        {"coalescing_window_us", &c.coalescing_window_us},
        {"max_inflight_batches", &c.max_inflight_batches},
        {"max_completed_request_results", &c.max_completed_request_results},
        {"max_applied_request_ids", &c.max_applied_request_ids},
    };
    std::map<std::string, std::string*> texts = {{"raft_group_id", &c.raft_group_id},
                                                 {"local_node_id", &c.local_node_id},
                                                 {"local_endpoint", &c.local_endpoint}};
    for (std::size_t i = 1; i < args.size(); ++i) {
        // The split is at the first equals sign, so a value may itself contain more of them.
        const auto eq = args[i].find('=');
        const std::string k = args[i].substr(0, eq), v = eq == std::string::npos ? "" : args[i].substr(eq + 1);
        // A known name without an equals sign fails this test and the ones below, and so ends as
        // an unknown field.
        if (auto n = numbers.find(k); n != numbers.end() && eq != std::string::npos) {
            if (!ParseU64(v, *n->second)) {
                std::fprintf(stderr, "%s: not a number: %s\n", k.c_str(), v.c_str());
                return 2;
            }
        } else if (auto t = texts.find(k); t != texts.end() && eq != std::string::npos) {
            *t->second = v;
        } else if (k == "peer" && eq != std::string::npos) {
            // peer=node_id,endpoint,raft_id[,learner]
            MurreMultiRaftPeer p;
            // If the first comma is missing, the second search starts at npos and finds nothing
            // either, so the check below covers both cases.
            const auto a = v.find(','), b = v.find(',', a == std::string::npos ? a : a + 1);
            if (a == std::string::npos || b == std::string::npos) {
                std::fprintf(stderr, "peer=NODE,ENDPOINT,RAFT_ID[,learner]\n");
                return 2;
            }
            p.node_id = v.substr(0, a);
            p.uri = v.substr(a + 1, b - a - 1);
            const std::string rest = v.substr(b + 1);
            const auto l = rest.find(',');
            if (!ParseU64(rest.substr(0, l), p.raft_id)) {
                std::fprintf(stderr, "peer raft id: not a number\n");
                return 2;
            }
            p.learner = l != std::string::npos && rest.substr(l + 1) == "learner";
            // Peers are appended, so the option can be repeated, once per peer.
            c.peers.push_back(p);
        } else {
            std::fprintf(stderr, "unknown field: %s\n", args[i].c_str());
            return 2;
        }
    }
    // Construction, peer resolution and start share one try block, because an exception from any
    // of them counts as a refusal. Nothing is printed before Start returns, so config=ok and
    // config=refused cannot both appear.
    try {
        MurreMultiRaftGroupRuntime runtime(c);
        const auto peers = MurreResolveGroupPeers(c);
        runtime.Start();
        std::printf("config=ok\npeers=%zu\n", peers.size());
        for (const auto& p : peers)
            std::printf("peer=%s,%s,%" PRIu64 ",%s\n", p.node_id.c_str(), p.uri.c_str(), p.raft_id,
                        p.learner ? "learner" : "voter");
        return 0;
    } catch (const std::exception& e) {
        std::printf("config=refused\nerror=%s\n", e.what());
        return 1;
    }
}

// Measures batching and duplicate handling: a whole round of proposals is queued, flushed once,
// and then the runtime's counters are printed.
int Submit(const std::vector<std::string>& args) {
    std::uint64_t count = 0, size = 0;
    bool repeat = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--repeat") {
            repeat = true;
        } else if ((args[i] == "--count" || args[i] == "--size") && i + 1 < args.size()) {
            // The conditional yields a reference to one of the two variables, so ParseU64 stores
            // directly into count or size.
            if (!ParseU64(args[i + 1], args[i] == "--count" ? count : size)) {
                std::fprintf(stderr, "%s: not a number\n", args[i].c_str());
                return 2;
            }
            ++i;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", args[i].c_str());
            return 2;
        }
    }
    // Everything is queued before the flush, so the total is what the queue may hold at once.
    if (count == 0 || count > 1000000 || size > (1u << 20) || count * std::max<std::uint64_t>(size, 64) > (64u << 20)) {
        // Payloads under 64 bytes are charged as 64. A million small ones come to 64,000,000
        // bytes, just below the 67,108,864 allowed, while payloads of 1 MiB stop at 64 proposals.
        // The separate limits are tested first, so the product cannot overflow 64 bits.
        std::fprintf(stderr, "--count 1..1000000 and --size up to 1048576, at most 64 MiB in all\n");
        return 2;
    }
    Node node;
    // The pending limit is raised to at least the count, since nothing is flushed until the whole
    // round has been submitted.
    node.config.max_pending_proposals = std::max<std::uint64_t>(count, 4096);
    MurreMultiRaftGroupRuntime runtime(node.config);
    runtime.Start();
    // Both rounds use the same runtime, so the second one meets whatever it remembers of the
    // first.
    for (int round = 1; round <= (repeat ? 2 : 1); ++round) {
        std::uint64_t refused = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            MurreMultiRaftProposalInput p;
            p.raft_group_id = "g1";
            p.table_id = "kv";
            // The id depends on i alone and not on the round, which is what makes every proposal
            // of the --repeat round a resubmission.
            p.request_id = "req-" + std::to_string(i);
            p.payload_type = "kv.command.v1";
            // Sixteen keys are reused in turn: i = 17 gives P k1 17, overwriting the value that i
            // = 1 gave k1.
            p.payload = "P k" + std::to_string(i % 16) + " " + std::to_string(i);
            // Short payloads are padded with spaces and long ones are never cut, so a small --size
            // leaves the command text whole.
            if (p.payload.size() < size) p.payload.resize(size, ' ');
            const auto r = runtime.Submit(p);
            // A duplicate is an expected answer in the second round, so it does not count as
            // refused.
            if (r.code != MurreMultiRaftProposalCode::accepted &&
                r.code != MurreMultiRaftProposalCode::duplicate_request)
                ++refused;
        }
        runtime.FlushAll();
        // The applied, duplicate and batch figures come from the runtime, whereas refused is
        // counted here and starts from zero in each round.
        const auto s = runtime.Status();
        std::printf("round=%d\napplied=%" PRIu64 "\nduplicates=%" PRIu64 "\nbatches=%" PRIu64 "\nrefused=%" PRIu64
                    "\napply_checksum=%016" PRIx64 "\n",
                    round, s.apply_count, s.duplicate_request_count, s.committed_batch_count, refused,
                    s.apply_checksum);
    }
    return 0;
}

// Serves two subcommands. Plain quiesce hibernates only when asked and leaves the group there;
// with hibernate_only set, hibernation is implied and a successful one is followed by a restart. A
// refusal to hibernate is printed with its reason and still exits with 0.
int Quiesce(const std::vector<std::string>& args, bool hibernate_only) {
    std::uint64_t ticks = 6;
    bool hibernate = hibernate_only;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--ticks" && i + 1 < args.size()) {
            if (!ParseU64(args[++i], ticks) || ticks > 1000000) {
                std::fprintf(stderr, "--ticks: a number up to 1000000\n");
                return 2;
            }
        } else if (args[i] == "hibernate") {
            hibernate = true;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", args[i].c_str());
            return 2;
        }
    }
    Node node;
    MurreMultiRaftGroupRuntime runtime(node.config);
    runtime.Start();
    MurreQuiesceState state = MurreQuiesceState::active;
    // The loop counter is passed as the tick, from 0 to ticks - 1, and only the last state is
    // kept. With zero ticks nothing is evaluated and the initial active state is printed.
    for (std::uint64_t t = 0; t < ticks; ++t) state = runtime.EvaluateQuiesce(t);
    std::printf("quiesce_state=%d\n", static_cast<int>(state));
    if (hibernate) {
        std::string reason;
        const bool ok = runtime.HibernateIfIdle(reason);
        const auto s = runtime.Status();
        std::printf("hibernated=%d resident=%d\n", s.hibernated ? 1 : 0, s.resident ? 1 : 0);
        if (!ok) std::printf("reason=%s\n", reason.c_str());
        if (hibernate_only && ok) {
            // Start is called on the same runtime object, so the status read next shows whether it
            // came back to running and how its reactivation count moved.
            runtime.Start();
            const auto again = runtime.Status();
            std::printf("reactivated=%d reactivation_count=%" PRIu64 " resident=%d\n",
                        again.state == MurreMultiRaftGroupState::running ? 1 : 0, again.reactivation_count,
                        again.resident ? 1 : 0);
        }
    }
    return 0;
}

// Turns millisecond options into a scenario in microseconds and prints what the scenario reports.
// Options left out keep the scenario's own defaults.
int Lease(const std::vector<std::string>& args) {
    MurreLeaseScenario sc;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--legacy-expiry") {
            sc.legacy_expiry = true;
        } else if ((args[i] == "--leader-unix-offset-ms" || args[i] == "--transit-ms") && i + 1 < args.size()) {
            // After this increment i points at the value, so the option's name is at i - 1 in the
            // checks below.
            const std::string& v = args[++i];
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // Parsing is signed here because the leader's clock may run behind. Transit must not
            // be negative, as it is cast to an unsigned type further down.
            if (ec != std::errc() || p != v.data() + v.size() || n < -60000 || n > 60000 ||
                (args[i - 1] == "--transit-ms" && n < 0)) {
                std::fprintf(stderr, "%s: milliseconds from -60000 to 60000 (transit not negative)\n",
                             args[i - 1].c_str());
                return 2;
            }
            // The range check above keeps the multiplication far from overflow: -1500 ms becomes
            // -1500000 us.
            if (args[i - 1] == "--transit-ms")
                sc.transit_us = static_cast<std::uint64_t>(n) * 1000;
            else
                sc.leader_unix_offset_us = n * 1000;
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", args[i].c_str());
            return 2;
        }
    }
    const auto r = MurreRunLeaseScenario(sc);
    std::printf("served=%" PRIu64 "\nserved_after_fence=%" PRIu64 "\nlast_served_us=%" PRIu64 "\nfence_end_us=%" PRIu64
                "\nlast_refusal=%s\n",
                r.served, r.served_after_fence, r.last_served_us, r.fence_end_us, r.last_refusal);
    return 0;
}

// Keeps two kinds of failure apart: input that is not hexadecimal exits with 2 and a message on
// stderr, while proper hex that holds no proposal batch prints undecodable on stdout and exits
// with 1.
int Decode(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "decode HEX\n");
        return 2;
    }
    const auto bytes = qm::hex::decode(args[1]);
    if (!bytes) {
        std::fprintf(stderr, "not hexadecimal\n");
        return 2;
    }
    std::vector<MurreMultiRaftProposalInput> out;
    if (!MurreDecodeMultiRaftProposalBatch(*bytes, out)) {
        std::printf("undecodable\n");
        return 1;
    }
    // For each record the payload is reported by type and length only, so its raw bytes never
    // reach the output.
    std::printf("decodable\ncount=%zu\n", out.size());
    for (const auto& p : out)
        std::printf("record=version:%u,group:%s,request:%s,payload_type:%s,payload_bytes:%zu\n", p.command_version,
                    p.raft_group_id.c_str(), p.request_id.c_str(), p.payload_type.c_str(), p.payload.size());
    return 0;
}

// The subcommand name stays at args[0], which is why the handlers start reading at index 1.
int GroupRuntimeCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "group-runtime config|submit|quiesce|hibernate|lease|decode ...\n");
        return 2;
    }
    const std::string& what = args[0];
    if (what == "config") return Config(args);
    if (what == "submit") return Submit(args);
    if (what == "quiesce") return Quiesce(args, false);
    // The flag makes this the full cycle of idling, hibernating and starting again.
    if (what == "hibernate") return Quiesce(args, true);
    if (what == "decode") return Decode(args);
    if (what == "lease") return Lease(args);
    std::fprintf(stderr, "unknown group-runtime command: %s\n", what.c_str());
    return 2;
}

}  // namespace

namespace duckdb {

// Without the leading colons the lookup would begin inside duckdb; this names the function in the
// global unnamed namespace directly.
int MurreGroupRuntimeCommand(const std::vector<std::string>& args) {
    return ::GroupRuntimeCommand(args);
}

}  // namespace duckdb
