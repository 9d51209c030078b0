/*
 * Carries a Murre request from a client to one server endpoint and brings back the parsed reply,
 * then helps callers tell what a failure means. A request is checked against the connection's
 * confinement, serialized, offered to a server in the same process when the certificate names a
 * node, and otherwise posted through a curl handle that is kept between requests. The lock of each
 * client covers that handle and its request count, and is dropped before a reply is parsed. Failed
 * sends become one fixed line of text, which the classifiers here later take apart to decide
 * whether a statement may have run, so writer and readers of that text must change together.
 */
#include "extensions/murre/client/murre_client.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "duckdb/logging/logger.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "engine/confinement/connection_confinement.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/client/murre_loopback.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"
#include "extensions/murre/wire/murre_curl_http2_post.hpp"
#include "extensions/murre/wire/murre_log_type.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// The accepted range has both ends included, from 1 second to 5 minutes; the default of 60 seconds
// stands in when the variable is unset or empty.
constexpr const char* kTimeoutVariable = "MURRE_CLIENT_REQUEST_TIMEOUT_MS";
constexpr int64_t kMinTimeoutMs = 1000;
constexpr int64_t kMaxTimeoutMs = 300000;
constexpr int64_t kDefaultTimeoutMs = 60000;
constexpr uint8_t kForwardProtocolFailed = 11;

std::mutex timeout_lock;
// Guarded by timeout_lock. Zero means "not read yet", which cannot clash with a real value because
// the parser accepts nothing below 1000.
int64_t kept_timeout_ms = 0;

// Shared between Exchange and the progress callback for one transfer. Curl reports the same abort
// code whichever reason the callback had, so the two flags are what tells an interrupt from a
// time-out afterwards.
struct MurreTransferProgress {
    optional_ptr<ClientContext> context;
    int64_t deadline_ns = 0;
    bool timed_out = false;
    bool interrupted = false;
};

// The steady clock does not jump when the wall clock is set, so deadlines and durations computed
// from it hold; its values mean nothing as dates.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Curl may call this many times for one reply, so pieces are appended. Returning a count other
// than the one offered makes curl fail the transfer with a write error, which is how the refusals
// below stop it.
size_t MurreTransferWriteBody(char* data, size_t size, size_t count, void* user) {
    size_t length;
    if (__builtin_mul_overflow(size, count, &length)) return 0;
    auto* result = static_cast<MurreTransferResult*>(user);
    if (!result) return 0;
    // The piece is measured by itself first, so the sum in the second test cannot wrap. With
    // 16777000 bytes held, a piece of 300 would make 16777300, over the limit of 16777216, and is
    // refused whole.
    if (length > MURRE_CLIENT_MAX_REPLY_BYTES || result->body.size() + length > MURRE_CLIENT_MAX_REPLY_BYTES) {
        result->curl_code = CURLE_WRITE_ERROR;
        result->error = "HTTP/2 response body exceeded Murre client transport limit";
        return 0;
    }
    result->body.append(data, length);
    return length;
}

// A nonzero return makes curl abort the transfer. The interrupt is tested before the deadline, so
// a cancelled query whose time has also run out is reported as interrupted.
int MurreTransferProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* progress = static_cast<MurreTransferProgress*>(user);
    if (!progress) return 0;
    if (progress->context && progress->context->interrupted) {
        progress->interrupted = true;
        return 1;
    }
    if (SteadyNowNs() >= progress->deadline_ns) {
        progress->timed_out = true;
        return 1;
    }
    return 0;
}

// A TLS alert by which the server turned down our certificate, in words; empty for other errors.
std::string ClientCertificateRefusal(const std::string& error, const std::string& cert_file) {
    static const std::pair<const char*, const char*> kAlerts[] = {
        {"alert unknown ca", "it is not signed by a CA the server trusts"},
        {"alert certificate required", "the server requires one and none was sent"},
        {"alert certificate expired", "it has expired"},
        {"alert certificate revoked", "it has been revoked"},
        {"alert bad certificate", "the server cannot accept it"},
        {"alert certificate unknown", "the server cannot accept it"},
        {"alert unsupported certificate", "the server cannot accept it"},
        {"alert access denied", "the server denies it access"},
    };
    for (auto& [alert, reason] : kAlerts) {
        // The search is for a part of curl's error text, since the TLS library puts its own words
        // around the alert. The first match decides.
        if (error.find(alert) == std::string::npos) continue;
        const auto which =
            cert_file.empty() ? std::string("the client certificate") : "the client certificate '" + cert_file + "'";
        return "the server refused " + which + ": " + reason;
    }
    return {};
}

