#pragma once
// One writer at a time per index location: within the process by location, across processes
// by an advisory lock on a dot-named file inside a local index folder. The wait ends when the
// statement is interrupted.
#include "common/unique_fd.hpp"
#include "duckdb.hpp"

namespace duckdb {

class TantivyWriterLock {
   public:
    // `lock_file` empty: no lock across processes (the location is not a local folder).
    TantivyWriterLock(ClientContext& context, string location, const string& lock_file);
    ~TantivyWriterLock();
    TantivyWriterLock(const TantivyWriterLock&) = delete;
    TantivyWriterLock& operator=(const TantivyWriterLock&) = delete;

   private:
    string location;
    qm::UniqueFd fd;
};

// The lock file of a local index folder.
string TantivyWriterLockFile(const string& index_dir);

}  // namespace duckdb
