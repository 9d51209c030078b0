#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> setup(const cmd::Setup&) { return std::unexpected(not_built("setup")); }

}  // namespace sessionferry::commands