// SendFailureCode and SendErrorEndsWith read this text back by its labels, so their spelling and
// order are a format to keep. A curl code of 0 here means that the server did answer, with a
// status outside 200 to 299.
[[noreturn]] void ThrowSendFailure(int64_t status, int code, const std::string& error, const std::string& body) {
    throw IOException("Failed to send HTTP/2 mTLS message: HTTP status %d, curl_code=%d, error=%s, body=%s",
                      static_cast<int>(status), code, error, MurreErrorBodyText(body));
}

// Connection id and SQL text of a request, for its log record.
void NoteRequest(const MurreMessage& request, std::string& connection_id, std::string& sql) {
    // Only a prepare request carries SQL. For types not listed both strings stay as the caller
    // passed them, which is empty.
    switch (request.header.type) {
        case MessageType::PREPARE_REQUEST:
            sql = request.Cast<PrepareRequestMessage>().sql_query;
            connection_id = request.header.connection_id;
            break;
        case MessageType::FETCH_REQUEST:
        case MessageType::APPEND_REQUEST:
        case MessageType::TYPED_MUTATION_REQUEST:
            connection_id = request.header.connection_id;
            break;
        default:
            break;
    }
}

// Recognizes text already dressed up for a user, either "Error: ..." or a short prefix of letters,
// blanks and underscores before " Error: ". "Catalog Error: x" matches, with the prefix ending at
// 7; "Table 5 Error: x" does not, because of the digit.
bool IsPresentationText(const std::string& m) {
    if (m.rfind("Error: ", 0) == 0) return true;
    auto at = m.find(" Error: ");
    if (at == std::string::npos || at > 64) return false;
    for (size_t i = 0; i < at; ++i) {
        char c = m[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ' ')) return false;
    }
    return true;
}

std::string ProtocolRejection(const std::string& operation, const char* reason, const std::string& type) {
    std::vector<MurreRejectionDetail> details = {{"operation", operation}, {"reason", reason}, {"response_type", type}};
    return MurreFormatRejection(kForwardProtocolFailed, details);
}

}  // namespace

namespace {

// libcurl resets each stream once it has read the answer, and a server on the HTTP/2 library's
// default reset limit (1,000 at once, 33 a second) then closes the connection, failing the request
// in flight. After this many requests, well within that limit, the next goes on a new connection,
// and the old one closes only once it has: a server ends a session whose connections all closed.
constexpr uint32_t kMurreRequestsPerConnection = 900;
// What a failed transfer's error ends with: whether curl had read the whole request.
constexpr const char* kRequestSent = "; the request was sent";
constexpr const char* kRequestNotSent = "; the request was not sent whole";
// Must equal the start of the text ThrowSendFailure formats; otherwise send failures are no longer
// recognized and count as errors of another kind.
const std::string kSendFailurePrefix = "Failed to send HTTP/2 mTLS message: HTTP status ";

// The curl code of a send failure's text; 0 when the request was answered, -1 when the text is
// not a send failure.
int SendFailureCode(const std::string& message) {
    // The prefix is searched for anywhere, since other text may have been put before it on the way
    // here.
    auto at = message.find(kSendFailurePrefix);
    if (at == std::string::npos) return -1;
    auto code = message.find(", curl_code=", at + kSendFailurePrefix.size());
    if (code == std::string::npos) return -1;
    // 12 is the length of ", curl_code=", and atoi stops at the comma after the number:
    // "curl_code=28, error=..." gives 28.
    return std::atoi(message.c_str() + code + 12);
}

// Whether a send failure's curl error (not the body the server sent) ends with `note`.
bool SendErrorEndsWith(const std::string& message, const std::string& note) {
    // A search that starts from npos finds nothing, so a missing label carries through the later
    // searches and one test after them covers all three.
    auto at = message.find(kSendFailurePrefix);
    auto error = message.find(", error=", at);
    auto body = message.find(", body=", error);
    if (at == std::string::npos || error == std::string::npos || body == std::string::npos) return false;
    // The note has to stand directly before ", body=". The length test keeps the start of the
    // comparison from falling before the error label.
    return body - error >= note.size() && message.compare(body - note.size(), note.size(), note) == 0;
}

}  // namespace

