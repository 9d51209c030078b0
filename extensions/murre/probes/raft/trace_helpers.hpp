#pragma once
// The pieces of the typed-mutation trace probe: splitting the trace text, reading its numeric
// fields strictly, committing one encoded entry at the next log index, and the answer text.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace duckdb {

class MurreMemoryStateMachine;

// The pieces between separators, in order; empty pieces stay ("" gives one empty piece).
std::vector<std::string> MurreSplitTypedMutationTrace(const std::string& text, char separator);
// The text as the C library's unsigned decimal conversion reads it (leading white space, an
// optional sign; "-1" is 2^64 - 1), which must consume the whole text. No digits, overflow or
// characters left over: InvalidInputException "typed mutation state-machine trace invalid %s: %s".
std::uint64_t MurreCheckTypedMutationTrace(const std::string& text, const std::string& field);
// Copies the payload into a buffer of its exact length, advances the counter and commits the
// buffer at the counter's new value; the machine's answer is dropped and its errors pass through.
void MurreCommitTypedMutationTracePayload(MurreMemoryStateMachine& machine, std::uint64_t& log_index,
                                          const std::string& payload);
// "ok," and the ten numbers joined by ",".
std::string MurreFormatTraceResult(const std::array<std::uint64_t, 10>& numbers);

inline std::vector<std::string> MurreSplitTraceText(const std::string& text, char separator) {
    return MurreSplitTypedMutationTrace(text, separator);
}
inline void MurreCommitTraceEntry(MurreMemoryStateMachine& machine, std::uint64_t& log_index,
                                  const std::string& entry) {
    MurreCommitTypedMutationTracePayload(machine, log_index, entry);
}

}  // namespace duckdb
