#pragma once
// The server client extension: the database's server-backed storage and sessions, and the
// sign-in PRAGMAs.
#include "duckdb.hpp"

namespace duckdb {

class QuillmarshExtension : public Extension {
   public:
    void Load(ExtensionLoader& loader) override;
    std::string Name() override;
    std::string Version() const override;
};

// The SQL text of the PRAGMAs, reachable for tests.
std::string QuillmarshHelpQuery();
std::string QuillmarshBootstrapSessionQuery(ClientContext& context, const std::string& url);

struct ServerEndpoint;
class RestApiSecretStorage;

// A session signed in with a bootstrap token, or the one already held for it.
struct EstablishedSession {
    bool already_active = false;
    int64_t expires_at_us = 0;
    size_t ducklakes = 0;
    std::string ducklake_names;  // joined by ", "
};
enum class LoginFailure { bootstrap, password };
EstablishedSession EstablishQuillmarshSession(ClientContext& context, RestApiSecretStorage& storage,
                                              const ServerEndpoint& server, const std::string& token,
                                              LoginFailure failure);
std::string SessionAlreadyActiveQuery(int64_t expires_at_us);
std::string FormatSessionExpiry(int64_t micros);

}  // namespace duckdb
