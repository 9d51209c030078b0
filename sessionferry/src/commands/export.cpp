#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> export_parquet(const Config&, const cmd::Export&) { return std::unexpected(not_built("export")); }

}  // namespace sessionferry::commands