bool MurreRequestGotNoAnswer(const std::string& message) {
    // A time-out is known by the words Exchange gives it. Otherwise the curl code decides: above 0
    // the exchange broke, 0 is an answer with a failed status, and -1 is not a send failure at
    // all.
    return message.find("Murre client request exceeded") != std::string::npos || SendFailureCode(message) > 0;
}

bool MurreRequestMayHaveRun(const std::string& message) {
    const int code = SendFailureCode(message);
    // The notes go before the time-out test because they are more exact. "curl_code=28,
    // error=Murre client request exceeded 60000 ms; the request was not sent whole" gives false
    // here, while the time-out test alone would give true.
    if (code > 0 && SendErrorEndsWith(message, kRequestNotSent)) return false;
    if (code > 0 && SendErrorEndsWith(message, kRequestSent)) return true;
    if (message.find("Murre client request exceeded") != std::string::npos) return true;
    // Name resolution, connect and TLS handshake failures: no request went out.
    return code > 0 && code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_CONNECT &&
           code != CURLE_SSL_CONNECT_ERROR && code != CURLE_PEER_FAILED_VERIFICATION && code != CURLE_SSL_CERTPROBLEM;
}

std::string MurreWriteOutcomeText(const std::string& message, bool may_have_applied) {
    return message + (may_have_applied
                          ? "; the connection to the Murre server was lost after the statement was sent: it may "
                            "have applied"
                          : "; the connection to the Murre server was lost before the statement committed: it did "
                            "not apply");
}

namespace {

// A rejection's wire text without its retry policy: "class,details".
std::string WithoutRetryPolicy(const std::string& text) {
    // Works on comma positions: the first field is dropped, the second kept, the third dropped,
    // and the rest kept with its leading comma. "p,5,1,k=v" becomes "5,k=v", and "p,5,1" becomes
    // "5". Text with fewer than two commas comes back unchanged.
    const auto class_at = text.find(',');
    const auto policy_at = class_at == std::string::npos ? std::string::npos : text.find(',', class_at + 1);
    if (policy_at == std::string::npos) return text;
    const auto details_at = text.find(',', policy_at + 1);
    return text.substr(class_at + 1, policy_at - class_at - 1) +
           (details_at == std::string::npos ? std::string() : text.substr(details_at));
}

}  // namespace

std::string MurreUnconfirmedWriteText(const std::string& message, int64_t budget_ms, int attempts,
                                      bool may_have_applied) {
    // If the message holds a rejection, only that part is quoted as the last answer; otherwise the
    // whole message is.
    auto rejection = MurreExtractRejection(message);
    // A write that may have applied must not be run again: its last answer goes without the retry
    // policy it carried.
    const auto last = !rejection.present ? message
                      : may_have_applied ? WithoutRetryPolicy(rejection.text)
                                         : rejection.text;
    return StringUtil::Format(
        "Murre write was not confirmed within %lld ms (%d attempts with one request id): %s; "
        "last answer: %s",
        static_cast<long long>(budget_ms), attempts, may_have_applied ? "it may have applied" : "it did not apply",
        last);
}

int64_t MurreParseRequestTimeoutMs(const char* text) {
    if (!text || !*text) return kDefaultTimeoutMs;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // ERANGE would otherwise refuse a good value.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // strtoll skips leading blanks and takes a sign; neither is a plain integer here.
    bool plain = (*text >= '0' && *text <= '9') || (*text == '-' && text[1] >= '0' && text[1] <= '9');
    // The tests together demand that the whole text is one number in range: "60000" passes,
    // "60000ms" stops at the m, "+60000" is not plain, and "-5" is plain but below the minimum.
    if (!plain || errno == ERANGE || end == text || *end != '\0' || value < kMinTimeoutMs || value > kMaxTimeoutMs) {
        throw InvalidInputException("%s must be an integer between %d and %d milliseconds", kTimeoutVariable,
                                    static_cast<int>(kMinTimeoutMs), static_cast<int>(kMaxTimeoutMs));
    }
    return value;
}

