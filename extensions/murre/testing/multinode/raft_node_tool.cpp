/*
 * Turns a command line into one running Raft test node and keeps it up until its control port
 * stops. The arguments are gathered into one struct, checked against each other and refused before
 * anything touches the disk. A file lock then claims the data directory, and the process-wide
 * settings (lease clock, lease switches, multinode service) go in before the database is opened
 * and the cluster server is started through SQL. After that the calling thread stays in the
 * control port's Run, which a signal ends through a global pointer.
 */
#include "extensions/murre/testing/multinode/raft_node_tool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/runtime/adapter/lease_issuer.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/testing/multinode/control_port.hpp"
#include "extensions/murre/testing/multinode/node_service.hpp"

namespace duckdb {
namespace {

constexpr const char* kUsage =
    "usage: raft-node --id N --dir D --listen URI --peers NODE=URI,... --groups G --control ADDR:PORT "
    "[--certs DIR] [--snapshot-distance N] [--unix-offset-ms X] [--legacy-follower-lease] [--dml-maps FILE] "
    "[--dml-sharded --peer-controls NODE=ADDR:PORT,... [--multi-shard]]\n";
constexpr std::int64_t kMaxUnixOffsetMs = 3600000;

// Accepts the text only when all of it is one number: from_chars stops at the first character it
// cannot use, so "12x" leaves p short of the end and is refused. A leading plus sign or space and
// a value beyond 64 bits are refused too.
bool ParseArgNumber(const std::string& s, std::int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// The wall clock shifted by a fixed offset; the steady clock untouched.
class OffsetLeaseClock final : public MurreLeaseClockSource {
   public:
    explicit OffsetLeaseClock(std::int64_t offset_micros) : offset_(offset_micros) {}
    std::uint64_t SteadyMicros() override {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    std::uint64_t UnixMicros() override {
        const auto now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The sum is signed, so a negative offset sets the clock back: --unix-offset-ms -5000
        // arrives here as -5000000 microseconds, five seconds behind the system clock.
        return static_cast<std::uint64_t>(now + offset_);
    }

   private:
    const std::int64_t offset_;
};

// Non-null only around the control port's Run. A signal handler gets no argument but the signal
// number, so the port has to be reachable from a global.
MurreControlPort* g_port = nullptr;

void OnSignal(int) {
    if (g_port) g_port->Stop();
}

struct Args {
    std::string id, dir, listen, peers, control, certs, dml_maps, peer_controls;
    std::int64_t groups = 0, snapshot_distance = 0, unix_offset_ms = 0;
    bool legacy_follower_lease = false, dml_sharded = false, multi_shard = false;
    // Filled by Check from the peer_controls text, node id to control address; the option loop
    // leaves it empty.
    std::map<std::string, std::string> controls;
};

// Empty when the arguments hold, else the refusal.
std::string Check(Args& a) {
    // Zero and empty are also the defaults, so an explicit "--groups 0" is answered as a missing
    // argument and not as a range error.
    if (a.id.empty() || a.dir.empty() || a.listen.empty() || a.peers.empty() || a.control.empty() || !a.groups)
        return "missing argument";
    if (a.groups < 1 || a.groups > 64) return "--groups must be between 1 and 64";
    if (a.snapshot_distance < 0) return "--snapshot-distance must not be negative";
    if (a.unix_offset_ms < -kMaxUnixOffsetMs || a.unix_offset_ms > kMaxUnixOffsetMs)
        return "--unix-offset-ms must be within +-3600000";
    std::set<std::string> ids, uris;
    bool self = false;
    std::size_t start = 0;
    // The bound is <= so that a trailing comma yields an empty last entry, which is refused. With
    // "n1=a,n2=b" (length 9) start goes 0, 5, 10, and 10 ends the loop.
    while (start <= a.peers.size()) {
        auto comma = a.peers.find(',', start);
        if (comma == std::string::npos) comma = a.peers.size();
        const std::string entry = a.peers.substr(start, comma - start);
        const auto eq = entry.find('=');
        // The split is at the first equals sign, so the URI may hold more of them; an empty id or
        // an empty URI is refused.
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return "bad peer entry: " + entry;
        const std::string node = entry.substr(0, eq), uri = entry.substr(eq + 1);
        if (!ids.insert(node).second) return "duplicate peer id: " + node;
        if (!uris.insert(uri).second) return "duplicate peer URI: " + uri;
        if (node == a.id) {
            self = true;
            // A plain text comparison: the same address spelled in another way counts as
            // different.
            if (uri != a.listen) return "the peer entry of " + node + " differs from --listen";
        }
        start = comma + 1;
    }
    if (!self) return "the peer list does not name this node (" + a.id + ")";
    // Each side is true when its option was given, so they differ exactly when one came without
    // the other.
    if (a.dml_sharded != !a.peer_controls.empty()) return "--dml-sharded and --peer-controls go together";
    if (a.dml_sharded && !a.dml_maps.empty()) return "--dml-sharded and --dml-maps exclude each other";
    if (a.multi_shard && !a.dml_sharded) return "--multi-shard needs --dml-sharded";
    start = 0;
    // Without the emptiness test an absent list would be read as one empty entry and refused.
    while (!a.peer_controls.empty() && start <= a.peer_controls.size()) {
        auto comma = a.peer_controls.find(',', start);
        if (comma == std::string::npos) comma = a.peer_controls.size();
        const std::string entry = a.peer_controls.substr(start, comma - start);
        const auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return "bad control entry: " + entry;
        const std::string node = entry.substr(0, eq);
        // ids still holds the names from the peer list. Entries may cover just some of the peers,
        // but may not name a node outside it.
        if (!ids.count(node)) return "control entry of a node not in the peer list: " + node;
        if (!a.controls.emplace(node, entry.substr(eq + 1)).second) return "duplicate control entry: " + node;
        start = comma + 1;
    }
    return "";
}

}  // namespace

int MurreRaftNodeTool(const std::vector<std::string>& args) {
    Args a;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Moves i on to the option's value, so the loop's own increment then lands on the next
        // option. It fails when the option is the last argument.
        auto take = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        auto number = [&](std::int64_t& into) {
            std::string s;
            return take(s) && ParseArgNumber(s, into);
        };
        std::string id;
        // Stays false when no branch knows the option, so unknown options take the same refusal as
        // bad values.
        bool ok = false;
        if (args[i] == "--id") {
            ok = take(id);
            // The node name is the number as typed with an n in front: "--id 3" gives n3, which is
            // the name the peer list must use and the stem of the certificate and key file names.
            a.id = "n" + id;
            std::int64_t n = 0;
            ok = ok && ParseArgNumber(id, n) && n >= 1 && n <= 64;
        } else if (args[i] == "--dir") {
            ok = take(a.dir);
        } else if (args[i] == "--listen") {
            ok = take(a.listen);
        } else if (args[i] == "--peers") {
            ok = take(a.peers);
        } else if (args[i] == "--groups") {
            ok = number(a.groups);
        } else if (args[i] == "--control") {
            ok = take(a.control);
        } else if (args[i] == "--certs") {
            ok = take(a.certs);
        } else if (args[i] == "--snapshot-distance") {
            ok = number(a.snapshot_distance);
        } else if (args[i] == "--unix-offset-ms") {
            ok = number(a.unix_offset_ms);
        } else if (args[i] == "--dml-maps") {
            ok = take(a.dml_maps);
        } else if (args[i] == "--dml-sharded") {
            ok = a.dml_sharded = true;
        } else if (args[i] == "--multi-shard") {
            ok = a.multi_shard = true;
        } else if (args[i] == "--peer-controls") {
            ok = take(a.peer_controls);
        } else if (args[i] == "--legacy-follower-lease") {
            ok = a.legacy_follower_lease = true;
        }
        if (!ok) {
            std::fprintf(stderr, "raft-node: bad argument %s\n%s", args[i].c_str(), kUsage);
            return 2;
        }
    }
    if (auto refusal = Check(a); !refusal.empty()) {
        std::fprintf(stderr, "raft-node: %s\n%s", refusal.c_str(), kUsage);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(a.dir, ec);
    // The lock is held for the life of the process; the kernel drops it when the process dies.
    const std::string lock_path = a.dir + "/lock";
    // The descriptor is not closed on any path, since closing it would release the lock. O_CLOEXEC
    // keeps a program started by exec from inheriting it and holding the directory.
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a second process on the same directory fail at once instead of waiting. The
    // pid read here serves the message alone, and the last byte of the zeroed buffer is left
    // unread so the text stays terminated.
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        char holder[32] = {0};
        if (lock_fd >= 0) (void)!::pread(lock_fd, holder, sizeof(holder) - 1, 0);
        std::fprintf(stderr, "raft-node: data directory %s is locked by a live process (pid %s)\n", a.dir.c_str(),
                     holder);
        return 2;
    }
    // Written only once the lock is held, so a process that loses the race cannot overwrite the
    // holder's pid. The truncation removes the tail of a longer, older pid.
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::ftruncate(lock_fd, 0);
    (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
    if (a.certs.empty()) a.certs = a.dir + "/../certs";

    static OffsetLeaseClock* clock = nullptr;
    if (a.unix_offset_ms != 0) {
        // Milliseconds to microseconds; the largest offset becomes 3600000000, which needs the
        // 64-bit type. The clock is never deleted, so the installed pointer stays valid until the
        // process ends.
        clock = new OffsetLeaseClock(a.unix_offset_ms * 1000);
        MurreSetLeaseClockForTesting(clock);
    }
    if (a.legacy_follower_lease) {
        MurreSetLeaseFaultSwitchesForTesting({false, true});
        MurreSetFollowerReadLeaseLegacyExpiryForTesting(true);
    }
    try {
        MurreSetRaftResponderStampSource(&MurreFollowerReadLeaseResponderStamp);
        MurreMultinodeSettings settings;
        settings.dir = a.dir;
        // Check has limited groups to 1..64 and refused a negative snapshot distance, so these
        // casts to unsigned types change no value.
        settings.groups = static_cast<std::uint32_t>(a.groups);
        settings.snapshot_distance = static_cast<std::uint64_t>(a.snapshot_distance);
        settings.dml_maps = a.dml_maps;
        settings.dml_sharded = a.dml_sharded;
        settings.peer_controls = a.controls;
        settings.multi_shard = a.multi_shard;
        MurreInstallMultinodeService(settings);
        // The node is looked up again for each line because it is null before the service starts
        // and after it stops. The local shared pointer keeps it alive until the answer is made.
        MurreControlPort port(a.control, [](const std::string& line) {
            auto node = MurreCurrentMultinodeNode();
            return MurreControlAnswer(node.get(), line);
        });
        DuckDB db(a.dir + "/node.duckdb");
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        Connection con(db);
        auto prepared = con.Prepare(
            "FROM murre_cluster_serve($1, cert_file := $2, key_file := $3, client_ca_file := $4, "
            "require_client_cert := true, allow_other_hostname := true, node_id := $5, role := 'voter', "
            "peers := $6, raft_log_dir := $7)");
        if (prepared->HasError()) {
            std::fprintf(stderr, "raft-node: %s\n", prepared->GetError().c_str());
            return 1;
        }
        // The order must match $1 to $7 in the statement above.
        vector<Value> values = {Value(a.listen),
                                Value(a.certs + "/" + a.id + ".pem"),
                                Value(a.certs + "/" + a.id + ".key"),
                                Value(a.certs + "/ca.pem"),
                                Value(a.id),
                                Value(a.peers),
                                Value(a.dir + "/raft")};
        // Passing false rules out a streaming result, which the cast to MaterializedQueryResult
        // depends on.
        auto served = prepared->Execute(values, false);
        auto& rows = served->Cast<MaterializedQueryResult>();
        if (rows.HasError()) {
            std::fprintf(stderr, "raft-node: %s\n", rows.GetError().c_str());
            return 1;
        }
        const std::string uri = rows.GetValue(0, 0).ToString();
        // Printed only after the server has started, so a parent process can wait for this line.
        // The flush matters when stdout is a pipe, where the line would otherwise sit in the
        // buffer.
        std::printf("READY %s %s control=%s\n", a.id.c_str(), uri.c_str(), a.control.c_str());
        std::fflush(stdout);
        // Set before the handlers are installed, so a handler finds the port from its first call.
        // A signal that comes earlier has its default effect and ends the process.
        g_port = &port;
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);
        port.Run();
        // Cleared before the port goes out of scope, so a signal during shutdown does nothing
        // instead of reaching a destroyed object.
        g_port = nullptr;
        // Stops the server by the URI it reported at the start, while the database and connection
        // are still alive.
        auto stop = con.Prepare("FROM murre_stop($1)");
        if (!stop->HasError()) stop->Execute(uri);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "raft-node: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
