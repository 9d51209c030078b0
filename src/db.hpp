#pragma once
// The one database worker thread and its bounded request channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/oneshot.hpp"
#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/query_result.hpp"
#include "src/ingest/orchestrator.hpp"

namespace db {

using QueryResult = duckdb_ffi::QueryResult;

// Values bound to $1, $2, ...; an empty one binds NULL.
using QueryParams = std::vector<std::optional<std::string>>;

// User SQL: the worker runs it only when it is one read-only query.
struct Query {
    std::string sql;
    QueryParams params;
    qm::OneshotSender<qm::Result<QueryResult>> reply;
    // Past it the worker interrupts the query and answers "timed out after 30 s" (or "… 300 ms").
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};
// As Query, answered with the rows' JSON text ({"columns":[...],"rows":[[...],...]}).
struct QueryJson {
    std::string sql;
    QueryParams params;
    qm::OneshotSender<qm::Result<std::string>> reply;
};
struct Execute {
    std::string sql;
    qm::OneshotSender<qm::Result<void>> reply;
};
struct Sync {
    qm::OneshotSender<qm::Result<std::uint64_t>> reply;
};
// While the database cannot be opened: try again now rather than at the next scheduled try.
// Answered once that try is over; at once when the database is open.
struct Reopen {
    qm::OneshotSender<qm::Result<void>> reply;
};

using DbRequest = std::variant<Query, QueryJson, Execute, Sync, Reopen>;
using DbSender = qm::Sender<DbRequest>;

constexpr std::size_t kChannelCapacity = 64;

struct BootstrapStatus {
    std::string phase;
    std::string message;
};

// Phases of a database that cannot be opened yet; the worker tries again until it opens.
inline constexpr std::string_view kPhaseLocked = "locked";            // another program holds it
inline constexpr std::string_view kPhaseUnavailable = "unavailable";  // any other refusal

// Pauses between tries to open a database that cannot be opened yet: doubling from the first
// to the last, which then repeats.
inline constexpr std::chrono::milliseconds kFirstReopenDelay{250};
inline constexpr std::chrono::milliseconds kLastReopenDelay{2000};

// Why the engine refused to open a database file, in words for the window.
struct OpenRefusal {
    std::string phase;  // kPhaseLocked or kPhaseUnavailable
    std::string message;
};
// `error` is the engine's text for `path`; a lock held by another program names that program
// and its process id when the engine does.
OpenRefusal describe_open_refusal(const std::string& path, const std::string& error);

// The bootstrap's progress as the worker reports it. Copies share one state.
class Bootstrap {
   public:
    void set_status(std::string phase, std::string message) const;
    // Empty until the worker reports its first phase.
    std::optional<BootstrapStatus> status() const;
    // Complete once the bootstrap is over, also when the database could not be opened.
    const qm::Completion<>& done() const { return done_; }

   private:
    friend class Worker;
    struct Status {
        mutable std::mutex mu;
        std::optional<BootstrapStatus> value;
    };
    std::shared_ptr<Status> status_ = std::make_shared<Status>();
    qm::Completion<> done_;
};

// The SQL explorer's own connection to the worker's database, so that dashboard queries do
// not wait behind a long explorer query, and so that one run can be stopped by its id. User
// SQL runs on it under the same read-only rules. Copies share one state.
class Explorer {
   public:
    Explorer();
    // Runs `sql` as query_json does. A later run stops the one still running (its page has
    // dropped it). Fails with code kExplorerClosed while the worker has no connection open.
    qm::Result<std::string> query_json(const std::string& run_id, std::string_view sql,
                                       const QueryParams& params = {}) const;
    // Stops the run `run_id` in the engine, or refuses it when it has yet to start. True
    // when the run was running.
    bool cancel(const std::string& run_id) const;
    // Whether the run `run_id` is in the engine now.
    bool runs(const std::string& run_id) const;

   private:
    friend class ExplorerOwner;
    struct State;
    std::shared_ptr<State> state_;
};

enum ExplorerFailure : int { kExplorerClosed = 3 };

// The login name of the process's effective user, or "local".
std::string login_user_name();

// The "duckdb-worker" thread on one database. It serves until its last sender is gone; the
// owner's destructor drops its own sender and waits for the thread.
class Worker {
   public:
    explicit Worker(const std::string& path);
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&&) = delete;
    ~Worker();

    const DbSender& sender() const { return tx_; }
    const Bootstrap& bootstrap() const { return bootstrap_; }
    const Explorer& explorer() const { return explorer_; }

   private:
    DbSender tx_;
    Bootstrap bootstrap_;
    Explorer explorer_;
    std::jthread thread_;
};

// Starts the worker on the database at `path`.
Worker start_worker(const std::string& path);

// Serves requests on `conn` until every sender is gone: user SQL read-only, a sync request
// runs a pass (and the enrichment when it changed something). A non-empty `codex_folder` is
// looked for before each pass, and read by the passes that find it.
void serve(duckdb_ffi::Connection& conn, const ingest::orchestrator::SyncInputs& inputs, qm::Receiver<DbRequest>& rx,
           std::string codex_folder = {});

// Round trips for commands and background threads. The error is the worker's own text (code 0),
// or "channel closed" with the side of the trip that failed: the send fails only when the
// worker has ended, the reply when the worker dropped the request unanswered.
enum TripFailure : int { kNotSent = 1, kNoReply = 2 };

qm::Result<QueryResult> query(const DbSender& tx, std::string sql, QueryParams params = {});
// As query, interrupted past `limit`: the error then names the limit.
qm::Result<QueryResult> query_with_limit(const DbSender& tx, std::string sql, std::chrono::milliseconds limit);
qm::Result<std::string> query_json(const DbSender& tx, std::string sql, QueryParams params = {});
qm::Result<void> execute(const DbSender& tx, std::string sql);
qm::Result<std::uint64_t> sync(const DbSender& tx);
qm::Result<void> reopen(const DbSender& tx);

// A failed round trip as the commands report it: "DB channel send error: channel closed",
// "DB channel recv error: channel closed", or the worker's text.
std::string command_error_text(const qm::Error& e);

}  // namespace db
