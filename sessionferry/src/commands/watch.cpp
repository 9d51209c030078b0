#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/run_loop.hpp"

namespace sessionferry::commands {

qm::Result<void> watch(const Config& config, SenderHandle sender) {
    qm::log::info("sessionferry", "Starting file watcher and hook collector...");
    return run_watcher_and_hooks(std::move(sender), config);
}

}  // namespace sessionferry::commands
