#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> status(const Config&) { return std::unexpected(not_built("status")); }

}  // namespace sessionferry::commands
