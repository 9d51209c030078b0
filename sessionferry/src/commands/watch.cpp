#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> watch(const Config&, SenderHandle) { return std::unexpected(not_built("watch")); }

}  // namespace sessionferry::commands
