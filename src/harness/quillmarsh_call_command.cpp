// quillmarsh-call DB (URL_WITH_TOKEN | --resume) METHOD PATH [BODY]: signs in with a bootstrap
// URL or resumes the saved session, sends one signed request to the server and prints the
// status and the body; a failure prints its message and exits 1. QM_CA_CERT_FILE, when set,
// becomes the setting ca_cert_file (a test server's own certificate authority).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "duckdb.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "src/harness/harness.hpp"

namespace {

int quillmarsh_call(const std::vector<std::string>& args) {
    if (args.size() < 4 || args.size() > 5) return 2;
    const auto& method = args[2];
    const auto& path = args[3];
    std::string body = args.size() == 5 ? args[4] : "";
    try {
        duckdb::DuckDB db(args[0]);
        duckdb::Connection conn(db);
        if (const char* ca = std::getenv("QM_CA_CERT_FILE")) {
            conn.Query("SET ca_cert_file=" + duckdb::KeywordHelper::WriteQuoted(ca, '\''));
        }
        auto& context = *conn.context;
        auto* storage = duckdb::RestApiSecretStorage::Lookup(context);
        if (!storage) {
            std::fprintf(stderr, "the server client is not loaded\n");
            return 1;
        }
        if (args[1] == "--resume") {
            storage->PerformOpaqueResume(context);
        } else {
            auto result = conn.Query("PRAGMA quillmarsh_bootstrap_session(" +
                                     duckdb::KeywordHelper::WriteQuoted(args[1], '\'') + ")");
            if (result->HasError()) {
                std::fprintf(stderr, "%s\n", result->GetError().c_str());
                return 1;
            }
        }
        auto* state = storage->GetSessionForConnection(context.GetConnectionId());
        if (!state) {
            std::fprintf(stderr, "no session\n");
            return 1;
        }
        std::string endpoint;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            endpoint = state->endpoint_url;
        }
        auto url = endpoint.substr(0, endpoint.find("/secrets")) + path;
        std::string reply;
        if (method == "POST") {
            reply = storage->HttpPostWithState(url, body, *state);
        } else if (method == "GET") {
            reply = storage->HttpGetWithState(url, *state);
        } else {
            std::fprintf(stderr, "METHOD is GET or POST\n");
            return 2;
        }
        std::printf("200\n%s\n", reply.c_str());
        return 0;
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
}

}  // namespace

namespace harness {

void register_quillmarsh_call_command() {
    register_command("quillmarsh-call", "DB (URL_WITH_TOKEN | --resume) METHOD PATH [BODY]", quillmarsh_call);
}

}  // namespace harness
