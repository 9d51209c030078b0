#pragma once
// A table of an attached full-text database: the index's fields as columns, read through the
// full-text scan and written by INSERT; it has no storage of the engine's own.
#include "duckdb.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"

namespace duckdb {

class TantivyTableEntry final : public TableCatalogEntry {
   public:
    TantivyTableEntry(Catalog& catalog, SchemaCatalogEntry& schema, CreateTableInfo& info, string location,
                      vector<string> text_fields);

    const string& Location() const { return location; }
    const vector<string>& TextFields() const { return text_fields; }

    DataTable& GetStorage() override;
    unique_ptr<BaseStatistics> GetStatistics(ClientContext& context, column_t column_id) override;
    TableFunction GetScanFunction(ClientContext& context, unique_ptr<FunctionData>& bind_data) override;
    bool IsDuckTable() const override { return false; }
    TableStorageInfo GetStorageInfo(ClientContext& context) override;

   private:
    string location;
    vector<string> text_fields;
};

// The refusal of a statement the index cannot carry out.
[[noreturn]] void RefuseOnTantivyTable(const TableCatalogEntry& table, const string& statement);

}  // namespace duckdb
