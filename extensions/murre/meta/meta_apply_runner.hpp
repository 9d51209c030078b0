#pragma once
// How the metadata state machine of a named group applies a committed entry at its log index:
// one transaction holds the change and the group's applied index and term, through the group's
// replicated-entry apply target runner.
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

// The apply target runner opened on `group_id`: entries of another group and index 0 are refused,
// and each index applies once.
std::shared_ptr<MurreMetaEntryRunner> MurreOpenMetaEntryRunner(DatabaseInstance& db, const std::string& group_id);

}  // namespace duckdb
