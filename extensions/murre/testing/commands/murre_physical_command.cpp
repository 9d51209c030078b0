// qm-harness murre-physical: one node's physical catalogs, step by step.
#include "extensions/murre/testing/commands/physical_catalog_tool.hpp"
#include "src/harness/harness.hpp"

namespace harness {

void register_murre_physical_command() {
    register_command("murre-physical",
                     "DB ROOT STEP...  (open|prepare|close|close-prepared|hold|release|status G; fail-detach N; "
                     "control SQL; internal G SQL; user|prepared G UUID TENANT SQL; probe)",
                     duckdb::MurrePhysicalCatalogTool);
}

}  // namespace harness
