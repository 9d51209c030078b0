// The raft-kv command line:
//   node ID DIR PORT,PORT,... [members=N] [snapshot-distance=N] [reserved=N] [stale-gap=N]
//        one replica (runs until killed)
//   check elect|kill9|sigstop|transfer|join|snapshot|lagging-pack DIR BASEPORT [WRITES]
//        replicas under a check (BASEPORT 0: any free ports)
#include "extensions/murre/testing/kv/kv_command.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "extensions/murre/testing/kv/kv_checks.hpp"
#include "extensions/murre/testing/kv/kv_node.hpp"

namespace murre::kv {

namespace {

// Succeeds when the whole text is one decimal int: from_chars takes no leading space or plus sign,
// and the end check refuses a tail. For "12x" out is already 12 when false comes back, so callers
// must go by the result.
bool to_int(const std::string& s, int& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Picks the branch by the first word and by having at least four words. Bad arguments give 2, as
// does the usage text; otherwise the status is that of run_node or run_check.
int raft_kv_main(const std::vector<std::string>& args) {
    if (args.size() >= 4 && args[0] == "node") {
        NodeOptions o;
        o.dir = args[2];
        if (!to_int(args[1], o.id)) return 2;
        std::size_t at = 0;
        // The <= lets an empty list, or the empty piece behind a trailing comma, reach to_int and
        // be refused. For "7001,7002" the first piece is substr(0, 4), then at is 5 and the rest
        // runs to the end.
        while (at <= args[3].size()) {
            const std::size_t comma = args[3].find(',', at);
            int port = 0;
            if (!to_int(args[3].substr(at, comma - at), port) || port < 1 || port > 65535) {
                std::fprintf(stderr, "raft-kv: bad port list %s\n", args[3].c_str());
                return 2;
            }
            o.ports.push_back(port);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        for (std::size_t i = 4; i < args.size(); ++i) {
            if (args[i] == "log=engine" || args[i] == "log=file") {
                o.engine_log = args[i] == "log=engine";
                continue;
            }
            if (args[i] == "log=segmented" || args[i] == "log=duckdb") {
                // Dropping the four characters of "log=" leaves "segmented" or "duckdb".
                o.single_log = args[i].substr(4);
                continue;
            }
            if (args[i] == "transport=murre" || args[i] == "transport=murre-multi" || args[i] == "transport=tcp") {
                o.murre_transport = args[i] != "transport=tcp";
                o.murre_multi = args[i] == "transport=murre-multi";
                continue;
            }
            if (args[i].rfind("certs=", 0) == 0) {
                o.certs = args[i].substr(6);
                continue;
            }
            const std::size_t eq = args[i].find('=');
            const std::string key = args[i].substr(0, eq);
            // One parse and one range check serve every numeric option through this pointer. The
            // tests below must keep their order: without "=" eq is npos, and eq + 1 would wrap to
            // 0 and parse the whole word.
            int* field = key == "members"             ? &o.members
                         : key == "snapshot-distance" ? &o.snapshot_distance
                         : key == "reserved"          ? &o.reserved_log_items
                         : key == "stale-gap"         ? &o.stale_log_gap
                         : key == "snapshot-timeout"  ? &o.snapshot_timeout_ms
                                                      : nullptr;
            if (!field || eq == std::string::npos || !to_int(args[i].substr(eq + 1), *field) || *field < 0) {
                std::fprintf(stderr, "raft-kv: bad node option %s\n", args[i].c_str());
                return 2;
            }
        }
        return run_node(o);
    }
    if (args.size() >= 4 && args[0] == "check") {
        CheckOptions o;
        o.scenario = args[1];
        o.dir = args[2];
        // The replicas are started from the binary that is running now. read_symlink throws if the
        // link cannot be read.
        o.program = std::filesystem::read_symlink("/proc/self/exe");
        // Three nodes use base_port + 0..2, so 65533 is the highest base that keeps the last one
        // at 65535.
        if (!to_int(args[3], o.base_port) || o.base_port < 0 || o.base_port > 65533) return 2;
        if (args.size() >= 5 && !to_int(args[4], o.writes)) return 2;
        for (std::size_t i = 5; i < args.size(); ++i) {
            // Options start at the sixth word, so WRITES has to be given before them.
            const bool known = args[i] == "log=engine" || args[i] == "log=file" || args[i] == "log=segmented" ||
                               args[i] == "log=duckdb" || args[i] == "transport=murre" || args[i] == "transport=tcp" ||
                               args[i] == "transport=murre-multi" ||
                               args[i].rfind("certs=", 0) == 0;
            if (!known) return 2;
            o.node_options.push_back(args[i]);
        }
        return run_check(o);
    }
    std::fprintf(
        stderr,
        "usage: raft-kv node ID DIR PORTS | check elect|kill9|sigstop|transfer|join|snapshot|lagging-pack DIR BASEPORT [WRITES] "
        "[log=engine|file] [transport=murre|murre-multi certs=DIR]\n");
    return 2;
}

}  // namespace murre::kv
