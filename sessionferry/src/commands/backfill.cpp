#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> backfill(const Config&, SenderHandle, const cmd::Backfill&, bool) {
    return std::unexpected(not_built("backfill"));
}
void run_start_backfill(const Config&, SenderHandle) {}

}  // namespace sessionferry::commands
