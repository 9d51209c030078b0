#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> cleanup(const cmd::Cleanup&) { return std::unexpected(not_built("cleanup")); }

}  // namespace sessionferry::commands
