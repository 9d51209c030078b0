#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> uninstall(const Config&) { return std::unexpected(not_built("uninstall")); }

}  // namespace sessionferry::commands
