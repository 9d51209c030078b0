#pragma once
// The expected refusal of the snapshot probes: the operation must throw, and its message must
// hold the fragment (plain, case-sensitive). A return or another reason is an acceptance and
// fails the probe with the case's label. Exceptions outside std::exception pass through.
#include <exception>
#include <string>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

[[noreturn]] inline void MurreSnapshotProbeAccepted(const std::string& label) {
    throw InternalException("DuckDB snapshot probe accepted unsafe artifact: %s", label);
}

template <typename Fn>
void MurreExpectSnapshotRefusal(const std::string& label, const std::string& fragment, Fn&& operation) {
    std::string message;
    try {
        operation();
    } catch (const std::exception& e) {
        message = ErrorData(e).RawMessage();
        if (message.find(fragment) != std::string::npos) return;
    }
    MurreSnapshotProbeAccepted(label);
}

}  // namespace duckdb
