#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> start(const Config&, SenderHandle) { return std::unexpected(not_built("start")); }

}  // namespace sessionferry::commands
