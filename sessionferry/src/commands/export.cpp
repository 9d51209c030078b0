#include "sessionferry/src/analytics.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/console.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/parquet_sender.hpp"
#include "sessionferry/src/log_text.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace sessionferry::commands {

using console::Style;

namespace {

void print(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

qm::Result<void> export_parquet(const Config& config, const cmd::Export& args) {
    std::filesystem::path dir(args.output);
    print("\n" + console::styled("━━━ sessionferry export ━━━", Style::bold_cyan) + "\n\n");
    print(fmt::format("  Output: {}\n\n", dir.string()));

    auto sender = ingestion::ParquetBatchSender::create(dir);
    if (!sender) return std::unexpected(sender.error());
    // The export reads everything again and must not move the offsets a real delivery relies on.
    ingestion::Backfiller backfiller(config, state::BackfillState::default_path(), *sender,
                                     {.persist_state = false, .show_progress = true, .send_open_calls = true});
    auto report = backfiller.run(std::nullopt, true);
    (*sender)->close();
    if (!report) return std::unexpected(report.error());
    // An export that could not write all of its tables keeps none of them.
    if (auto written = (*sender)->outcome(); !written)
        return qm::fail("Export failed, and no file of it was kept", written.error().message);

    std::string out;
    for (const auto& t : report->topics_processed) out += fmt::format("  {} {}\n", console::check(), t);
    out += "\n";
    out += fmt::format("  {} Export complete:\n", console::check());
    out += fmt::format("    Records:  {}\n", console::styled(std::to_string(report->records_sent), Style::cyan));
    out += fmt::format("    Time:     {:.1f}s\n", report->elapsed_secs);
    if (!report->errors.empty()) {
        out += fmt::format("\n  {} {} errors:\n", console::warn_sign(), report->errors.size());
        for (std::size_t i = 0; i < report->errors.size() && i < 10; ++i)
            out += fmt::format("    {} {}: {}\n", console::cross(), log_safe(report->errors[i].source),
                               log_safe(report->errors[i].message));
        if (report->errors.size() > 10) out += fmt::format("    ... and {} more\n", report->errors.size() - 10);
    }
    print(out);

    auto tables = analytics::write_export_manifest(dir);
    print(fmt::format("\n  Manifest: {} ({} tables)\n", (dir / "manifest.json").string(), tables));

    if (!args.skip_analytics) {
        print("\n  Materializing analytical tables...\n");
        auto made = analytics::materialize_analytics(dir);
        if (made)
            print(fmt::format("  {} {} analytical tables materialized\n", console::check(), *made));
        else
            print(fmt::format("  {} Analytical tables skipped: {}\n", console::warn_sign(), made.error().message));
    }
    print("\n");
    return {};
}

}  // namespace sessionferry::commands
