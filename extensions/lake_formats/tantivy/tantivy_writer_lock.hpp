#pragma once
// One writer at a time per location within the process, for locations the library cannot lock
// itself ("s3://" bundles); a local index folder's writer takes the folder's own lock. The wait
// ends when the statement is interrupted.
#include "duckdb.hpp"

namespace duckdb {

class TantivyWriterLock {
   public:
    TantivyWriterLock(ClientContext& context, string location);
    ~TantivyWriterLock();
    TantivyWriterLock(const TantivyWriterLock&) = delete;
    TantivyWriterLock& operator=(const TantivyWriterLock&) = delete;

   private:
    string location;
};

}  // namespace duckdb
