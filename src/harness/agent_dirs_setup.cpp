// QM_HARNESS_AGENT_DIRS (folders separated by ':') replaces the fixed folders in which the
// notebook looks for the Claude and Codex CLIs, so that tests never find a real one.
#include <cstdlib>
#include <string_view>

#include "src/notebook/engines.hpp"

namespace {

const struct AgentDirsFromEnv {
    AgentDirsFromEnv() {
        const char* v = std::getenv("QM_HARNESS_AGENT_DIRS");
        if (!v) return;
        std::vector<std::filesystem::path> dirs;
        std::string_view rest(v);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto part = rest.substr(0, colon);
            if (!part.empty()) dirs.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        agent_runner::set_agent_dirs(std::move(dirs));
    }
} agent_dirs_from_env;

}  // namespace
