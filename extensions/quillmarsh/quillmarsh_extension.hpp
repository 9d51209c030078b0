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

}  // namespace duckdb
