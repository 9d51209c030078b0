#pragma once
// The expected-refusal test of the probes: the operation must throw a DuckDB exception whose
// message holds one of the fragments (plain, case-sensitive). Other exception kinds pass through.
#include <string>
#include <vector>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

template <typename Fn>
bool MurreProbeRefusedWith(Fn&& operation, const std::vector<const char*>& fragments) {
    try {
        operation();
    } catch (const Exception& e) {
        auto message = ErrorData(e).RawMessage();
        for (auto* fragment : fragments) {
            if (message.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    return false;
}

}  // namespace duckdb
