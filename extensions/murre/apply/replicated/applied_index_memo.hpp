#pragma once
// The group's applied index as this connection's own last commit left it, answered from memory
// while nothing else has written to the connection's database since: the index gate of a replay
// then runs no statement. Reads (a validation read on another connection) keep it; whatever else
// writes there (another connection, a snapshot install, this connection's own other statements)
// makes the next gate read the table again.
#include <cstdint>
#include <string>

#include "duckdb/common/shared_ptr.hpp"

namespace duckdb {

class AttachedDatabase;
class Connection;

class MurreAppliedIndexCommitWitness {
   public:
    // Inside the open transaction, just before its COMMIT.
    explicit MurreAppliedIndexCommitWitness(Connection& connection);
    // After the COMMIT succeeded, leaving `index` as the group's applied index. Remembered only
    // when this transaction wrote and no other transaction of the database wrote while it ran.
    void Committed(Connection& connection, const std::string& group_id, uint64_t index);

   private:
    weak_ptr<AttachedDatabase> database_;
    bool wrote_alone_ = false;
    uint64_t writes_ = 0;
};

// Around a read of the applied index in a statement of its own (outside a transaction).
class MurreAppliedIndexReadWitness {
   public:
    explicit MurreAppliedIndexReadWitness(Connection& connection);
    // Remembered only when nothing wrote to the database since the witness was made.
    void Read(Connection& connection, const std::string& group_id, uint64_t index);

   private:
    weak_ptr<AttachedDatabase> database_;
    uint64_t writes_ = 0;
};

// Outside a transaction only; false when the table must be read.
bool MurreRecallAppliedIndex(Connection& connection, const std::string& group_id, uint64_t& index);
void MurreForgetAppliedIndex(Connection& connection);

}  // namespace duckdb
