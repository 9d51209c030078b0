#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> install(const Config&) { return std::unexpected(not_built("install")); }

}  // namespace sessionferry::commands
