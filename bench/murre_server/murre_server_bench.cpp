// A served database on loopback against the Murre client: small PREPAREs, a streamed result,
// appends in 2,048-row chunks, 64 concurrent sessions and re-authentication after a setting
// change. murre_server CERTDIR (the certificates of make-certs.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_auth_statement.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace {

using namespace duckdb;
using qm::bench::Clock;
using qm::bench::Median;
using qm::bench::Ms;

// Reads in binary mode so the bytes arrive unchanged. A path that cannot be opened yields an empty
// string here, not an error.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Fills in both the paths and the file contents. The contents are used again by the in-process
// stages, which hand cert_pem and key_pem straight to the registry. The client presents n1 while
// the server is started with n0, and both sides name the same ca.pem.
MurreClientTlsOptions Tls(const std::string& dir) {
    MurreClientTlsOptions tls;
    tls.cert_file = dir + "/n1.pem";
    tls.key_file = dir + "/n1.key";
    tls.client_ca_file = dir + "/ca.pem";
    tls.cert_pem = Read(tls.cert_file);
    tls.key_pem = Read(tls.key_file);
    tls.ca_pem = Read(tls.client_ca_file);
    return tls;
}

// Serializes the message again and takes the stream position as its length. The 1 MiB is only a
// starting capacity, since the stream grows for larger replies.
idx_t EncodedSize(const MurreMessage& message) {
    MemoryStream stream(1 << 20);
    message.ToMemoryStream(stream);
    return stream.GetPosition();
}

// A client together with the connection id the server gave it. The id travels inside each request,
// so several ids can be used over one client, as the re-authentication run does by swapping only
// this field.
struct Session {
    unique_ptr<MurreClient> client;
    std::string id;
};

// The client has to exist first, because the connection request goes through it and the id comes
// back in the reply's header. The token must equal the one passed to murre_serve in main.
Session Open(DatabaseInstance& db, const MurreUri& endpoint, const MurreClientTlsOptions& tls) {
    Session s{MurreClient::GetClient(db, endpoint, tls), ""};
    s.id =
        s.client->RequestExpecting<ConnectionResponseMessage>(nullptr, make_uniq<ConnectionRequestMessage>("tok-1234"))
            ->header.connection_id;
    return s;
}

