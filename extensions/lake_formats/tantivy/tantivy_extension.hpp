#pragma once
// The engine extension "tantivy": the binding of the full-text library.
#include "duckdb.hpp"

namespace duckdb {

class TantivyExtension : public Extension {
   public:
    void Load(ExtensionLoader& loader) override;
    std::string Name() override { return "tantivy"; }
    std::string Version() const override;
};

}  // namespace duckdb