int64_t MurreClientRequestTimeoutMs() {
    // Held across both reading and storing, so that requests racing to be the first agree on one
    // value.
    std::lock_guard<std::mutex> guard(timeout_lock);
    if (kept_timeout_ms == 0) kept_timeout_ms = MurreParseRequestTimeoutMs(std::getenv(kTimeoutVariable));
    return kept_timeout_ms;
}

void MurreResetRequestTimeoutForTesting() {
    std::lock_guard<std::mutex> guard(timeout_lock);
    kept_timeout_ms = 0;
}

std::string MurreErrorBodyText(const std::string& body) {
    std::string out;
    // The limit counts bytes taken from the body, not bytes written: each escaped byte becomes
    // four characters, so the result can be longer than the limit.
    size_t limit = std::min(body.size(), MURRE_CLIENT_MAX_ERROR_BODY_BYTES);
    size_t i = 0;
    while (i < limit) {
        auto c = static_cast<unsigned char>(body[i]);
        // The lead byte gives the length of the character: 0x41 is 1, 0xC3 is 2, 0xE2 is 3 and
        // 0xF0 is 4. A continuation byte such as 0x80 cannot start one and gives 0, which is
        // invalid.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Compared with the body's end and not with the limit, so a character that starts just
        // under the limit is still copied whole.
        bool valid = length > 0 && i + length <= body.size();
        for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(body[i + k]) >> 6) == 2;
        if (valid && length > 1) {
            // Overlong forms and surrogates are not text either.
            auto c1 = static_cast<unsigned char>(body[i + 1]);
            // For example C0 80 is a two-byte form of NUL, ED A0 80 is the surrogate U+D800, and
            // F4 90 80 80 lies beyond U+10FFFF, the last code point.
            valid = !(c == 0xC0 || c == 0xC1 || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
                      (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4);
        }
        // Control bytes other than tab and newline are shown escaped too: a NUL would end the text for C readers.
        if (length == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)) valid = false;
        // Only the lead byte is escaped and reading resumes at the next one, so valid text behind
        // a broken character is kept: the bytes E2 41 come out as \xe2A.
        if (!valid) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        out.append(body, i, length);
        i += length;
    }
    return out;
}

// Returns the server's own text only if it is a rejection that decodes or plain text without signs
// of one; other cases become a rejection that names the operation and the reason. The order
// matters: empty and oversized texts are turned away before the text is searched or decoded.
std::string MurreDescribeErrorResponse(const MurreMessage& reply, const std::string& operation) {
    if (reply.header.type != MessageType::ERROR_RESPONSE) {
        return ProtocolRejection(operation, "unexpected_response", MessageTypeToString(reply.header.type));
    }
    const auto& m = reply.Cast<ErrorResponse>().error.RawMessage();
    if (m.empty()) return ProtocolRejection(operation, "empty_error_response", "ERROR_RESPONSE");
    if (m.size() > MURRE_REJECTION_MAX_TEXT) {
        return ProtocolRejection(operation, "oversized_error_response", "ERROR_RESPONSE");
    }
    if (IsPresentationText(m)) return ProtocolRejection(operation, "presentation_error_response", "ERROR_RESPONSE");
    if (MurreDecodeRejection(m.data(), m.size()).present) return m;
    // Rejections that decode have already been returned, so a marker found at this point belongs
    // to one that is malformed.
    if (m.rfind("murre_rejection_", 0) == 0 || m.find("[murre_rejection=") != std::string::npos) {
        return ProtocolRejection(operation, "malformed_error_response", "ERROR_RESPONSE");
    }
    return m;
}

MurreClient::MurreClient(DatabaseInstance& db, MurreUri endpoint, MurreClientTlsOptions tls)
    : db(db), endpoint(std::move(endpoint)), tls(std::move(tls)) {}

MurreClient::~MurreClient() = default;

// Each call makes a new client, owned by the caller. Its curl handle is created only when a
// request first goes over the network.
unique_ptr<MurreClient> MurreClient::GetClient(DatabaseInstance& db, const MurreUri& endpoint,
                                               MurreClientTlsOptions tls) {
    return make_uniq<HttpsMurreClient>(db, endpoint, std::move(tls));
}

