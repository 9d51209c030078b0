#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> provision(const cmd::Provision&) { return std::unexpected(not_built("provision")); }

}  // namespace sessionferry::commands
