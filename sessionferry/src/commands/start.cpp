#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/run_loop.hpp"

namespace sessionferry::commands {

qm::Result<void> start(const Config& config, SenderHandle sender) {
    run_start_backfill(config, sender);
    qm::log::info("sessionferry", "Step 2/2: Starting file watcher and hook collector...");
    return run_watcher_and_hooks(std::move(sender), config);
}

}  // namespace sessionferry::commands
