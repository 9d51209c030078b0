// qm-harness murre-snapshot: exports, packages, transfers and installs of group snapshots.
#include "extensions/murre/snapshots/snapshot_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

// Binds one name to the snapshot tool, which receives the arguments after that name unparsed; the
// usage text is only stored for the command list.
void register_murre_snapshot_command() {
    // The adjacent literals join into one text, so the space ending a piece matters: "T " and
    // "MIB" give "T MIB".
    register_command("murre-snapshot",
                     "[memory=M] [threads=N] [crash-at=P] STEP...  (open DB; fixture G C T INDEX TERM ROWS; fill G C T "
                     "MIB; export DIR G C T [index=] [term=]; export-group DIR G; install DIR G C T; install-package "
                     "FILE DIR G I [key=]; prepare DIR G I [key=]; materialize FILE; package DIR FILE [key=]; decode "
                     "FILE [key=]; unpack FILE DIR [key=]; send FILE OUT [object=N] [damage=K:B]; digest G; show G; "
                     "rss; append-line DIR FILE TEXT; reseal DIR)",
                     duckdb::MurreSnapshotTool);
}

}  // namespace harness
