#pragma once
// The Murre extension as the engine loads it. Until its full registration sequence arrives it
// registers the SQL faces of the wire protocol.
#include "duckdb.hpp"

namespace duckdb {

class MurreExtension : public Extension {
   public:
    void Load(ExtensionLoader& loader) override;
    std::string Name() override;
    std::string Version() const override;
};

// murre_uri_parser(uri VARCHAR, ssl BOOLEAN) -> STRUCT(host, port, ipv6, ssl, url)
ScalarFunction MurreUriParserFunction();

}  // namespace duckdb
