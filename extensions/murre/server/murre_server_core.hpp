#pragma once
// The served-database side of a Murre server: its token, the client sessions, and the dispatch
// of one request body to the session's handlers. It knows nothing of sockets; the transport
// hands it each body together with the verified node id of the peer that sent it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "duckdb/common/encryption_state.hpp"
#include "duckdb/common/shared_ptr.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/client/murre_active_connections.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

class MurreClusterNode;

constexpr const char* kMurreDatabaseClosed = "Database was closed";

class MurreServerCore {
   public:
    MurreServerCore(weak_ptr<DatabaseInstance> database, std::string token);
    ~MurreServerCore();
    MurreServerCore(const MurreServerCore&) = delete;
    MurreServerCore& operator=(const MurreServerCore&) = delete;

    // Refuses a token of fewer than 4 characters.
    static void ValidateToken(const std::string& token);
    // 16 bytes of the database's secure random source as 32 upper-case hexadecimal digits.
    static std::string GenerateRandomToken(DatabaseInstance& db);

    // One serialised request in, one serialised response out; `peer` is the caller's verified
    // node id. A body the codec refuses throws (the transport answers it).
    std::string HandleMessage(const std::string& request, const std::string& peer);
    unique_ptr<MurreMessage> HandleMessage(const_data_ptr_t data, idx_t size, const std::string& peer);

    std::string GenerateSessionId();
    std::string CreateNewConnection(const std::string& session_id, const std::string& client_token,
                                    const std::string& authn_function, uint64_t authn_epoch, const std::string& peer,
                                    bool cluster_token_session = false, bool verified_member_peer = false);
    bool DisconnectConnection(const std::string& session_id);
    std::vector<MurreActiveConnectionSnap> GetActiveConnectionSnap();
    idx_t SessionCount();
    const std::string& Token() const { return token; }
    // A cluster node's Raft traffic goes to its node.
    void SetCluster(std::shared_ptr<MurreClusterNode> node) { cluster = std::move(node); }

   private:
    shared_ptr<DatabaseInstance> LockDatabase();
    unique_ptr<MurreMessage> Dispatch(DatabaseInstance& db, MurreMessage& message, shared_ptr<MurreSession> session,
                                      const std::string& peer);
    unique_ptr<MurreMessage> Connect(DatabaseInstance& db, ConnectionRequestMessage& request, const std::string& peer);
    bool RunAuthentication(DatabaseInstance& db, const std::string& session_id, const std::string& client_token);
    unique_ptr<MurreMessage> RevalidateSessionAuthn(DatabaseInstance& db, MurreSession& session);
    unique_ptr<MurreMessage> HandlePrepare(DatabaseInstance& db, PrepareRequestMessage& request, MurreSession& session);
    unique_ptr<MurreMessage> HandleFetch(DatabaseInstance& db, FetchRequestMessage& request, MurreSession& session);
    unique_ptr<MurreMessage> HandleAppend(AppendRequestMessage& request, MurreSession& session);
    unique_ptr<MurreMessage> ApplyAppendLocally(AppendRequestMessage& request, MurreSession& session);

    weak_ptr<DatabaseInstance> database;
    std::string token;
    std::shared_ptr<MurreClusterNode> cluster;
    // Under sessions_lock: takes out of `sessions` those idle past their timeout or left by their
    // client, for CloseSessions to end once the lock is released.
    void TakeExpiredSessions(DatabaseInstance& db, std::vector<shared_ptr<MurreSession>>& expired);
    void CloseSessions(std::vector<shared_ptr<MurreSession>>& closed);
    // Rolls back the write transactions that waited past murre_session_idle_in_transaction_timeout_seconds.
    void EndIdleTransactions(DatabaseInstance& db);
    // Under sessions_lock: what a client that names `id` later is told of its session's end.
    void NoteEnded(const std::string& id, const std::string& peer, const std::string& note);
    std::string EndedNote(const std::string& id, const std::string& peer);
    // Every half second, until the core goes: expiry and idle transactions need no new request.
    void Sweep();
    std::mutex sessions_lock;
    std::unordered_map<std::string, shared_ptr<MurreSession>> sessions;
    struct EndedSession {
        std::string peer;
        std::string note;
    };
    std::unordered_map<std::string, EndedSession> ended;  // the latest 1,024, oldest first in ended_order
    std::deque<std::string> ended_order;
    std::mutex sweep_lock;
    std::condition_variable sweep_wake;
    bool stopping = false;
    std::thread sweeper;
    std::mutex session_id_lock;
    shared_ptr<EncryptionState> session_id_random;
};

// Lengths first, then every byte, in constant time.
bool MurreTokensEqual(const std::string& a, const std::string& b);

// The ERROR_RESPONSE a refused request gets.
unique_ptr<MurreMessage> MurreErrorReply(const std::string& text);

// Upper-case hexadecimal, high nibble first.
std::string MurreUpperHex(const_data_ptr_t data, idx_t size);

// The verified node id of the request this thread is handling, empty outside a handler.
std::string MurreCurrentRequestPeer();

// A connection that runs a session's statements: confined to the served database's folder and
// marked with the session and its peer for the admission hooks.
void MurreConfineSessionConnection(ClientContext& context, const MurreSession& session);

}  // namespace duckdb