unique_ptr<MurreClient> MurreClient::GetClient(ClientContext& context, const MurreUri& endpoint,
                                               MurreClientTlsOptions tls) {
    // Only the database is taken from the context. The client does not remember the context, so
    // one has to be passed with each request.
    return GetClient(*context.db, endpoint, std::move(tls));
}

// Returning normally means the type matched, and RequestExpecting relies on this for its static
// cast. An error reply is raised as a readable rejection if it holds one, else as the error the
// server sent.
void MurreClient::CheckReplyType(MurreMessage& reply, MessageType expected) {
    if (reply.header.type == expected) return;
    if (reply.header.type == MessageType::ERROR_RESPONSE) {
        auto& error = reply.Cast<ErrorResponse>().error;
        auto rejection = MurreExtractRejection(error.RawMessage());
        if (rejection.present) throw InvalidInputException(MurreFormatRejectionMessage(rejection));
        error.Throw();
    }
    throw IOException("Expected %s message, got %s instead", MessageTypeToString(expected),
                      MessageTypeToString(reply.header.type));
}

HttpsMurreClient::~HttpsMurreClient() {
    // The handle is null if no request went over the network, or if the last one failed or was
    // interrupted and Exchange dropped it.
    if (curl) curl_easy_cleanup(static_cast<CURL*>(curl));
}

