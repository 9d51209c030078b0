#pragma once
// Trace entries of the metadata node kind: single-row appends "group|tenant|table|request
// id|row id|value", each encoded as the replicated entries a metadata state machine applies
// (the schema and the table when first named, then the append). Every encoded entry is known
// by the hash of its bytes, so the checks can tell what a committed entry meant.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murre::sim {

struct MetaTraceEntry {
    std::uint64_t group = 0, tenant = 0, table = 0;
    std::string request_id;
    std::uint64_t row_id = 0, value = 0;

    std::string text() const;
};

// What one encoded entry does.
struct MetaEntryMeaning {
    enum Kind { schema, table, append };
    Kind kind = append;
    std::string schema_key;   // group id | schema
    std::string table_key;    // group id | schema | table
    std::string stats_key;    // the physically scoped table name, as SQL names it
    std::string request_key;  // group id | request id (appends)
    std::string fingerprint;  // schema | table | row id | value (appends)
    std::uint64_t value = 0;
};

std::uint64_t MetaPayloadHash(const std::string& payload);

// The three encoded entries of a trace entry, each recorded with its meaning.
struct MetaEncoded {
    std::string schema, table, append;
    std::string schema_key, table_key;
};
MetaEncoded EncodeMetaTraceEntry(const MetaTraceEntry& entry);

// The meaning of an entry made by EncodeMetaTraceEntry in this process; none for any other.
const MetaEntryMeaning* FindMetaEntryMeaning(std::uint64_t payload_hash);

// Expected (rows, value sum) per table of a committed sequence: every distinct request once.
struct MetaTableStats {
    std::uint64_t rows = 0, sum = 0;
    bool operator==(const MetaTableStats&) const = default;
};
class MetaExpectedRows {
   public:
    // An error text when a request id comes back with other content.
    std::optional<std::string> add(const MetaEntryMeaning& meaning);
    const std::map<std::string, MetaTableStats>& tables() const { return tables_; }

   private:
    std::map<std::string, std::string> requests_;
    std::map<std::string, MetaTableStats> tables_;
};

// What the run's nodes committed, by log index (the hash of each entry's bytes; 0 for an
// entry the state machine is not given), and how their snapshot installs went. One run at a
// time: the checks of a run reset it when they are made.
struct MetaRunLedger {
    std::vector<std::uint64_t> committed;  // [index], index 0 unused
    std::uint64_t installs = 0;
    std::uint64_t max_install_objects = 0;

    void record(std::uint64_t index, std::uint64_t payload_hash);
};
MetaRunLedger& CurrentMetaRunLedger();
void ResetMetaRunLedger();

}  // namespace murre::sim
