/*
 * Runs a replicated runtime over a DuckDB database and lets a driver program steer it through
 * stdin and stdout. The arguments become runtime parameters, the runtime is activated and made
 * current, and then lines are read until quit or the end of input. Each command line that is not
 * blank gets one line in reply, and exceptions become replies that begin with "error", so the
 * driver can pair questions with answers. On the way out the current activation is cleared and
 * released before the database closes.
 */
#include "extensions/murre/tools/activation_tool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/tools/catalog_group_tool.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

namespace {

std::string ToolErrorText(const std::exception& e) {
    return ErrorData(e).Message();
}

// Digits are checked first because strtoull would also take leading blanks and a sign, and turn
// "-1" into a huge number. When the text is empty or has another character, out keeps its old
// value, and some callers rely on that for a default of 0.
bool ToolParseU64(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull reports overflow only through errno and does not clear it, so an older error would
    // otherwise be taken for ours. 18446744073709551616, one past the largest value, is refused
    // this way.
    errno = 0;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// Replies are lines, so a line break inside an error text or a value would look like the start of
// another reply.
std::string OneLine(std::string text) {
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Has two forms. With a groups key the multi-group parameters are filled in here directly; without
// it a MurreClusterOptions is filled in and turned into single-group parameters. The certificate
// and key names follow from the node id: node n1 uses n1.pem and n1.key in cert_dir, beside a
// common ca.pem.
MurreMultiGroupRuntimeParams ParamsFrom(DatabaseInstance& db, const std::string& cert_dir, const std::string& dir,
                                        const std::map<std::string, std::string>& kv) {
    // A missing key and an empty value look the same through this helper.
    auto get = [&](const char* k) {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    };
    const std::string node = get("node_id");
    std::uint64_t raft_id = 0;
    // An absent or empty raft_id leaves 0, which stands for not given in both forms below.
    if (!get("raft_id").empty() && !ToolParseU64(get("raft_id"), raft_id))
        throw InvalidInputException("raft_id must be an unsigned integer");
    // The presence of the key decides, not its value, so "groups=" enters this branch and is then
    // refused as not a number.
    if (kv.count("groups")) {
        std::uint64_t groups = 0;
        // The bound keeps the cast to 32 bits below from dropping digits: 4294967295 passes and
        // 4294967296 throws.
        if (!ToolParseU64(get("groups"), groups) || groups > 0xffffffffULL)
            throw InvalidInputException("groups must be an unsigned 32-bit integer");
        MurreMultiGroupRuntimeParams p;
        p.local_node_id = node;
        p.local_raft_id = raft_id;
        p.local_endpoint = "murre://localhost:9";
        // The node is its own sole peer, and is listed only when both its name and its Raft id are
        // known.
        if (!node.empty() && raft_id != 0) p.peers = {{node, p.local_endpoint, raft_id, false, 1}};
        p.cert_file = cert_dir + "/" + node + ".pem";
        p.key_file = cert_dir + "/" + node + ".key";
        p.client_ca_file = cert_dir + "/ca.pem";
        p.raft_log_dir = dir;
        p.group_count = static_cast<std::uint32_t>(groups);
        p.replicated_entry_apply = true;
        p.live_dml_routing = false;
        // These options stay at their defaults, so the raft_log_encryption_key arguments have no
        // effect in the multi-group form.
        MurreClusterOptions o;
        p.log_encryption_key = MurreResolveSharedRuntimeLogEncryptionKey(FileSystem::GetFileSystem(db), o);
        return p;
    }
    MurreClusterOptions o;
    o.node_id = node;
    o.role = get("role");
    o.group_id = get("group_id");
    // Naming peers is what enables the cluster; without them enabled keeps its default.
    if (!get("peers").empty()) {
        o.peers = ParseMurreClusterPeers(get("peers"));
        o.enabled = true;
        AssignDeterministicMurreRaftIds(o);
    }
    // Comes after the ids were assigned from the peers, so that a raft_id given by hand wins.
    if (raft_id != 0) o.raft_id = raft_id;
    o.raft_log_dir = dir;
    o.raft_log_store = get("raft_log_store");
    o.raft_log_encryption_key = get("raft_log_encryption_key");
    o.raft_log_encryption_key_file = get("raft_log_encryption_key_file");
    o.cert_file = cert_dir + "/" + node + ".pem";
    o.key_file = cert_dir + "/" + node + ".key";
    o.client_ca_file = cert_dir + "/ca.pem";
    // Must follow the assignments above, as the key is resolved from these options.
    const std::string key = MurreResolveSharedRuntimeLogEncryptionKey(FileSystem::GetFileSystem(db), o);
    return MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, key);
}

// N read barriers of GROUP submitted from THREADS threads, each given MS: rate, latency and
// refusals, with the first refusal's reason.
std::string SubmitBarriers(MurreMultiGroupRuntimeActivation& a, const std::string& group, std::uint64_t n,
                           std::uint64_t threads, std::uint64_t ms) {
    using Clock = std::chrono::steady_clock;
    // Keeps the thread count between 1 and 64, so 0 still runs one thread, and the line below caps
    // the barriers at a million.
    threads = std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, 64));
    n = std::min<std::uint64_t>(n, 1000000);
    // The clock reading sets the request ids of one run apart from those of the run before, and
    // the index sets them apart within a run.
    const std::string prefix = "barrier-" + std::to_string(Clock::now().time_since_epoch().count()) + "-";
    // Each thread appends to its own vector, so latencies need no lock.
    std::vector<std::vector<double>> lat(threads);
    std::atomic<std::uint64_t> next{0}, failed{0};
    std::mutex first_lock;
    std::string first;
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (std::uint64_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The shared counter hands out each index once, whichever thread is free. Every thread
            // draws one index past the end and stops, so the counter ends above n.
            for (auto i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
                MurreReplicatedEntry e;
                e.group_id = group;
                e.catalog_id = "00000000-0000-4000-8000-000000000001";
                e.tenant_id = "1";
                e.session_id = "s";
                e.payload_type = MURRE_ENTRY_READ_BARRIER;
                e.request_id = prefix + std::to_string(i);
                const auto payload = MurreEncodeReplicatedEntry(e);
                // The clock starts after encoding, so the latency covers the submission alone.
                const auto b = Clock::now();
                const auto r = a.SubmitReplicatedEntryToGroup(group, payload, ms);
                // Refused barriers are timed too, so they count in the percentiles and the rate as
                // well as in failed.
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - b).count());
                if (r.code != MurreMultiRaftProposalCode::accepted) {
                    failed.fetch_add(1);
                    std::lock_guard guard(first_lock);
                    // The text is never empty once set, since it holds at least the colon, so
                    // later refusals do not replace it.
                    if (first.empty()) first = std::string(MurreMultiRaftProposalCodeName(r.code)) + ":" + r.reason;
                }
            }
        });
    }
    // After the joins no thread is writing, and the latencies and the first refusal can be read
    // without the lock.
    for (auto& th : pool) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Picks from the sorted latencies by position: of 200 values p50 is the one at index 100 and
    // p99 the one at index 198. The bound keeps a quantile near 1 inside the vector, and no values
    // at all give 0.
    auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(all.size() * q))]; };
    char out[256];
    std::snprintf(out, sizeof(out), "count=%zu rate_per_s=%.0f p50_us=%.0f p99_us=%.0f failed=%llu", all.size(),
                  seconds > 0 ? all.size() / seconds : 0.0, at(0.5), at(0.99),
                  static_cast<unsigned long long>(failed.load()));
    // The reason is appended outside the fixed buffer, as it can be of any length.
    return std::string(out) + (first.empty() ? "" : " first_refusal=" + OneLine(first));
}

