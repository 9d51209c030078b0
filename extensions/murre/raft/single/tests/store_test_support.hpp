#pragma once
// What the store tests share: entries made from text, the text of an error, whole files.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/testing/files.hpp"
#include "common/testing/scoped.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace murre_test {

inline nuraft::ptr<nuraft::log_entry> Entry(const std::string& text, std::uint64_t term = 1) {
    return duckdb::MurreMakeRaftLogEntry(term, text);
}

using murre_testing::ErrorOf;

inline std::string Text(const nuraft::ptr<nuraft::log_entry>& entry) {
    return duckdb::MurreLogEntryPayloadString(entry);
}

// Every held entry's payload from the start index, joined by ",".
inline std::string Held(nuraft::log_store& log) {
    std::string out;
    for (auto i = log.start_index(); i < log.next_slot(); i++) out += (out.empty() ? "" : ",") + Text(log.entry_at(i));
    return out;
}

// Appends entries holding the texts; `flush` ends the batch as the server does.
inline void AppendAll(nuraft::log_store& log, std::initializer_list<const char*> texts, bool flush = true) {
    for (const char* t : texts) {
        auto e = Entry(t);
        log.append(e);
    }
    if (flush) log.end_of_append_batch(0, 0);
}

inline duckdb::unique_ptr<duckdb::FileSystem> LocalFs() {
    return duckdb::FileSystem::CreateLocal();
}

using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

}  // namespace murre_test
