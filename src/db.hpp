#pragma once
// The one database worker thread and its bounded request channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/oneshot.hpp"
#include "duckdb-ffi/query_result.hpp"

namespace db {

// Replies carry a value or the error text.
template <class T>
struct Reply {
    std::optional<T> value;
    std::string error;
    bool ok() const { return value.has_value(); }
    static Reply success(T v) { return Reply{std::move(v), {}}; }
    static Reply failure(std::string e) { return Reply{std::nullopt, std::move(e)}; }
};
struct Unit {};

// Values bound to $1, $2, ...; an empty one binds NULL.
using QueryParams = std::vector<std::optional<std::string>>;

// User SQL: the worker runs it only when it is one read-only query.
struct Query {
    std::string sql;
    QueryParams params;
    qm::OneshotSender<Reply<QueryResult>> reply;
    // Past it the worker interrupts the query and answers "timed out after 30 s" (or "… 300 ms").
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
};
struct Execute {
    std::string sql;
    qm::OneshotSender<Reply<Unit>> reply;
};
struct Sync {
    qm::OneshotSender<Reply<std::uint64_t>> reply;
};

using DbRequest = std::variant<Query, Execute, Sync>;
using DbSender = qm::Sender<DbRequest>;

constexpr std::size_t kChannelCapacity = 64;

// Set once when the bootstrap is over (also when the database cannot be opened).
extern std::atomic<bool> BOOTSTRAP_DONE;

struct BootstrapStatus {
    std::string phase;
    std::string message;
};

void set_bootstrap_status(const std::string& phase, const std::string& message);
std::optional<BootstrapStatus> bootstrap_status();

// The login name of the process's effective user, or "local".
std::string login_user_name();

// Starts the "duckdb-worker" thread on the database at `path`.
DbSender start_worker(const std::string& path);

// Waits until every worker started by start_worker has ended (each ends once its last
// sender is gone). Programs call it before they return, so that no worker outlives main.
void wait_for_workers();

// The worker's body; exposed for tests that run it on a thread of their own.
void worker_main(std::string path, qm::Receiver<DbRequest> rx);

// Round trips for commands and background threads. A send fails only when the worker has
// ended; a reply fails when the worker dropped the request unanswered.
struct RoundTripError {
    enum class Kind { send, recv, reply } kind;
    std::string text;  // "channel closed" for send/recv; the worker's error text for reply
};

std::expected<QueryResult, RoundTripError> query(const DbSender& tx, std::string sql, QueryParams params = {});
// As query, interrupted past `limit`: the reply error then names the limit.
std::expected<QueryResult, RoundTripError> query_with_limit(const DbSender& tx, std::string sql,
                                                            std::chrono::milliseconds limit);
std::expected<void, RoundTripError> execute(const DbSender& tx, std::string sql);
std::expected<std::uint64_t, RoundTripError> sync(const DbSender& tx);

// Testing seam: bootstrap state is process-wide; tests reset it between workers.
void reset_bootstrap_for_testing();

}  // namespace db
