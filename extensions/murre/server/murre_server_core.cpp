/*
 * Turns each encoded request into one reply message and owns the sessions those requests run in.
 * HandleMessage decodes the header, finds the session and re-checks its authentication where the
 * type needs one, decodes the body and hands it to Dispatch, which answers here or passes it to
 * the cluster node. Connect authenticates a client and CreateNewConnection admits its session
 * under the configured limits. A sweeper thread, started by the constructor and joined by the
 * destructor, expires unused sessions and rolls back idle transactions. sessions_lock guards the
 * session map, the sessions' carriers and the notes on ended sessions. It is taken before a
 * session's own lock, never while one is held.
 */
#include "extensions/murre/server/murre_server_core.hpp"

#include <openssl/crypto.h>

#include <chrono>

#include "duckdb/common/exception.hpp"
#include "duckdb/logging/logger.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/table_description.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_auth_statement.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/server/murre_session_confinement.hpp"
#include "extensions/murre/server/murre_session_shares.hpp"
#include "extensions/murre/server/murre_setting_epochs.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"
#include "extensions/murre/wire/murre_log_type.hpp"
#include "extensions/murre/wire/murre_message_deserializer.hpp"
#include "extensions/murre/wire/murre_value_check.hpp"

namespace duckdb {
namespace {

// An allowlist, checked before any session lookup or body decoding: a type not listed here, such
// as a response type, is answered with "Unsupported message type for server". A new request type
// has to be added here as well as in Dispatch.
bool AcceptedFromClient(MessageType type) {
    switch (type) {
        case MessageType::CONNECTION_REQUEST:
        case MessageType::PREPARE_REQUEST:
        case MessageType::FETCH_REQUEST:
        case MessageType::APPEND_REQUEST:
        case MessageType::DISCONNECT_MESSAGE:
        case MessageType::RAFT_RPC_REQUEST:
        case MessageType::TYPED_MUTATION_REQUEST:
        case MessageType::FORWARDED_TYPED_MUTATION_REQUEST:
        case MessageType::FORWARDED_READ_INDEX_REQUEST:
        case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST:
        case MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST:
        case MessageType::RAFT_RPC_BATCH_REQUEST:
            return true;
        default:
            return false;
    }
}

// These are exactly the types whose branch in Dispatch dereferences the session. HandleMessage
// looks a session up for them and refuses the request if there is none; other types reach Dispatch
// with a null session. A new branch that uses the session must have its type listed here.
bool SessionBound(MessageType type) {
    switch (type) {
        case MessageType::PREPARE_REQUEST:
        case MessageType::FETCH_REQUEST:
        case MessageType::APPEND_REQUEST:
        case MessageType::DISCONNECT_MESSAGE:
        case MessageType::TYPED_MUTATION_REQUEST:
            return true;
        default:
            return false;
    }
}

// The name of an APPEND's refused column: the table's own, read from the request's first two
// fields (they precede the chunk, so they decoded before the refusal).
std::string AppendColumnName(const_data_ptr_t data, idx_t size, MurreSession& session, MurreClusterNode* cluster,
                             idx_t column) {
    // Columns count from zero inside and from one in the text, so column 0 reads "#1". This
    // positional name is the answer whenever the real one can't be found.
    auto fallback = "#" + std::to_string(column + 1);
    try {
        if (cluster && cluster->Options().enabled) {
            // The table lives in its group's catalog, under the physical schema of its scope.
            MurreMessageDeserializer deserializer(data, size);
            // This body was just refused for an out-of-range value. With the checks on, decoding
            // it again would stop at the same value before the table could be looked up.
            deserializer.check_values = false;
            auto header = MurreMessage::DeserializeHeader(deserializer);
            auto message = MurreMessage::DeserializeMessage(deserializer, std::move(header));
            auto name = cluster->AppendColumnName(session, message->Cast<AppendRequestMessage>(), column);
            return name.empty() ? fallback : name;
        }
        MurreMessageDeserializer deserializer(data, size);
        // The header's result is dropped; the call only moves the reader to the body, whose fields
        // 1 and 2 must then be read in that order.
        MurreMessage::DeserializeHeader(deserializer);
        deserializer.Begin();
        auto schema = deserializer.ReadPropertyWithDefault<std::string>(1, "schema_name");
        auto table = deserializer.ReadPropertyWithDefault<std::string>(2, "table_name");
        // The table lookup runs on the session's own connection, which another request of the same
        // session could be using.
        std::lock_guard guard(session.lock);
        auto& connection = *session.connection;
        auto catalog = DatabaseManager::GetDefaultDatabase(*connection.context);
        auto description = connection.TableInfo(catalog, schema.empty() ? DEFAULT_SCHEMA : schema, table);
        if (description && column < description->columns.size()) return description->columns[column].Name();
    } catch (std::exception&) {
    }
    // Finding the name is best effort: an exception above ends here too, so the client still gets
    // the refusal of its value and not an error about the lookup.
    return fallback;
}

}  // namespace

// Lengths first, then every byte, in constant time.
bool MurreTokensEqual(const std::string& a, const std::string& b) {
    // The length test also bounds the comparison, which reads a.size() bytes from both strings.
    // Tokens of different lengths return at once, so only the content is compared in constant
    // time, not the length.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// A monotonic clock, so setting the system time neither expires sessions nor prolongs them. The
// values compare only with others taken in this process and must not be shown as a date.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

unique_ptr<MurreMessage> MurreErrorReply(const std::string& text) {
    return make_uniq<ErrorResponse>(text);
}

std::string MurreUpperHex(const_data_ptr_t data, idx_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    // The high half of each byte comes first: 0x3F gives "3F". The text is twice as long as the
    // input, and empty for size 0.
    for (idx_t i = 0; i < size; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xF];
    }
    return text;
}

std::string MurreCurrentRequestPeer() {
    auto* server = MurreCurrentHandlerServer();
    // Empty when the current thread isn't handling a request for a server, so callers read an
    // empty id as "no verified peer".
    return server ? server->CurrentVerifiedPeerNodeId() : std::string();
}

void MurreConfineSessionConnection(ClientContext& context, const MurreSession& session) {
    ConfineRemoteSession(context);
    // The served database is the session's; whatever else the host attached is not there for it.
    // A cluster read that binds a group's catalog narrows this further.
    auto& config = ClientConfig::GetConfig(context);
    // The scope is taken from the connection's default database at this moment, so that default
    // has to be right before this function is called.
    config.catalog_access_scope = CatalogAccessScope::Session(DatabaseManager::GetDefaultDatabase(context));
    // A progress bar would print on the serving process's own output.
    config.print_progress_bar = false;
    ShareConfinedResources(context, session.resources);
    // Without storage info for this database, the list of the server's own files comes from
    // MurreServerOwnFiles instead.
    auto info = FindMurreStorageInfo(*context.db);
    MurreConfineFileAccess(context, MurreServedDatabaseFolder(context),
                           info ? info->Servers().ServerOwnFiles() : MurreServerOwnFiles());
    context.registered_state->Insert("murre_session_id", make_shared_ptr<MurreSessionContextState>(
                                                             session.session_id, session.verified_member_peer));
    // The state is registered only for a verified peer, so its absence, and not an empty id inside
    // it, marks a session without one.
    if (!session.peer_node_id.empty()) {
        context.registered_state->Insert("murre_verified_peer_node_id",
                                         make_shared_ptr<MurreVerifiedPeerContextState>(session.peer_node_id));
    }
}

MurreServerCore::MurreServerCore(weak_ptr<DatabaseInstance> database_p, std::string token_p)
    : database(std::move(database_p)), token(std::move(token_p)) {
    // Must come before the thread starts. A refused token throws out of the constructor, and a
    // std::thread member that is still joinable when it is destroyed terminates the process.
    ValidateToken(token);
    sweeper = std::thread([this] { Sweep(); });
}

// The sweeper is stopped and joined first, since it works on the members being torn down. Only
// then are the sessions dropped, and their ids are copied beforehand so that the close
// notifications can go out after sessions_lock is released.
MurreServerCore::~MurreServerCore() {
    {
        std::lock_guard guard(sweep_lock);
        // Set under sweep_lock so that it can't fall between the sweeper's test of the flag and
        // its wait. Otherwise the notification could be missed and the join would last until the
        // wait timed out.
        stopping = true;
    }
    sweep_wake.notify_all();
    sweeper.join();
    std::vector<std::string> ids;
    {
        std::lock_guard guard(sessions_lock);
        for (auto& entry : sessions) ids.push_back(entry.first);
        sessions.clear();
    }
    for (auto& id : ids) MurreNotifySessionClosed(id);
}

void MurreServerCore::ValidateToken(const std::string& token) {
    // Counts bytes, not characters: "abc" is refused and "abcd" passes.
    if (token.size() < 4) throw InvalidInputException("Murre server token must be at least 4 characters long");
}

std::string MurreServerCore::GenerateRandomToken(DatabaseInstance& db) {
    auto state = db.GetEncryptionUtil()->CreateEncryptionState(EncryptionTypes::GCM, 16);
    data_t bytes[16];
    state->GenerateRandomData(bytes, sizeof(bytes));
    // 16 random bytes become 32 hex digits.
    return MurreUpperHex(bytes, sizeof(bytes));
}

// The returned pointer keeps the database open for as long as the caller holds it. Callers that
// would rather answer with an error than throw lock the weak pointer themselves, as HandleMessage
// and Sweep do.
shared_ptr<DatabaseInstance> MurreServerCore::LockDatabase() {
    auto db = database.lock();
    if (!db) throw IOException(kMurreDatabaseClosed);
    return db;
}

std::string MurreServerCore::GenerateSessionId() {
    shared_ptr<EncryptionState> random;
    {
        std::lock_guard guard(session_id_lock);
        // Made at the first session id, because it needs the database's encryption utility; later
        // calls reuse it. If the database is gone, LockDatabase throws and nothing is stored, so a
        // later call starts over.
        if (!session_id_random) {
            auto db = LockDatabase();
            session_id_random = db->GetEncryptionUtil()->CreateEncryptionState(EncryptionTypes::GCM, 16);
        }
        random = session_id_random;
    }
    data_t bytes[16];
    random->GenerateRandomData(bytes, sizeof(bytes));
    return MurreUpperHex(bytes, sizeof(bytes));
}

// An unknown setting and a NULL one both give the fallback. A setting of 0 is returned as 0, and
// what that means is up to the caller.
uint64_t SettingCount(DatabaseInstance& db, const char* name, uint64_t fallback) {
    Value value;
    if (!db.TryGetCurrentSetting(name, value) || value.IsNull()) return fallback;
    return value.GetValue<uint64_t>();
}

namespace {

// Zero means no limit, expressed as INT64_MAX so that a test of the form "elapsed >= limit" is
// never met in practice. Values above 1000000000 seconds are treated the same way, which also
// keeps the multiplication in range. A setting of 30 gives 30000.
int64_t SecondsSettingMs(DatabaseInstance& db, const char* name, uint64_t fallback) {
    const auto seconds = SettingCount(db, name, fallback);
    if (seconds == 0) return INT64_MAX;
    return seconds > 1000000000 ? INT64_MAX : static_cast<int64_t>(seconds) * 1000;
}

// Notes that `connection` carries a request of the session, forgetting those that closed.
void Carry(MurreSession& session, const std::shared_ptr<MurreTransportConnection>& connection) {
    if (!connection) return;
    bool known = false;
    auto& carriers = session.carriers;
    for (auto it = carriers.begin(); it != carriers.end();) {
        // Tested before the open flag, so the current connection stays listed even if it has just
        // closed. ClientGoneSince then reads its closing time from the list.
        if (*it == connection) {
            known = true;
            ++it;
        } else if (!(*it)->open) {
            // A closed carrier leaves the list, so what matters about it is folded into the
            // session: the latest closing time, and whether the server closed any of them.
            // Carriers closed at 5000 and 8000 leave 8000. Without this, ClientGoneSince would
            // forget them.
            session.last_carrier_closed_ms = std::max(session.last_carrier_closed_ms, (*it)->closed_at_ms.load());
            session.server_closed_a_carrier |= !(*it)->closed_by_peer;
            it = carriers.erase(it);
        } else {
            ++it;
        }
    }
    if (!known) carriers.push_back(connection);
}

// Since when no connection that carried the session is open; -1 while one is, or when none
// ever carried it (a request in process). `left`: every one of them was closed by the client.
int64_t ClientGoneSince(const MurreSession& session, bool& left) {
    // Also runs under sessions_lock. `left` is only set to true on the path that returns a time;
    // on a return of -1 it is false.
    left = false;
    if (session.carriers.empty()) return -1;
    auto since = session.last_carrier_closed_ms;
    // Starts from the carriers already dropped by Carry: one closing by the server among them
    // rules out that the client closed them all, whatever the remaining carriers say.
    bool by_peer = !session.server_closed_a_carrier;
    for (auto& carrier : session.carriers) {
        if (carrier->open) return -1;
        since = std::max(since, carrier->closed_at_ms.load());
        by_peer = by_peer && carrier->closed_by_peer;
    }
    left = by_peer;
    return since;
}

}  // namespace

// The caller holds sessions_lock. Expired sessions are only moved out of the map here; the caller
// passes them to CloseSessions once the lock is released, because closing may roll back a
// transaction and calls into the cluster.
void MurreServerCore::TakeExpiredSessions(DatabaseInstance& db, std::vector<shared_ptr<MurreSession>>& expired) {
    const int64_t idle_limit = SecondsSettingMs(db, "murre_session_idle_timeout_seconds", 3600);
    const int64_t gone_limit = SecondsSettingMs(db, "murre_session_orphan_timeout_seconds", 60);
    const int64_t now = SteadyMs();
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto& session = *it->second;
        const auto used = session.last_used_ms.load();
        bool left = false;
        const auto gone = ClientGoneSince(session, left);
        const bool idle = now - used >= idle_limit;
        // If the client closed every carrier, the session goes without any wait. Otherwise the
        // grace period runs from the later of the last closing and the last use: with carriers
        // gone at 100000, last use at 120000 and a limit of 60 s, it is abandoned from 180000 on.
        // A timeout of 0 switches off only this grace period, not the immediate case.
        const bool abandoned = gone >= 0 && (left || now - std::max(gone, used) >= gone_limit);
        // The in-flight count is raised under the same sessions_lock, so a session found at zero
        // can't start a request before it is erased from the map. When both reasons hold, the note
        // names the idle timeout.
        if (session.requests_in_flight.load() == 0 && (idle || abandoned)) {
            NoteEnded(it->first, session.peer_node_id,
                      idle ? "the server closed the session after it stayed unused for "
                             "murre_session_idle_timeout_seconds"
                           : "the server closed the session once the connections that carried it had closed");
            expired.push_back(std::move(it->second));
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Must be called without sessions_lock. The sessions are already out of the map, so no new request
// can find them. One that a running request still refers to is destroyed when that request lets go
// of it.
void MurreServerCore::CloseSessions(std::vector<shared_ptr<MurreSession>>& closed) {
    for (auto& session : closed) {
        MurreNotifySessionClosed(session->session_id);
        try {
            // The try block sits inside the loop, so a failure for one session doesn't keep the
            // others from being notified and released.
            if (cluster) cluster->Admission().FinishCatalogGroupMetadataLeasesForSession(session->session_id);
        } catch (std::exception&) {
            // The leases of a session that ended are the cluster's to let go of; its end stands.
        }
    }
    // Their connections go here, outside the sessions lock: one may still roll back a transaction.
    closed.clear();
}

// The caller holds sessions_lock. The notes let a later request on an ended session learn why it
// ended, through EndedNote.
void MurreServerCore::NoteEnded(const std::string& id, const std::string& peer, const std::string& note) {
    static constexpr size_t kKept = 1024;
    // The id joins the queue only if it was new to the map, which keeps the two the same size. For
    // an id already noted, the first note stays.
    if (ended.emplace(id, EndedSession{peer, note}).second) ended_order.push_back(id);
    // Bounds the memory: the 1025th note pushes out the oldest, and a request on that session then
    // gets the plain "Invalid connection id".
    while (ended_order.size() > kKept) {
        ended.erase(ended_order.front());
        ended_order.pop_front();
    }
}

std::string MurreServerCore::EndedNote(const std::string& id, const std::string& peer) {
    auto it = ended.find(id);
    // Another peer's session is as unknown to this one as a made-up id.
    return it == ended.end() || it->second.peer != peer ? std::string() : it->second.note;
}

// Works in two passes. Candidates are collected under sessions_lock, then each is examined under
// its own lock with sessions_lock released, so that a slow rollback doesn't hold up other
// sessions. The shared pointers keep the candidates alive in between.
void MurreServerCore::EndIdleTransactions(DatabaseInstance& db) {
    const int64_t limit = SecondsSettingMs(db, "murre_session_idle_in_transaction_timeout_seconds", 30);
    if (limit == INT64_MAX) return;
    std::vector<shared_ptr<MurreSession>> waiting;
    {
        std::lock_guard guard(sessions_lock);
        const auto now = SteadyMs();
        for (auto& entry : sessions) {
            auto& session = *entry.second;
            if (session.requests_in_flight.load() == 0 && now - session.last_used_ms.load() >= limit) {
                waiting.push_back(entry.second);
            }
        }
    }
    const auto seconds = static_cast<long long>(limit / 1000);
    for (auto& session : waiting) {
        // A session busy with a request is not idle; the next sweep looks again.
        std::unique_lock guard(session->lock, std::try_to_lock);
        // Repeats the first pass's test, because a request may have begun or finished since
        // sessions_lock was released.
        if (!guard.owns_lock() || session->requests_in_flight.load() > 0 || !session->connection ||
            SteadyMs() - session->last_used_ms.load() < limit) {
            continue;
        }
        // Only a transaction that wrote holds the host's checkpoint back; one that has not written
        // yet may be a client's statement still computing its first rows.
        auto& transaction = session->connection->context->transaction;
        // The order matters: MetaTransaction::Get needs an active transaction, so the other two
        // tests come first and cut the condition short.
        if (transaction.IsAutoCommit() || !transaction.HasActiveTransaction() ||
            !MetaTransaction::Get(*session->connection->context).ModifiedDatabase()) {
            continue;
        }
        // If the rollback fails, no note is left, since the transaction can't be reported as
        // rolled back. The session stays open either way; only its transaction ends.
        if (session->connection->Query("ROLLBACK")->HasError()) continue;
        session->ended_transaction = StringUtil::Format(
            "The session's transaction waited more than %lld s for its next statement "
            "(murre_session_idle_in_transaction_timeout_seconds), and the server rolled it back",
            seconds);
    }
}

void MurreServerCore::Sweep() {
    std::unique_lock wait(sweep_lock);
    while (!stopping) {
        // Runs a pass about every half second, or at once when the destructor notifies. A spurious
        // wake-up only makes a pass come early, as each pass compares times itself.
        sweep_wake.wait_for(wait, std::chrono::milliseconds(500));
        if (stopping) break;
        // Released during the pass so that the destructor can set the stop flag without waiting
        // for it. It is taken again at the end of the loop, before the flag is read.
        wait.unlock();
        try {
            // The sweeper holds only a weak reference between passes, so it doesn't keep a closed
            // database alive.
            if (auto db = database.lock()) {
                std::vector<shared_ptr<MurreSession>> expired;
                {
                    std::lock_guard guard(sessions_lock);
                    TakeExpiredSessions(*db, expired);
                }
                CloseSessions(expired);
                EndIdleTransactions(*db);
            }
        } catch (std::exception&) {
            // A sweep that fails (a database closing) is tried again; requests sweep as well.
        }
        wait.lock();
    }
}

// Builds and confines the session completely before it enters the map, so no request can find a
// half-made one. Throws InvalidInputException when admission is refused, which Connect turns into
// an error reply. In that case the sessions that expired along the way are still closed.
std::string MurreServerCore::CreateNewConnection(const std::string& session_id, const std::string& client_token,
                                                 const std::string& authn_function, uint64_t authn_epoch,
                                                 const std::string& peer, bool cluster_token_session,
                                                 bool verified_member_peer) {
    auto db = LockDatabase();
    auto session = make_shared_ptr<MurreSession>();
    session->session_id = session_id;
    session->client_token = client_token;
    session->authn_function = authn_function;
    session->authn_epoch = authn_epoch;
    session->peer_node_id = peer;
    session->cluster_token_session = cluster_token_session;
    session->verified_member_peer = verified_member_peer;
    session->last_used_ms = SteadyMs();
    session->connection = make_uniq<Connection>(*db);
    ClientConfig::GetConfig(*session->connection->context).enable_progress_bar = false;
    // Before the sessions lock: the confinement asks the server registry for the server's files.
    MurreConfineSessionConnection(*session->connection->context, *session);

    std::vector<shared_ptr<MurreSession>> closed;
    // Declared before the lock, so that the sessions it ends go once the lock is released (as does a refused one).
    struct CloseAfter {
        MurreServerCore& core;
        std::vector<shared_ptr<MurreSession>>& closed;
        ~CloseAfter() { core.CloseSessions(closed); }
    } close_after{*this, closed};
    std::lock_guard guard(sessions_lock);
    // Expired sessions go first, so that they don't count against the limits below or cause a
    // refusal or an eviction.
    TakeExpiredSessions(*db, closed);
    MurreSessionLimits limits;
    // Each limit keeps the default of MurreSessionLimits when its setting is unset or NULL.
    limits.total = SettingCount(*db, "murre_max_sessions", limits.total);
    // Only a cluster node has member peers to keep sessions for.
    const bool clustered = cluster && cluster->Options().enabled;
    limits.member_reserve =
        clustered ? SettingCount(*db, "murre_sessions_reserved_for_members", limits.member_reserve) : 0;
    limits.per_peer = SettingCount(*db, "murre_max_sessions_per_peer", limits.per_peer);
    limits.per_connection = SettingCount(*db, "murre_max_sessions_per_connection", limits.per_connection);
    auto carrier = MurreCurrentRequestConnection();
    std::vector<MurreSessionSlot> slots;
    slots.reserve(sessions.size());
    for (auto& [id, open] : sessions) {
        MurreSessionSlot slot;
        slot.id = id;
        slot.peer = open->peer_node_id;
        slot.member = open->verified_member_peer;
        slot.on_this_connection = carrier && open->opened_on == carrier;
        bool left = false;
        slot.orphaned = ClientGoneSince(*open, left) >= 0;
        slot.last_used_ms = open->last_used_ms.load();
        // A session may be given up for a new one only if nothing would be lost: no request in
        // flight, no open results and no explicit transaction. The lock is only tried, since
        // waiting for a session here would block every request that needs sessions_lock. One that
        // can't be locked counts as busy.
        if (open->requests_in_flight.load() == 0) {
            std::unique_lock busy(open->lock, std::try_to_lock);
            slot.reclaimable = busy.owns_lock() && open->open_results.empty() && open->connection &&
                               open->connection->context->transaction.IsAutoCommit();
        }
        slots.push_back(std::move(slot));
    }
    auto admission = MurreAdmitSession(slots, peer, verified_member_peer, limits);
    if (!admission.admitted) throw InvalidInputException(admission.refusal);
    if (!admission.evict.empty()) {
        // The id comes from the slots, which were built from this map under the lock still held,
        // so the lookup finds it.
        auto it = sessions.find(admission.evict);
        NoteEnded(admission.evict, it->second->peer_node_id, admission.evict_note);
        closed.push_back(std::move(it->second));
        sessions.erase(it);
    }
    session->opened_on = carrier;
    // The opening connection counts as the first carrier. Without it, a client that connects and
    // vanishes before its first request would leave a session that ClientGoneSince never reports
    // as gone.
    Carry(*session, carrier);
    sessions[session_id] = std::move(session);
    return session_id;
}

// Returns false when the session is no longer in the map, for instance because two disconnects
// crossed. It leaves no ended note, so a later request with this id is told only that the id is
// invalid.
bool MurreServerCore::DisconnectConnection(const std::string& session_id) {
    std::vector<shared_ptr<MurreSession>> closed;
    {
        std::lock_guard guard(sessions_lock);
        auto it = sessions.find(session_id);
        if (it == sessions.end()) return false;
        closed.push_back(std::move(it->second));
        sessions.erase(it);
    }
    // A session's metadata leases end with it.
    CloseSessions(closed);
    return true;
}

std::vector<MurreActiveConnectionSnap> MurreServerCore::GetActiveConnectionSnap() {
    std::vector<MurreActiveConnectionSnap> snaps;
    std::lock_guard guard(sessions_lock);
    for (auto& [id, session] : sessions) {
        // Takes a session's lock while holding sessions_lock. Code that holds a session's lock
        // must therefore not ask for sessions_lock, or the two could deadlock.
        std::lock_guard session_guard(session->lock);
        snaps.push_back({std::string(), id, session->current_query, static_cast<uint8_t>(session->query_state),
                         session->query_started_at_us});
    }
    return snaps;
}

idx_t MurreServerCore::SessionCount() {
    std::lock_guard guard(sessions_lock);
    return sessions.size();
}

bool MurreServerCore::RunAuthentication(DatabaseInstance& db, const std::string& session_id,
                                        const std::string& client_token) {
    auto outcome = MurreRunSettingFunction(db, "murre_authentication_function", {session_id, client_token, token});
    // Only a BOOLEAN true lets the client in. The type is tested first because GetValue would
    // convert other types: a function returning the integer 1 is refused, and so is NULL.
    return outcome.type().id() == LogicalTypeId::BOOLEAN && !outcome.IsNull() && outcome.GetValue<bool>();
}

unique_ptr<MurreMessage> MurreServerCore::Connect(DatabaseInstance& db, ConnectionRequestMessage& request,
                                                  const std::string& peer) {
    // Only the lowest version the client accepts matters: a newer client that can still speak this
    // server's version gets through.
    if (request.min_supported_murre_version > MURRE_PROTOCOL_VERSION) {
        return MurreErrorReply("Unsupported Murre version - server only supports version 1 of murre");
    }
    // Drawn before authentication because the authentication function receives the id as an
    // argument. If it refuses, the id is simply dropped.
    auto session_id = GenerateSessionId();
    // A cluster peer may present the node's own token instead of passing the authentication
    // function; it is a verified member when its certificate names a committed member.
    if (cluster && cluster->Options().enabled && MurreTokensEqual(request.auth_string, token)) {
        auto* service = cluster->Service();
        // A false result doesn't refuse the connection. The right token is enough for a session,
        // which then isn't marked as a verified member and so isn't admitted as one.
        const bool member =
            service && service->IsStarted() && !peer.empty() &&
            service->CheckCommittedPeerIdentity(service->ClusterGroupId(), peer, 0, 0, false).authorized;
        try {
            CreateNewConnection(session_id, request.auth_string, "__murre_cluster_token", 0, peer, true, member);
        } catch (InvalidInputException& e) {
            return make_uniq<ErrorResponse>(ErrorData(e));
        }
        return make_uniq<ConnectionResponseMessage>(session_id);
    }
    // The epoch is read before the setting. If the epoch moves on in between, the session keeps
    // the older one, and its next request authenticates again in RevalidateSessionAuthn.
    auto epoch = MurreCurrentAuthnEpoch();
    auto function = MurreGlobalSettingText(db, "murre_authentication_function");
    if (!RunAuthentication(db, session_id, request.auth_string)) return MurreErrorReply("Authentication failed");
    try {
        CreateNewConnection(session_id, request.auth_string, function, epoch, peer);
    } catch (InvalidInputException& e) {
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
    return make_uniq<ConnectionResponseMessage>(session_id);
}

// Returns null when the session may go on, or the error reply to send. It runs for each
// session-bound request, so a changed authentication function also reaches sessions that are
// already open.
unique_ptr<MurreMessage> MurreServerCore::RevalidateSessionAuthn(DatabaseInstance& db, MurreSession& session) {
    if (cluster && cluster->Options().enabled && session.cluster_token_session) {
        std::string presented;
        {
            std::lock_guard guard(session.lock);
            presented = session.client_token;
        }
        // Sessions opened with the node's token never passed the authentication function, so they
        // are held to the token again.
        return MurreTokensEqual(presented, token) ? nullptr : MurreErrorReply("Authentication failed");
    }
    auto function = MurreGlobalSettingText(db, "murre_authentication_function");
    auto epoch = MurreCurrentAuthnEpoch();
    std::string client_token;
    {
        std::lock_guard guard(session.lock);
        // The usual path: nothing changed since the last check, so the function isn't run. Both
        // the epoch and the function's name have to match.
        if (session.authn_epoch == epoch && session.authn_function == function) return nullptr;
        client_token = session.client_token;
    }
    // Runs without the session's lock, on the copied token. On failure the stored epoch and
    // function stay as they were, so the next request is checked again.
    if (!RunAuthentication(db, session.session_id, client_token)) return MurreErrorReply("Authentication failed");
    std::lock_guard guard(session.lock);
    session.authn_function = function;
    session.authn_epoch = epoch;
    return nullptr;
}

std::string MurreServerCore::HandleMessage(const std::string& request, const std::string& peer) {
    auto response = HandleMessage(reinterpret_cast<const_data_ptr_t>(request.data()), request.size(), peer);
    MemoryStream stream(512);
    response->ToMemoryStream(stream);
    // The 512 above is only the starting capacity. The position is the number of bytes written, so
    // exactly the encoded reply is returned.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

unique_ptr<MurreMessage> MurreServerCore::HandleMessage(const_data_ptr_t data, idx_t size, const std::string& peer) {
    // A statement this request began counts against its session's share while it plans; the
    // thread serves others' requests next.
    struct LeaveShare {
        ~LeaveShare() { LeaveConfinedShare(); }
    } leave_share;
    auto db = database.lock();
    if (!db) return MurreErrorReply(kMurreDatabaseClosed);
    auto& logger = Logger::Get(*db);
    const bool log = logger.ShouldLog(MurreLogType::NAME, MurreLogType::LEVEL);
    const int64_t start_ms = log ? SteadyMs() : 0;

    MurreMessageDeserializer deserializer(data, size);
    MessageHeader header;
    try {
        header = MurreDecodeHeader(deserializer);
    } catch (SerializationException& e) {
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
    if (!AcceptedFromClient(header.type)) return MurreErrorReply("Unsupported message type for server");
    // A session is marked busy while it serves a request (from its lookup, so that no expiry
    // takes it in between), and used when the request ends.
    struct InFlight {
        shared_ptr<MurreSession> session;
        ~InFlight() {
            if (!session) return;
            // Written before the count drops: a sweep that sees no request in flight then also
            // sees the fresh time. The other way round, a session could be expired right after a
            // request that ran longer than the idle limit.
            session->last_used_ms = SteadyMs();
            --session->requests_in_flight;
        }
    } in_flight;
    shared_ptr<MurreSession> session;
    if (SessionBound(header.type)) {
        std::string ended_note;
        {
            std::lock_guard guard(sessions_lock);
            auto it = sessions.find(header.connection_id);
            // Another peer's session is as unknown to this peer as a made-up id.
            if (it != sessions.end() && it->second->peer_node_id == peer) {
                session = it->second;
                ++session->requests_in_flight;
                in_flight.session = session;
                Carry(*session, MurreCurrentRequestConnection());
            } else if (it == sessions.end()) {
                ended_note = EndedNote(header.connection_id, peer);
            }
        }
        if (!session) return MurreErrorReply("Invalid connection id" + (ended_note.empty() ? "" : ": " + ended_note));
        if (auto refusal = RevalidateSessionAuthn(*db, *session)) return refusal;
    }
    // Kept because the header is moved into the message below, while the error path still needs
    // the type.
    const auto header_type = header.type;
    unique_ptr<MurreMessage> message;
    try {
        message = MurreMessage::DeserializeMessage(deserializer, std::move(header));
        MurreRefuseTrailingBytes(deserializer, size);
    } catch (MurreOutOfRangeValue& e) {
        // Only an append has a table to take the column's name from; other requests name the
        // column by position, so column 2 reads "#3".
        auto name = session && header_type == MessageType::APPEND_REQUEST
                        ? AppendColumnName(data, size, *session, cluster.get(), e.column)
                        : "#" + std::to_string(e.column + 1);
        return MurreErrorReply("Failed to append: " + MurreOutOfRangeText(name, e.detail));
    } catch (SerializationException& e) {
        // A body the codec refuses (a hostile chunk among them) is the client's error to read.
        return make_uniq<ErrorResponse>(ErrorData(e));
    }
    auto response = Dispatch(*db, *message, session, peer);
    if (log) {
        std::string sql, error;
        // Read from the message, which now owns the header. Only a prepare carries SQL text, so
        // the field stays empty in the log for other types.
        if (message->header.type == MessageType::PREPARE_REQUEST) {
            sql = message->Cast<PrepareRequestMessage>().sql_query;
        }
        if (response->header.type == MessageType::ERROR_RESPONSE) {
            error = response->Cast<ErrorResponse>().error.RawMessage();
        }
        logger.WriteLog(MurreLogType::NAME, MurreLogType::LEVEL,
                        MurreLogType::ConstructLogMessage(message->header.type, message->header.connection_id,
                                                          message->header.client_query_id, sql, std::string(),
                                                          SteadyMs() - start_ms, response->header.type, error));
    }
    return response;
}

// The session is null unless SessionBound lists the type, so only those branches may dereference
// it. It is passed by value, which keeps it alive even if its entry leaves the map meanwhile.
unique_ptr<MurreMessage> MurreServerCore::Dispatch(DatabaseInstance& db, MurreMessage& message,
                                                   shared_ptr<MurreSession> session, const std::string& peer) {
    switch (message.header.type) {
        case MessageType::CONNECTION_REQUEST:
            return Connect(db, message.Cast<ConnectionRequestMessage>(), peer);
        case MessageType::PREPARE_REQUEST:
            return HandlePrepare(db, message.Cast<PrepareRequestMessage>(), *session);
        case MessageType::FETCH_REQUEST:
            return HandleFetch(db, message.Cast<FetchRequestMessage>(), *session);
        case MessageType::APPEND_REQUEST:
            // A node object alone isn't enough for an append: with clustering switched off it
            // takes the plain path. The mutation and forwarding branches test only that the node
            // exists.
            if (cluster && cluster->Options().enabled) {
                return cluster->HandleClusterAppend(db, message.Cast<AppendRequestMessage>(), *session);
            }
            return HandleAppend(message.Cast<AppendRequestMessage>(), *session);
        case MessageType::TYPED_MUTATION_REQUEST:
            if (!cluster) return MurreRefuseClusterWriteWithoutNode(message.header.type);
            return cluster->HandleTypedMutation(message.Cast<TypedMutationRequestMessage>(), *session);
        case MessageType::FORWARDED_TYPED_MUTATION_REQUEST:
            if (!cluster) return MurreRefuseClusterWriteWithoutNode(message.header.type);
            return cluster->HandleForwardedTypedMutation(message.Cast<ForwardedTypedMutationRequestMessage>());
        case MessageType::FORWARDED_READ_INDEX_REQUEST:
            if (!cluster) return MurreRefuseClusterWriteWithoutNode(message.header.type);
            return cluster->HandleForwardedReadIndex(message.Cast<ForwardedReadIndexRequestMessage>());
        case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST:
            if (!cluster) return MurreRefuseClusterWriteWithoutNode(message.header.type);
            return cluster->HandleForwardedMultiRaftProposal(message.Cast<ForwardedMultiRaftProposalRequestMessage>());
        case MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST:
            if (!cluster) return MurreRefuseClusterWriteWithoutNode(message.header.type);
            return cluster->HandleForwardedGroupMembership(message.Cast<ForwardedGroupMembershipRequestMessage>());
        case MessageType::DISCONNECT_MESSAGE:
            // Removes the session from the map while this request still refers to it, so its
            // connection closes only when the request ends. The error answers a session that was
            // removed after HandleMessage had found it.
            if (DisconnectConnection(session->session_id)) return make_uniq<SuccessResponse>();
            return MurreErrorReply("Connection does not exist / already disconnected");
        case MessageType::RAFT_RPC_REQUEST:
        case MessageType::RAFT_RPC_BATCH_REQUEST:
            if (cluster) return cluster->DispatchRaftMessage(message, peer);
            // A plain server is no cluster node and never requires a member's certificate.
            return MurreErrorReply("Raft-over-Murre mTLS client certificates are required");
        default:
            return MurreErrorReply("Unimplemented message type " + MessageTypeToString(message.header.type));
    }
}

}  // namespace duckdb
