#include "sessionferry/src/ingestion/backfill.hpp"

#include "common/logging.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/console.hpp"
#include "sessionferry/src/log_text.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace sessionferry::commands {

using console::Style;

qm::Result<void> backfill(const Config& config, SenderHandle sender, const cmd::Backfill& args, bool dry_run) {
    std::string out = "\n" + console::styled("━━━ sessionferry backfill ━━━", Style::bold_cyan) + "\n\n";
    if (args.force)
        out += "  " + console::styled("Force mode:", Style::yellow) + " Re-processing all data from scratch.\n\n";
    out += "  Scanning " + config.watcher.claude_dir + "...\n\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);

    ingestion::Backfiller backfiller(config, state::BackfillState::default_path(), std::move(sender),
                                     {.persist_state = !dry_run, .show_progress = true});
    auto report = backfiller.run(args.topic, args.force);
    if (!report) return std::unexpected(report.error());

    out.clear();
    for (const auto& topic : report->topics_processed) {
        if (auto n = report->errors_in(topic); n > 0)
            out += fmt::format("  {} {}: {} errors\n", console::warn_sign(), topic, n);
        else
            out += fmt::format("  {} {}\n", console::check(), topic);
    }
    // A run with errors did not complete: its heading says so above the figures.
    if (report->errors.empty())
        out += fmt::format("\n  {} Backfill complete:\n", console::check());
    else
        out += fmt::format("\n  {} Backfill finished with errors:\n", console::warn_sign());
    out += fmt::format("    Records:  {}\n", console::styled(std::to_string(report->records_sent), Style::cyan));
    out += fmt::format("    Batches:  {}\n", report->batches_sent);
    out += fmt::format("    Data:     {:.1f} MB\n", static_cast<double>(report->bytes_read) / 1048576.0);
    out += fmt::format("    Time:     {:.1f}s\n", report->elapsed_secs);
    if (report->records_set_aside > 0)
        out += fmt::format("    {} Set aside: {} records the server cannot take, in {}\n", console::warn_sign(),
                           report->records_set_aside, log_safe(report->dead_letter_file));
    if (!report->errors.empty()) {
        out += fmt::format("\n  {} {} errors:\n", console::warn_sign(), report->errors.size());
        for (const auto& e : report->errors)
            out += fmt::format("    {} {}: {}\n", console::cross(), log_safe(e.source), log_safe(e.message));
    }
    out += "\n";
    std::fputs(out.c_str(), stdout);
    // What was not delivered is sent by the next run; the status tells a script so.
    if (!report->errors.empty())
        return qm::fail(fmt::format("Backfill finished with {} errors; what failed is sent again by the next run",
                                    report->errors.size()));
    return {};
}

bool is_dry_run(const SenderHandle& sender) {
    return dynamic_cast<const ingestion::NullBatchSender*>(sender.get()) != nullptr;
}

void run_start_backfill(const Config& config, SenderHandle sender) {
    qm::log::info("sessionferry", "=== sessionferry start ===");
    qm::log::info("sessionferry", "Step 1/2: Backfilling historical data from ~/.claude/...");
    bool dry = is_dry_run(sender);
    ingestion::Backfiller backfiller(config, state::BackfillState::default_path(), std::move(sender),
                                     {.persist_state = !dry});
    auto report = backfiller.run(std::nullopt, false);
    if (!report) {
        qm::log::error("sessionferry", "Backfill failed: " + report.error().message);
        return;
    }
    for (const auto& e : report->errors)
        qm::log::error("sessionferry", "Backfill error: " + log_safe(e.source) + ": " + log_safe(e.message));
    auto figures = fmt::format("{} records, {} batches, {:.1f}s, {:.1f} MB", report->records_sent, report->batches_sent,
                               report->elapsed_secs, static_cast<double>(report->bytes_read) / 1048576.0);
    if (report->errors.empty())
        qm::log::info("sessionferry", "Backfill complete: " + figures);
    else
        qm::log::warn("sessionferry",
                      fmt::format("Backfill finished with {} errors: {}", report->errors.size(), figures));
}

}  // namespace sessionferry::commands