// Gives the first column of the first row and drops the rest. A statement that yields no rows
// answers a bare "ok".
std::string FirstValue(QueryResult& result) {
    if (result.HasError()) return "error " + OneLine(result.GetError());
    auto chunk = result.Fetch();
    if (!chunk || chunk->size() == 0) return "ok";
    return "ok " + OneLine(chunk->GetValue(0, 0).ToString());
}

}  // namespace

// Splits off the command and the group and leaves the remaining words to the branch that needs
// them. A command without a group leaves it empty.
std::string MurreActivationToolAnswer(MurreMultiGroupRuntimeActivation& a, DuckDB& db, const std::string& line) {
    std::istringstream in(line);
    std::string cmd, group;
    in >> cmd >> group;
    std::string answer;
    try {
        if (cmd == "groups") {
            for (const auto& g : a.RegisteredGroupIds()) answer += (answer.empty() ? "" : " ") + g;
        } else if (cmd == "wait-leader") {
            std::uint64_t ms = 0;
            std::string t;
            in >> t;
            ToolParseU64(t, ms);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            // Asked once before the loop, so a wait of 0 ms still reports a leader that is already
            // known. Ids of 0 or less count as no leader.
            std::int64_t leader = a.LeaderIdForGroup(group);
            while (leader <= 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                leader = a.LeaderIdForGroup(group);
            }
            answer = leader > 0 ? "leader " + group + " " + std::to_string(leader) : "no_leader " + group;
        } else if (cmd == "submit") {
            std::string hex, t;
            in >> hex >> t;
            std::uint64_t ms = 0;
            const auto bytes = qm::hex::decode_spaced(hex);
            // A missing MS is read as an empty string, which does not parse, so it ends here as
            // well.
            if (!bytes || !ToolParseU64(t, ms)) {
                answer = "error usage: submit G HEX MS";
            } else {
                const auto r = a.SubmitReplicatedEntryToGroup(group, *bytes, ms);
                // A refused proposal is answered in this form too, with its code and reason;
                // "error" is left for bad usage and exceptions.
                answer = std::string("code=") + MurreMultiRaftProposalCodeName(r.code) +
                         " applied_index=" + std::to_string(r.applied_index) + " request_id=" + r.request_id +
                         " reason=" + OneLine(r.reason);
            }
        } else if (cmd == "status") {
            const auto s = a.StatusForGroup(group);
            if (!s) {
                answer = "error raft_group_id is not registered";
            } else {
                answer = std::string("state=") + MurreMultiRaftGroupStateName(s->state) +
                         " leader=" + std::to_string(s->leader_raft_id) +
                         " applied_index=" + std::to_string(s->applied_index) +
                         " data_applied_index=" + std::to_string(s->data_applied_index) +
                         " quarantined=" + (s->quarantine.quarantined ? "true" : "false") +
                         " resident=" + (s->resident ? "true" : "false") +
                         " hibernated=" + (s->hibernated ? "true" : "false");
            }
        } else if (cmd == "internal-sql" || cmd == "user-sql") {
            // For user-sql two more words come before the statement. getline then takes the rest
            // of the line with its blanks, so "user-sql G U 7 SELECT 1" runs " SELECT 1".
            std::string uuid, tenant_text;
            if (cmd == "user-sql") in >> uuid >> tenant_text;
            std::string sql;
            std::getline(in, sql);
            // Held to the end of this block. The connection and the result are declared later and
            // so are destroyed first, which keeps the lease in place while the query runs and its
            // value is read.
            const auto lease = a.AcquirePhysicalCatalogReadLease(group);
            if (!lease) {
                answer = "error physical catalog of " + group + " is not resident";
            } else {
                // A new connection for each command, so the binding made below does not carry over
                // to the next one.
                Connection conn(db);
                if (cmd == "internal-sql") {
                    lease->BindInternalConnection(conn);
                } else {
                    std::uint64_t tenant = 0;
                    ToolParseU64(tenant_text, tenant);
                    lease->BindUserConnection(conn, uuid, static_cast<std::uint32_t>(tenant));
                }
                auto result = conn.Query(sql);
                answer = FirstValue(*result);
            }
        } else if (cmd == "barriers") {
            // Read as text and then parsed, so that a missing or malformed number gets the usage
            // line.
            std::string n_text, threads_text, ms_text;
            in >> n_text >> threads_text >> ms_text;
            std::uint64_t n = 0, threads = 0, ms = 0;
            if (!ToolParseU64(n_text, n) || !ToolParseU64(threads_text, threads) || !ToolParseU64(ms_text, ms))
                answer = "error usage: barriers G N THREADS MS";
            else
                answer = SubmitBarriers(a, group, n, threads, ms);
        } else if (cmd == "metrics") {
            const auto m = a.SchedulerMetrics();
            const auto h = a.HotPathMetrics();
            answer = "ticks=" + std::to_string(m.ticks) + " total_cpu_micros=" + std::to_string(m.total_cpu_micros) +
                     " max_cpu_micros=" + std::to_string(m.max_cpu_micros) +
                     " cpu_clock_available=" + (m.cpu_clock_available ? "true" : "false") +
                     " immutable_config_loads=" + std::to_string(h.immutable_config_loads) +
                     " tuning_applications=" + std::to_string(h.tuning_applications);
        } else if (MurreCatalogGroupToolCommand(a, line, answer)) {
        } else {
            // Reached when the catalog group commands did not take the line either. When they do,
            // the answer they filled in is returned as it is.
            answer = "error unknown command " + cmd;
        }
    } catch (const std::exception& e) {
        answer = "error " + OneLine(ToolErrorText(e));
    }
    return answer;
}