unique_ptr<MurreMessage> HttpsMurreClient::RequestInternal(optional_ptr<ClientContext> context,
                                                           unique_ptr<MurreMessage> request) {
    // A confined connection reaches only the hosts it may: a server of this process too.
    if (context) {
        VerifyOutgoingConnection(*context, "Murre", endpoint.host, endpoint.port);
    } else {
        VerifyOutgoingConnection(db, "Murre", endpoint.host, endpoint.port);
    }
    std::unique_lock<std::mutex> lock(request_lock);
    // The certificate texts are tested, not the file paths, and before the in-process route is
    // tried, so that route asks for the same material.
    if (tls.cert_pem.empty() || tls.key_pem.empty() || tls.ca_pem.empty()) {
        throw InvalidInputException(
            "Murre client requires mutual TLS over HTTP/2: cert_file, key_file, and client_ca_file are mandatory");
    }
    std::string log_connection_id, log_sql;
    NoteRequest(*request, log_connection_id, log_sql);
    optional_idx query_id;
    // The id has to be in the header before the message is serialized below, or the server would
    // not receive it. Outside a transaction, or with no active query, the header and the log
    // record go without it.
    if (context && context->transaction.HasActiveTransaction()) {
        auto active = MetaTransaction::Get(*context).GetActiveQuery();
        if (active != MAXIMUM_QUERY_ID) {
            request->header.client_query_id = active;
            query_id = active;
        }
    }
    // Taken before serialization, so the logged duration covers that, the in-process attempt and
    // any wait to get the lock back, but not the first wait for it.
    auto start_ns = SteadyNowNs();
    MemoryStream stream(512);
    request->ToMemoryStream(stream);
    auto request_type = request->header.type;
    // Worked out once per client, under the lock, and reused by later requests.
    if (!own_node_id_loaded) {
        auto identity = MurreOwnNodeIdentityOf(tls.cert_pem, tls.key_pem);
        own_node_id = std::move(identity.node_id);
        unproven_node_id = identity.unproven;
        own_node_id_loaded = true;
    }
    std::string reply_body;
    bool answered_in_process = false;
    // With no node identity, proven or unproven, the request goes straight to the network.
    if (!own_node_id.empty() || unproven_node_id) {
        // A handler of a server in this process may itself send requests through other clients,
        // so the lock is not held across it. The server proves the caller's identity from the
        // certificate and key bytes, as its TLS handshake would. A certificate whose key does
        // not match presents nothing: a server of this process refuses it as it would refuse a
        // handshake without a client certificate.
        lock.unlock();
        int status = 0;
        std::string content_type;
        std::string body(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
        const bool proven = !own_node_id.empty();
        answered_in_process =
            MurreTryLoopbackRequest(db, endpoint, proven ? tls.cert_pem : std::string(),
                                    proven ? tls.key_pem : std::string(), body, status, content_type, reply_body);
        // Thrown in the same form as a network failure but with curl code 0, so the classifiers
        // see an answer from the server and not a lost connection.
        if (answered_in_process && (status < 200 || status > 299)) {
            ThrowSendFailure(status, 0, "in-process loopback", reply_body);
        }
        // Exchange expects the lock to be held. Another request may have used or replaced the
        // handle in the meantime, so nothing about it may be carried over from before the unlock.
        if (!answered_in_process) lock.lock();
    }
    if (!answered_in_process) reply_body = Exchange(context, stream, lock);
    // Both routes arrive here with the lock released, so parsing and logging do not hold up other
    // requests on this client.
    return ParseReply(context, request_type, log_connection_id, query_id, log_sql, start_ns, reply_body);
}

std::string HttpsMurreClient::Exchange(optional_ptr<ClientContext> context, MemoryStream& stream,
                                       std::unique_lock<std::mutex>& lock) {
    auto url = endpoint.Http() + "/murre";
    if (context && context->interrupted) throw InterruptException();
    // The server resets a larger request without an answer.
    if (stream.GetPosition() > kMurreMaxMessageBytes) {
        throw InvalidInputException(
            "A request of %llu bytes does not fit a Murre message: one message carries at "
            "most %llu bytes (16 MiB)",
            static_cast<unsigned long long>(stream.GetPosition()),
            static_cast<unsigned long long>(kMurreMaxMessageBytes));
    }
    MurreEnsureCurlInitialized();

    MurreTransferResult result;
    curl_slist* headers = nullptr;
    int64_t timeout_ms = 0;
    auto* handle = static_cast<CURL*>(curl);
    if (handle) {
        // A reset clears the options of the previous request but keeps the open connections, so
        // this request can reuse one without a new TLS handshake.
        curl_easy_reset(handle);
    } else {
        curl = handle = curl_easy_init();
    }
    MurreTransferProgress progress;
    // Points into the caller's stream without copying, so the stream must stay unchanged until the
    // transfer has ended.
    MurreCurlSendOnceBody body;
    body.data = reinterpret_cast<const char*>(stream.GetData());
    body.size = stream.GetPosition();
    // Starts zeroed: a first byte still zero afterwards shows that curl wrote no details, and the
    // general text for the code is used instead.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    if (!handle) {
        result.curl_code = CURLE_FAILED_INIT;
        result.error = "curl_easy_init failed";
    } else {
        for (const char* header : {"Content-Type: application/vnd.duckdb", "Accept: application/vnd.duckdb"}) {
            auto* appended = curl_slist_append(headers, header);
            // On failure curl returns null and leaves the existing list as it was, so the old
            // pointer is kept and freed at the end.
            if (!appended) {
                result.curl_code = CURLE_OUT_OF_MEMORY;
                result.error = std::string("curl_slist_append failed for header '") + header + "'";
                break;
            }
            headers = appended;
        }
    }
    if (result.curl_code == 0) {
        timeout_ms = MurreClientRequestTimeoutMs();
        progress.context = context;
        // Milliseconds to nanoseconds: 60000 ms adds 60000000000. The time starts here, so waiting
        // for the lock and the in-process attempt do not use it up.
        progress.deadline_ns = SteadyNowNs() + timeout_ms * 1000000;
        MurreCurlHttp2PostConfig config;
        config.url = url;
        config.cert_file = tls.cert_file;
        config.key_file = tls.key_file;
        config.client_ca_file = tls.client_ca_file;
        config.cert_pem = tls.cert_pem;
        config.key_pem = tls.key_pem;
        config.ca_pem = tls.ca_pem;
        config.connect_timeout_ms = 5000;
        config.total_timeout_ms = timeout_ms;
        config.send_once = &body;
        config.headers = headers;
        config.error_buffer = error_buffer;
        config.write_callback = MurreTransferWriteBody;
        config.write_data = &result;
        config.progress_callback = MurreTransferProgressCallback;
        config.progress_data = &progress;
        config.fresh_connection = requests_on_connection >= kMurreRequestsPerConnection;
        std::string error;
        auto code = MurreConfigureCurlHttp2Post(handle, config, error);
        if (code != 0) {
            result.curl_code = code;
            result.error = error;
        } else {
            // Blocks until the transfer ends. The callbacks run on this thread within the call, so
            // their results can be read afterwards without a lock.
            code = curl_easy_perform(handle);
            // A write error keeps the text the body callback gave it.
            result.curl_code = code;
            // Counts the connections curl opened for this transfer. Zero means an existing one was
            // reused and the count goes on; otherwise this request is the first on a new one. When
            // the count has reached 900, the next request asks for a fresh connection and the
            // count returns to 1.
            long connects = 0;
            curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
            requests_on_connection = connects > 0 ? 1 : requests_on_connection + 1;
            if (progress.interrupted) {
                result.interrupted = true;
                result.error = "Interrupted!";
            } else if (progress.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
                result.error = StringUtil::Format("Murre client request exceeded %d ms", static_cast<int>(timeout_ms));
            }
            // Text set earlier, by the body callback or for an interrupt or time-out, says more
            // than curl's and is not overwritten.
            if (code != CURLE_OK && result.error.empty()) {
                result.error =
                    error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(static_cast<CURLcode>(code));
                if (auto refusal = ClientCertificateRefusal(result.error, tls.cert_file); !refusal.empty()) {
                    result.error = refusal + " (" + result.error + ")";
                }
            }
            long status = 0, version = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
            result.http_status = status;
            result.http_version = version;
            // The transfer itself succeeded, so a nonzero code is set by hand to send it down the
            // failure path below, which also drops the handle.
            if (code == CURLE_OK && version != CURL_HTTP_VERSION_2_0) {
                result.curl_code = 1;
                result.error = "HTTP/2 was not negotiated";
            }
        }
    }
    curl_slist_free_all(headers);
    if (result.interrupted) {
        // Closing the connection tells the server at once that nobody waits for the answer, so
        // that the statement stops there too; a reset the library has not sent yet would not.
        if (curl) curl_easy_cleanup(static_cast<CURL*>(curl));
        // Null makes the next request create a new handle, and with it a new connection.
        curl = nullptr;
        throw InterruptException();
    }
    // Whether the server may have the request tells whether a statement it carried may have run.
    if (result.curl_code != 0) result.error += body.Whole() ? kRequestSent : kRequestNotSent;
    if (result.curl_code != 0 || result.http_status < 200 || result.http_status > 299) {
        // After a curl failure the state of the connection is unknown, so the handle is given up.
        // A complete answer with a failed status leaves the connection usable, and it is kept.
        if ((result.curl_code != 0 || result.http_status == 0) && curl) {
            curl_easy_cleanup(static_cast<CURL*>(curl));
            curl = nullptr;
        }
        lock.unlock();
        ThrowSendFailure(result.http_status, result.curl_code, result.error, result.body);
    }
    lock.unlock();
    return std::move(result.body);
}

