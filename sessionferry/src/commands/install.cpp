#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/hooks/installer.hpp"

namespace sessionferry::commands {

qm::Result<void> install(const Config& config) {
    auto port = config.collector.hooks_port;
    if (auto r = hooks::install_hooks(port); !r) return r;
    qm::log::info("sessionferry", "Hooks installed in ~/.claude/settings.json (port " + std::to_string(port) + ")");
    return {};
}

}  // namespace sessionferry::commands
