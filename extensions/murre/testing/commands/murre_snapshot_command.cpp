// qm-harness murre-snapshot: exports, packages, transfers and installs of group snapshots.
#include <cstdio>

#include "extensions/murre/probes/snapshot/boot_floor/boot_floor_probe.hpp"
#include "extensions/murre/tools/snapshot_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

namespace {

// The boot floor probe lives above the engine library, so it runs here rather than as a step.
int MurreSnapshotCommand(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "boot-floor") {
        std::string text;
        const bool ok = duckdb::MurreRunNuRaftSeededBootFloorProbe(args[1], text);
        std::fprintf(ok ? stdout : stderr, "%s\n", text.c_str());
        return ok ? 0 : 1;
    }
    return duckdb::MurreSnapshotTool(args);
}

}  // namespace

void register_murre_snapshot_command() {
    register_command("murre-snapshot",
                     "[memory=M] [threads=N] [crash-at=P] STEP...  (open DB; fixture G C T INDEX TERM ROWS; fill G C T "
                     "MIB; export DIR G C T [index=] [term=]; export-group DIR G; install DIR G C T; install-package "
                     "FILE DIR G I [key=]; prepare DIR G I [key=]; materialize FILE; package DIR FILE [key=]; decode "
                     "FILE [key=]; unpack FILE DIR [key=]; send FILE OUT [object=N] [damage=K:B]; digest G; show G; "
                     "rss; append-line DIR FILE TEXT; reseal DIR; file-swap DIR TARGET G C T; quiesced-swap DIR TARGET "
                     "MARKER G C T; managed-swap DIR TARGET G C T; marker DIR TARGET FILE [index=]; recover-swap "
                     "TARGET; seed DIR LOGDIR G C T [key=]; read-seed LOGDIR G [key=] [legacy]; or alone: boot-floor "
                     "DIR)",
                     MurreSnapshotCommand);
}

}  // namespace harness
