#pragma once
// The hook events the collector takes and the path each is posted to; the installer writes
// the same pairs into Claude Code's settings.
#include <string_view>

namespace sessionferry::hooks {

struct HookRoute {
    std::string_view event;
    std::string_view path;
};

inline constexpr HookRoute kHookRoutes[] = {
    {"PostToolUse", "/hook/tool"},           {"Stop", "/hook/stop"},
    {"UserPromptSubmit", "/hook/prompt"},    {"SessionStart", "/hook/session-start"},
    {"SessionEnd", "/hook/session-end"},     {"SubagentStart", "/hook/subagent-start"},
    {"SubagentStop", "/hook/subagent-stop"},
};

}  // namespace sessionferry::hooks