// Sends one PREPARE under the session's id and waits for its reply. The reply already carries the
// first chunks of the result, so a small query needs no FETCH after it.
unique_ptr<PrepareResponseMessage> Prepare(Session& s, const std::string& sql) {
    return s.client->RequestExpecting<PrepareResponseMessage>(
        nullptr, make_uniq<PrepareRequestMessage>(s.id, sql, false, false, "", "", "", ""));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: murre_server CERTDIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    DuckDB served(nullptr);
    // The call names no database, so it is made after the served database has been constructed.
    // Clearing the hooks earlier would be undone by that construction.
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    Connection con(served);
    // Port 0 lets the system pick a free port, so the address to connect to is known only from the
    // result of this call. Client certificates are required, which is why Tls loads a certificate
    // and key for the client too.
    auto result = con.Query("FROM murre_serve('murre:localhost:0', token := 'tok-1234', cert_file := '" + dir +
                            "/n0.pem', key_file := '" + dir + "/n0.key', client_ca_file := '" + dir +
                            "/ca.pem', require_client_cert := true)");
    if (result->HasError()) {
        std::fprintf(stderr, "%s\n", result->GetError().c_str());
        return 1;
    }
    // The first column of the first row holds the address the server is really listening on. The
    // same endpoint serves the network client and the in-process calls below.
    MurreUri endpoint(result->GetValue(0, 0).ToString(), true);
    auto tls = Tls(dir);
    DuckDB client_db(nullptr);
    // Each database that loads the admission bridge installs its refusing hooks again.
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    auto& db = *client_db.instance;
    // The sessions and their clients are declared inside this block, so they are destroyed before
    // client_db and served, on the normal path and after an exception alike.
    try {
        auto session = Open(db, endpoint, tls);
        // This run is not timed. It takes the one-off costs of a first query, so the 1,000 timed
        // runs see a warm connection.
        Prepare(session, "SELECT 42");
        std::vector<double> runs;
        for (int i = 0; i < 1000; ++i) {
            auto start = Clock::now();
            Prepare(session, "SELECT 42");
            runs.push_back(Ms(Clock::now() - start));
        }
        std::printf("PREPARE of SELECT 42 on a warm connection: median %.3f ms (aim <= 1 ms)\n", Median(runs));

        // Where a PREPARE's time goes: the whole PREPARE without the transport, and its two
        // statements (the authorization call and the query) each on a new connection.
        auto& served_db = *served.instance;
        // Times 300 calls one by one and returns the median in milliseconds, so a few slow
        // outliers hardly move the figure. The callable's own setup, such as opening a connection,
        // is part of each time.
        auto median_of = [](auto&& run) {
            std::vector<double> times;
            for (int i = 0; i < 300; ++i) {
                auto begin = Clock::now();
                run();
                times.push_back(Ms(Clock::now() - begin));
            }
            return Median(times);
        };
        MemoryStream encoded(512);
        // The request is encoded once, outside the timed calls, so the in-process figure covers
        // handling the body but not building it. The string is made from pointer and length
        // because the encoding is binary and may contain zero bytes.
        PrepareRequestMessage(session.id, "SELECT 42", false, false, "", "", "", "").ToMemoryStream(encoded);
        const std::string prepare_body(reinterpret_cast<const char*>(encoded.GetData()), encoded.GetPosition());
        auto& registry = MurreServerRegistry::GetState(served_db);
        const double in_process = median_of([&] {
            int status = 0;
            std::string type, response;
            registry.TryHandleLoopbackRequest(endpoint, tls.cert_pem, tls.key_pem, prepare_body, status, type,
                                              response);
        });
        const double authorization = median_of([&] {
            MurreRunSettingFunction(served_db, "murre_authorization_function", {session.id, "SELECT 42"});
        });
        // Opening the connection is inside the timed call on purpose: the stage stands for a
        // statement on a new connection, and Query materializes the whole result before returning.
        const double statement = median_of([&] {
            Connection fresh(served_db);
            fresh.Query("SELECT 42");
        });
        const double streamed = median_of([&] {
            Connection fresh(served_db);
            auto result = fresh.SendQuery("SELECT 42");
            // The end of a stream shows either as a null chunk, which ends the loop condition, or
            // as a chunk of zero rows, which the break handles.
            while (auto chunk = result->Fetch()) {
                if (chunk->size() == 0) break;
            }
        });
        std::printf(
            "PREPARE stages (medians): in process %.3f ms (aim <= 0.2 ms); of it the authorization call %.3f ms, "
            "SELECT 42 on a new connection %.3f ms (streamed to its end: %.3f ms)\n",
            in_process, authorization, statement, streamed);

        // FROM range(50000000), streamed, counting the bytes of every reply. Re-encoding a reply
        // to count its bytes is the bench's own work: it is timed apart and left out of the rate.
        const std::string kStream = "FROM range(50000000)";
        auto start = Clock::now();
        // The braces matter: they start the total at zero, and count_bytes only ever adds to it.
        Clock::duration counting{};
        auto count_bytes = [&counting](const MurreMessage& reply) {
            auto begin = Clock::now();
            auto size = EncodedSize(reply);
            counting += Clock::now() - begin;
            return size;
        };
        // The clock is already running, so the time until the first batch counts as part of the
        // stream. The result_uuid in this reply identifies the result in each FETCH that follows.
        auto first = Prepare(session, kStream);
        idx_t bytes = count_bytes(*first), rows = 0;
        for (auto& c : first->results) rows += c->chunk.size();
        // A result that fits in the first reply skips the loop. Otherwise fetching goes on until a
        // batch arrives with no chunks, so the last round trip brings no rows but its bytes and
        // time are counted.
        bool more = first->needs_more_fetch;
        while (more) {
            auto batch = session.client->RequestExpecting<FetchResponseMessage>(
                nullptr, make_uniq<FetchRequestMessage>(session.id, first->result_uuid));
            bytes += count_bytes(*batch);
            for (auto& c : batch->results) rows += c->chunk.size();
            more = !batch->results.empty();
        }
        // Takes the re-encoding time out of the wall time. With 10 s elapsed and 2 s spent
        // counting, the rate is worked out over 8 s.
        double seconds = Ms(Clock::now() - start - counting) / 1000;
        std::printf(
            "%s by PREPARE and FETCH: %llu rows, %.1f MB of wire bytes in %.2f s, %.0f MB/s (aim >= 200 MB/s; "
            "%.2f s more re-encoding the replies to count them)\n",
            kStream.c_str(), (unsigned long long)rows, bytes / 1e6, seconds, bytes / 1e6 / seconds,
            Ms(counting) / 1000);

        // Where the stream's time goes: the engine's stream alone, and the server's handlers with
        // their encoding but without the transport.
        start = Clock::now();
        {
            // The inner scope destroys the stream and its connection before engine_s is read, so
            // the teardown is in this figure and nothing of it is left running during the next
            // stage.
            Connection fresh(served_db);
            auto stream = fresh.SendQuery(kStream);
            while (auto chunk = stream->Fetch()) {
                if (chunk->size() == 0) break;
            }
        }
        const double engine_s = Ms(Clock::now() - start) / 1000;
        // Encodes the request and gives it to the same handler as the in-process PREPARE above,
        // returning the encoded reply. Encoding the request is inside the timed stretch here,
        // unlike in that stage.
        auto handle_in_process = [&](const MurreMessage& request) {
            int status = 0;
            std::string type, response;
            MemoryStream body(512);
            request.ToMemoryStream(body);
            registry.TryHandleLoopbackRequest(
                endpoint, tls.cert_pem, tls.key_pem,
                std::string(reinterpret_cast<const char*>(body.GetData()), body.GetPosition()), status, type, response);
            return response;
        };
        auto decode = [](const std::string& body) {
            return MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
        };
        start = Clock::now();
        auto prepared_body =
            handle_in_process(PrepareRequestMessage(session.id, kStream, false, false, "", "", "", ""));
        idx_t handled_bytes = prepared_body.size();
        // The decoded message is a temporary that dies at the end of this statement, so the id is
        // copied out with auto and not bound as a reference.
        const auto result_uuid = decode(prepared_body)->Cast<PrepareResponseMessage>().result_uuid;
        // Byte counts come from the reply bodies directly, so no re-encoding has to be subtracted.
        // The size test avoids decoding large batches inside the timed loop. A small batch that
        // still holds chunks does not end it.
        for (;;) {
            auto body = handle_in_process(FetchRequestMessage(session.id, result_uuid));
            handled_bytes += body.size();
            // Only the last, empty batch is small enough to be worth reading here.
            if (body.size() < 1024 && decode(body)->Cast<FetchResponseMessage>().results.empty()) break;
        }
        const double handled_s = Ms(Clock::now() - start) / 1000;
        std::printf(
            "stream stages: the engine's stream alone %.2f s; PREPARE and FETCH handled in process (encoded, "
            "no transport) %.2f s, %.0f MB/s\n",
            engine_s, handled_s, handled_bytes / 1e6 / handled_s);

        // 10M (BIGINT, VARCHAR) rows in 2,048-row chunks.
        con.Query("CREATE TABLE appended (i BIGINT, s VARCHAR)");
        // One chunk is filled before the clock starts and serves as the template for each append,
        // so generating values is not measured.
        DataChunk chunk;
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
        for (idx_t r = 0; r < STANDARD_VECTOR_SIZE; ++r) {
            chunk.SetValue(0, r, Value::BIGINT(r));
            chunk.SetValue(1, r, Value("row-" + std::to_string(r)));
        }
        chunk.SetCardinality(STANDARD_VECTOR_SIZE);
        // Integer division drops the partial chunk: 10,000,000 / 2,048 gives 4,882 chunks, or
        // 9,998,336 rows. The report below multiplies back, so it prints the rows really sent.
        const idx_t chunks = 10000000 / STANDARD_VECTOR_SIZE;
        start = Clock::now();
        for (idx_t i = 0; i < chunks; ++i) {
            // The request takes ownership of the wrapper, so each round needs a new one with its
            // own copy of the template. That allocation and copy are included in the append time.
            auto wrapper = make_uniq<DataChunkWrapper>();
            wrapper->chunk.Initialize(Allocator::DefaultAllocator(), chunk.GetTypes());
            chunk.Copy(wrapper->chunk);
            session.client->RequestExpecting<SuccessResponse>(
                nullptr, make_uniq<AppendRequestMessage>(session.id, "main", "appended", std::move(wrapper), ""));
        }
        seconds = Ms(Clock::now() - start) / 1000;
        std::printf("APPEND of %llu rows in 2,048-row chunks: %.2f s, %.2f M rows/s (aim >= 1M rows/s)\n",
                    (unsigned long long)(chunks * STANDARD_VECTOR_SIZE), seconds,
                    chunks * STANDARD_VECTOR_SIZE / seconds / 1e6);

        // 64 sessions at once, each SELECT count(*) over 1M rows.
        con.Query("CREATE TABLE million AS FROM range(1000000)");
        std::vector<Session> sessions;
        // Sessions are opened before the clock starts, so connecting and authenticating stay out
        // of the figure.
        for (int i = 0; i < 64; ++i) sessions.push_back(Open(db, endpoint, tls));
        start = Clock::now();
        std::vector<std::thread> threads;
        // Each thread holds a reference to its element of sessions, so the vector must not grow or
        // shrink until the joins below are done. Each thread uses its own Session.
        for (auto& s : sessions) threads.emplace_back([&s] { Prepare(s, "SELECT count(*) FROM million"); });
        for (auto& t : threads) t.join();
        std::printf("64 sessions of SELECT count(*) on 1M rows at once: %.1f ms\n", Ms(Clock::now() - start));

        // 1,000 sessions authenticate again after the setting changes (to the same value).
        // Sessions share one client connection here; each re-runs the authentication function.
        std::vector<std::string> ids;
        for (int i = 0; i < 1000; ++i) {
            // Only the id of each new connection is kept, and all of them are requested through
            // the first session's client.
            ids.push_back(session.client
                              ->RequestExpecting<ConnectionResponseMessage>(
                                  nullptr, make_uniq<ConnectionRequestMessage>("tok-1234"))
                              ->header.connection_id);
        }
        con.Query("SET GLOBAL murre_authentication_function = 'murre_check_token'");
        start = Clock::now();
        for (auto& id : ids) {
            // Replaces just the id and keeps the client. The first session's original id is lost
            // here, which is fine because nothing after this loop uses it.
            session.id = id;
            Prepare(session, "SELECT 1");
        }
        std::printf("1,000 sessions re-authenticated after an epoch bump: %.1f ms (%.3f ms each, with its PREPARE)\n",
                    Ms(Clock::now() - start), Ms(Clock::now() - start) / 1000);
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
