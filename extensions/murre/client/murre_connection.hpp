#pragma once
// Sessions shared per database, endpoint, token and TLS identity, and the clients they lend.
#include <memory>
#include <vector>

#include "extensions/murre/client/murre_client.hpp"

namespace duckdb {

class MurreClientConnection;

// One borrowed client; it goes back to its connection when the wrapper goes.
class MurreClientWrapper {
   public:
    MurreClientWrapper(unique_ptr<MurreClient> client, std::shared_ptr<MurreClientConnection> connection);
    ~MurreClientWrapper();
    MurreClient& GetClient() { return *client; }

   private:
    unique_ptr<MurreClient> client;
    std::shared_ptr<MurreClientConnection> connection;
};

class MurreClientConnection : public std::enable_shared_from_this<MurreClientConnection> {
   public:
    MurreClientConnection(unique_ptr<MurreClient> first, MurreUri endpoint, std::string connection_id,
                          MurreClientTlsOptions tls, uint64_t max_idle);
    ~MurreClientConnection();

    unique_ptr<MurreClientWrapper> GetClient(ClientContext& context);
    const std::string& ConnectionId() const { return connection_id; }
    const MurreUri& Endpoint() const { return endpoint; }

   private:
    friend class MurreClientWrapper;
    friend void ClearMurreConnectionCache(DatabaseInstance& db);
    void Return(unique_ptr<MurreClient> client);
    void Close();

    MurreUri endpoint;
    MurreClientTlsOptions tls;
    std::string connection_id;
    std::mutex pool_lock;
    std::vector<unique_ptr<MurreClient>> idle;
    bool closed = false;
    uint64_t max_idle;
};

// Opens (or reuses) the session; an empty token is taken from the murre secrets.
std::shared_ptr<MurreClientConnection> MurreConnectToServer(ClientContext& context, const MurreUri& endpoint,
                                                            const std::string& token, MurreClientTlsOptions tls);

// A session of its own, shared with nothing: its server-side transaction belongs to one caller.
std::shared_ptr<MurreClientConnection> MurreOpenPrivateSession(ClientContext& context, const MurreUri& endpoint,
                                                               const std::string& token, MurreClientTlsOptions tls);

// A private session whose statement committed, kept with the shared sessions (at most a few per
// key) so that the next statement's writes skip a new connection; the cache clear closes it.
std::shared_ptr<MurreClientConnection> MurreTakeKeptSession(ClientContext& context, const MurreUri& endpoint,
                                                            const std::string& token, const MurreClientTlsOptions& tls);
void MurreKeepSession(ClientContext& context, const MurreUri& endpoint, const std::string& token,
                      const MurreClientTlsOptions& tls, std::shared_ptr<MurreClientConnection> session);

void ClearMurreConnectionCache(DatabaseInstance& db);

bool MurreIsRetryableConnectError(const std::string& message);
void MurreSleepInterruptibly(optional_ptr<ClientContext> context, int64_t ms);

}  // namespace duckdb
