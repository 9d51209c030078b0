#pragma once
// The message of what a call throws, for the tests of the Raft stores and probes.
#include <functional>
#include <string>

#include "duckdb/common/error_data.hpp"

namespace murre_testing {

// The message of what `fn` throws; empty when it returns.
inline std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        auto text = duckdb::ErrorData(e).RawMessage();
        return text.empty() ? std::string("(empty error)") : text;
    }
    return {};
}

}  // namespace murre_testing
