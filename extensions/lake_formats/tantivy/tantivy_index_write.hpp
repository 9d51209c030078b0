#pragma once
// The rows one transaction writes into one attached full-text index: a hot writer held from the
// transaction's first INSERT into it to its end, published at COMMIT (committed into the
// folder's meta file, or the staged copy of an "s3://" bundle uploaded whole) and discarded with
// its files otherwise. The writer's lock on the index is held as long.
#include <memory>
#include <mutex>
#include <optional>

#include "duckdb.hpp"
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace tantivy_client::merge {
class BundleDownload;
}

namespace duckdb {

class TantivyWriterLock;
struct TantivyStagingFolder;

class TantivyIndexWrite {
   public:
    // Waits for the index's writer lock; fails when the index cannot take the columns.
    static unique_ptr<TantivyIndexWrite> Open(ClientContext& context, const string& location,
                                              const vector<string>& names, const vector<LogicalType>& types,
                                              const vector<string>& text_fields);
    ~TantivyIndexWrite();
    TantivyIndexWrite(const TantivyIndexWrite&) = delete;
    TantivyIndexWrite& operator=(const TantivyIndexWrite&) = delete;

    // A statement's rows join the transaction only once the statement has ended well: one that
    // began and never ended keeps the transaction from committing.
    void BeginStatement();
    void EndStatement();
    // The rows the writer accepted.
    uint64_t Write(ClientContext& context, DataChunk& chunk, const vector<LogicalType>& types,
                   const vector<string>& names);
    // Throws when the transaction must not commit, or when its rows could not be published.
    void Publish(ClientContext& context);

    const string& Location() const { return location; }

   private:
    explicit TantivyIndexWrite(string location);

    string location;
    string held_key;  // in the registry of the locations open transactions hold
    unique_ptr<TantivyWriterLock> lock;
    unique_ptr<TantivyStagingFolder> staging;
    std::unique_ptr<tantivy_client::merge::BundleDownload> copy;  // into the staging folder
    TantivyHotWriter* writer = nullptr;
    std::mutex writer_lock;
    string upload_target;
    std::optional<std::string> etag;  // the bundle's as read
    TantivyS3Settings s3;
    bool in_statement = false;
    bool statement_failed = false;
};

// Refuses `what` (a COPY or a merge into `location`) while the connection's own open transaction
// holds uncommitted rows of that index, which the statement would wait for forever. Refused at
// bind, the transaction goes on; a statement prepared before is refused when it runs.
void TantivyRefuseWhileOwnWriteOpen(ClientContext& context, const string& location, const string& what, bool binding);

}  // namespace duckdb
