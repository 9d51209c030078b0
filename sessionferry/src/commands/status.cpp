#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/state.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace sessionferry::commands {

qm::Result<void> status(const Config& config) {
    auto st = state::BackfillState::load(state::BackfillState::default_path());
    if (!st) return std::unexpected(st.error());
    std::string out = "Backfill State:\n";
    out += fmt::format("  Topics tracked: {}\n", st->topics.size());
    for (const auto& [topic, t] : st->topics) {
        double bytes = 0;
        for (const auto& [_, off] : t.file_offsets) bytes += static_cast<double>(off);
        out += fmt::format("  {} — {} files, {:.1f} MB, complete: {}\n", topic, t.file_offsets.size(),
                           bytes / 1048576.0, t.backfill_complete);
    }
    out += "\nConfig:\n";
    out += fmt::format("  Quillmarsh URL: {}\n", config.server.quillmarsh_url);
    out += fmt::format("  PGWire: {}\n", config.server.pgwire);
    out += fmt::format("  Hooks port: {}\n", config.collector.hooks_port);
    out += fmt::format("  Claude dir: {}\n", config.watcher.claude_dir);
    out += fmt::format("  User ID: {}\n", config.user.user_id);
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace sessionferry::commands
