/*
 * Cuts trace text into pieces, reads numbers from them, commits encoded entries and joins the
 * final answer. None of the helpers keeps state between calls: the log index belongs to the caller
 * and is passed by reference. Bad numbers leave as exceptions, so a returned value needs no
 * further check.
 */
#include "extensions/murre/probes/raft/trace_helpers.hpp"

#include <cerrno>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"

namespace duckdb {

std::vector<std::string> MurreSplitTypedMutationTrace(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(separator, from);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(from));
            return pieces;
        }
        pieces.push_back(text.substr(from, at - from));
        // After a trailing separator this equals the text's length, where substr still gives an
        // empty piece.
        from = at + 1;
    }
}

std::uint64_t MurreCheckTypedMutationTrace(const std::string& text, const std::string& field) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const auto value = std::strtoull(begin, &end, 10);
    // An embedded NUL stops the conversion short of the text's end, so it counts as left over.
    if (end == begin || errno == ERANGE || end != begin + text.size()) {
        throw InvalidInputException("typed mutation state-machine trace invalid %s: %s", field, text);
    }
    return static_cast<std::uint64_t>(value);
}

void MurreCommitTypedMutationTracePayload(MurreMemoryStateMachine& machine, std::uint64_t& log_index,
                                          const std::string& payload) {
    auto buffer = nuraft::buffer::from_bytes(payload.data(), payload.size());
    // Stays advanced even if the commit throws.
    log_index++;
    machine.commit(log_index, *buffer);
}

std::string MurreFormatTraceResult(const std::array<std::uint64_t, 10>& numbers) {
    std::string answer = "ok";
    for (auto number : numbers) answer += "," + std::to_string(number);
    return answer;
}

}  // namespace duckdb