namespace {

// Ends at quit or at the end of input. Blank lines get no reply, so a driver must not wait for
// one.
void Serve(MurreMultiGroupRuntimeActivation& a, DuckDB& db) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") break;
        if (cmd.empty()) continue;
        std::printf("%s\n", MurreActivationToolAnswer(a, db, line).c_str());
        // Output to a pipe is buffered in blocks; without the flush a driver waiting for its reply
        // would hang.
        std::fflush(stdout);
    }
}

}  // namespace

// Returns 2 for bad arguments, 1 when opening or activation fails, and 0 after a normal end or
// when the runtime is inactive.
int MurreActivationTool(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: murre-activation DB CERTDIR DIR k=v...\n");
        return 2;
    }
    std::map<std::string, std::string> kv;
    for (std::size_t i = 3; i < args.size(); ++i) {
        // Splits at the first equals sign, so a value may contain more of them: "k=a=b" sets k to
        // "a=b". A key given twice keeps its last value.
        const auto eq = args[i].find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "not a k=v argument: %s\n", args[i].c_str());
            return 2;
        }
        kv[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    try {
        // A null path opens an in-memory database.
        DuckDB db(args[0] == ":memory:" ? nullptr : args[0].c_str());
        std::shared_ptr<MurreMultiGroupRuntimeActivation> a;
        try {
            const auto params = ParamsFrom(*db.instance, args[1], args[2], kv);
            a = MurreMultiGroupRuntimeActivation::Activate(*db.instance, FileSystem::GetFileSystem(*db.instance),
                                                           params);
        } catch (const std::exception& e) {
            std::printf("error %s\n", OneLine(ToolErrorText(e)).c_str());
            return 1;
        }
        // No activation without an exception means that the parameters ask for none, which is not
        // a failure.
        if (!a) {
            std::printf("inactive\n");
            return 0;
        }
        // Made current before "activated" is printed, so a driver that has read that line finds it
        // in place.
        MurreSetCurrentMultiGroupRuntimeActivation(a);
        std::printf("activated %s\n", a->BaseGroupId().c_str());
        std::fflush(stdout);
        Serve(*a, db);
        // Taken back before the reference below is dropped, while db is still open.
        MurreClearCurrentMultiGroupRuntimeActivationIf(a.get());
        a.reset();
    } catch (const std::exception& e) {
        std::printf("error %s\n", OneLine(ToolErrorText(e)).c_str());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
