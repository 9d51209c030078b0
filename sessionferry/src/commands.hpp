#pragma once
// One function per subcommand, each in its own file under commands/. The dispatch
// (dispatch.cpp) has already loaded the configuration, checked the ingestion tokens and
// chosen the batch sender when these run; setup and cleanup run before any configuration is
// loaded. make_flight_sender (commands/flight_sender.cpp) builds the sender of start,
// backfill and watch without --dry-run; run_start_backfill is the first half of start, the
// backfill that comes before the watcher.
#include "common/error.hpp"
#include "sessionferry/src/cli.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/credentials.hpp"
#include "sessionferry/src/ingestion/writer.hpp"

#include <optional>

namespace sessionferry::commands {

using ingestion::SenderHandle;

qm::Result<void> start(const Config& config, SenderHandle sender);
qm::Result<void> watch(const Config& config, SenderHandle sender);
qm::Result<void> provision(const cmd::Provision& args);
qm::Result<void> install(const Config& config);
qm::Result<void> uninstall(const Config& config);
qm::Result<void> setup(const cmd::Setup& args);
qm::Result<void> cleanup(const cmd::Cleanup& args);

// `dry_run`: offsets advance only in a private copy of the state; state.json is left alone.
qm::Result<void> backfill(const Config& config, SenderHandle sender, const cmd::Backfill& args, bool dry_run);
qm::Result<void> status(const Config& config);
qm::Result<void> export_parquet(const Config& config, const cmd::Export& args);

// The first half of `start`: logs "=== sessionferry start ===" and "Step 1/2: Backfilling
// historical data...", runs a backfill of every topic without --force and logs its outcome
// ("Backfill complete: ..." and each error, or "Backfill failed: ..."). Whatever the
// outcome, `start` then goes on to the watcher. In a dry run state.json is left alone.
void run_start_backfill(const Config& config, SenderHandle sender);

// For start and watch the dispatch hands out the counting sink only for --dry-run; a dry run
// must not save offsets to state.json.
bool is_dry_run(const SenderHandle& sender);

// The Flight sender for `config`; `creds` are the credentials when they could be read
// (their topic tokens replace the sender's token map). Creating it must not connect.
qm::Result<SenderHandle> make_flight_sender(const Config& config, const std::optional<Credentials>& creds);

}  // namespace sessionferry::commands
