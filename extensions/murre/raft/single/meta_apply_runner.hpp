#pragma once
// How the metadata state machine of a named group applies a committed entry at its log index:
// one transaction holds the change and the group's applied index and term. The group's apply
// runner answers this; until a node wires its own, the state machine opens the plain one below.
#include <cstdint>
#include <memory>
#include <string>

namespace duckdb {

class DatabaseInstance;

class MurreMetaEntryRunner {
   public:
    virtual ~MurreMetaEntryRunner() = default;
    // False when the bytes are not a decodable replicated entry; errors of the apply propagate.
    virtual bool TryApplyEncodedPayloadAtIndex(const std::string& payload, std::uint64_t index, std::uint64_t term) = 0;
};

// A runner opened on `group_id` with a connection of its own: entries of another group are
// refused ("replicated-entry apply target command does not match opened group"), index 0 too,
// and each index applies once through the index-gated spine.
std::shared_ptr<MurreMetaEntryRunner> MurreOpenMetaEntryRunner(DatabaseInstance& db, const std::string& group_id);

}  // namespace duckdb
