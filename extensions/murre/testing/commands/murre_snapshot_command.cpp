// murre-snapshot: exports, packages, transfers and installs of group snapshots.
#include <cstdio>

#include "extensions/murre/probes/snapshot/boot_floor/boot_floor_probe.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/tools/snapshot_tool.hpp"

namespace duckdb {

// The boot floor probe lives above the engine library, so it runs here rather than as a step.
int MurreSnapshotCommand(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "boot-floor") {
        std::string text;
        const bool ok = MurreRunNuRaftSeededBootFloorProbe(args[1], text);
        std::fprintf(ok ? stdout : stderr, "%s\n", text.c_str());
        return ok ? 0 : 1;
    }
    return MurreSnapshotTool(args);
}

}  // namespace duckdb
