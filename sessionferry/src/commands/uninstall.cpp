#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/hooks/installer.hpp"

namespace sessionferry::commands {

qm::Result<void> uninstall(const Config& config) {
    if (auto r = hooks::uninstall_hooks(config.collector.hooks_port); !r) return r;
    qm::log::info("sessionferry", "Hooks removed from ~/.claude/settings.json");
    return {};
}

}  // namespace sessionferry::commands
