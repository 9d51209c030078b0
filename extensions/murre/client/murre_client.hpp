#pragma once
// The client side of one Murre server endpoint: one request at a time, one HTTP/2 POST over
// mutual TLS per request, the reply parsed into a message.
#include <mutex>

#include "duckdb/main/client_context.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/client/murre_tls_material.hpp"
#include "extensions/murre/wire/murre_message.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

class MurreClient {
   public:
    MurreClient(DatabaseInstance& db, MurreUri endpoint, MurreClientTlsOptions tls);
    virtual ~MurreClient();

    // Any reply comes back, ERROR_RESPONSE included.
    virtual unique_ptr<MurreMessage> RequestInternal(optional_ptr<ClientContext> context,
                                                     unique_ptr<MurreMessage> request) = 0;

    // The reply of type E, or the server's error raised, or "Expected ... instead".
    template <class E>
    unique_ptr<E> RequestExpecting(optional_ptr<ClientContext> context, unique_ptr<MurreMessage> request) {
        auto reply = RequestInternal(context, std::move(request));
        CheckReplyType(*reply, E::TYPE);
        return unique_ptr<E>(static_cast<E*>(reply.release()));
    }

    static unique_ptr<MurreClient> GetClient(DatabaseInstance& db, const MurreUri& endpoint, MurreClientTlsOptions tls);
    static unique_ptr<MurreClient> GetClient(ClientContext& context, const MurreUri& endpoint,
                                             MurreClientTlsOptions tls);

    const MurreUri& Endpoint() const { return endpoint; }

   protected:
    static void CheckReplyType(MurreMessage& reply, MessageType expected);

    std::mutex request_lock;
    DatabaseInstance& db;
    MurreUri endpoint;
    MurreClientTlsOptions tls;
};

class HttpsMurreClient final : public MurreClient {
   public:
    using MurreClient::MurreClient;
    ~HttpsMurreClient() override;

    unique_ptr<MurreMessage> RequestInternal(optional_ptr<ClientContext> context,
                                             unique_ptr<MurreMessage> request) override;

   private:
    // One POST over HTTP/2; the lock is held on entry and released on return.
    std::string Exchange(optional_ptr<ClientContext> context, MemoryStream& stream, std::unique_lock<std::mutex>& lock);
    unique_ptr<MurreMessage> ParseReply(optional_ptr<ClientContext> context, MessageType request_type,
                                        const std::string& log_connection_id, optional_idx query_id,
                                        const std::string& log_sql, int64_t start_ns, const std::string& body);

    void* curl = nullptr;
    // Requests answered on the handle's current connection.
    uint32_t requests_on_connection = 0;
    bool own_node_id_loaded = false;
    std::string own_node_id;
    // The certificate names a node but the key is not its own.
    bool unproven_node_id = false;
};

// What one POST brought back; also the body callback's data.
struct MurreTransferResult {
    int32_t curl_code = 0;
    int64_t http_status = 0;
    int64_t http_version = 0;
    std::string body;
    std::string error;
    bool interrupted = false;
};

constexpr size_t MURRE_CLIENT_MAX_REPLY_BYTES = 16777216;
// An error body the server sends with a failed status is shown up to this size.
constexpr size_t MURRE_CLIENT_MAX_ERROR_BODY_BYTES = 65536;

// MURRE_CLIENT_REQUEST_TIMEOUT_MS, read at the first request and then kept; a bad value is
// refused and read again next time.
int64_t MurreClientRequestTimeoutMs();
// Parses one value of the variable; empty means the default. For tests.
int64_t MurreParseRequestTimeoutMs(const char* text);
// Forgets the kept value (tests set the variable more than once in one process).
void MurreResetRequestTimeoutForTesting();

// The peer's own error text, or a forward_protocol_failed rejection saying why it is unusable.
std::string MurreDescribeErrorResponse(const MurreMessage& reply, const std::string& operation);

// Whether a request that failed with `message` may have run on the server: its answer was lost
// after it went out (connection cut, reset or timed out). False for an answer the server gave, for
// a connection that was never made and for a request curl never read whole.
bool MurreRequestMayHaveRun(const std::string& message);
// Whether a request failed for want of an answer (any connection failure or time-out).
bool MurreRequestGotNoAnswer(const std::string& message);

// A failed request's text, saying whether the statement it belonged to may have applied.
std::string MurreWriteOutcomeText(const std::string& message, bool may_have_applied);
// The text of a write the cluster did not confirm within its time-out, after `attempts` tries
// with its request id.
std::string MurreUnconfirmedWriteText(const std::string& message, int64_t budget_ms, int attempts,
                                      bool may_have_applied);

// A failed status's body as shown in an error: at most 64 KiB, invalid UTF-8 escaped.
std::string MurreErrorBodyText(const std::string& body);

}  // namespace duckdb