// Returns an error reply like any other and leaves raising it to the caller; here it only affects
// the connection cache and the log record.
unique_ptr<MurreMessage> HttpsMurreClient::ParseReply(optional_ptr<ClientContext> context, MessageType request_type,
                                                      const std::string& log_connection_id, optional_idx query_id,
                                                      const std::string& log_sql, int64_t start_ns,
                                                      const std::string& body) {
    auto reply = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
    std::string reply_error;
    if (reply->header.type == MessageType::ERROR_RESPONSE) {
        reply_error = reply->Cast<ErrorResponse>().error.RawMessage();
        // This error means that the server does not know the id it was sent, so cached connections
        // are dropped and not offered again. The search is in the described text, where an
        // unusable error text has already been replaced by a rejection.
        if (MurreDescribeErrorResponse(*reply, "connection_cache").find("Invalid connection id") != std::string::npos) {
            ClearMurreConnectionCache(db);
        }
    }
    auto& logger = context ? Logger::Get(*context) : Logger::Get(db);
    // Tested first so that the record is not built when this log type is off.
    if (logger.ShouldLog(MurreLogType::NAME, MurreLogType::LEVEL)) {
        // Both times are cut to whole milliseconds before subtracting, so the result can be off by
        // one: from 1999999 ns to 2000001 ns counts as 2 - 1 = 1 ms.
        auto duration = SteadyNowNs() / 1000000 - start_ns / 1000000;
        logger.WriteLog(MurreLogType::NAME, MurreLogType::LEVEL,
                        MurreLogType::ConstructLogMessage(request_type, log_connection_id, query_id, log_sql,
                                                          endpoint.Http(), duration, reply->header.type, reply_error));
    }
    return reply;
}

}  // namespace duckdb
