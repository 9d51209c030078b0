#pragma once
// The protobuf side of the replicated entry codec, shared by the codec and its self-test. Only
// the extension's own sources see the generated type.
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "murre_replicated_entry.pb.h"

namespace duckdb {

using MurreReplicatedEntryMessage = murre::raft::v1::ReplicatedEntry;

// A message on an arena whose first block is on the stack, so that building or parsing one
// allocates only for long strings.
class MurreEntryScratch {
   public:
    MurreEntryScratch();
    MurreEntryScratch(const MurreEntryScratch&) = delete;
    MurreEntryScratch& operator=(const MurreEntryScratch&) = delete;
    MurreReplicatedEntryMessage& message() { return *message_; }

   private:
    alignas(16) char block_[2048];
    google::protobuf::Arena arena_;
    MurreReplicatedEntryMessage* message_;
};

void MurreEntryToMessage(const MurreReplicatedEntry& entry, MurreReplicatedEntryMessage& message);
// Moves the strings out of the message.
MurreReplicatedEntry MurreEntryFromMessage(MurreReplicatedEntryMessage& message);

// Deterministic serialisation, sized exactly before writing.
std::string MurreSerializeEntryMessage(const MurreReplicatedEntryMessage& message);

// FNV-1a 64 of the serialisation without field 11, as the 8 bytes stored in field 11.
std::string MurreEntryChecksum(MurreReplicatedEntryMessage& message);

// Stores the checksum and returns the serialisation; no validation.
std::string MurreSealEntryMessage(MurreReplicatedEntryMessage& message);

// False when the bytes are not a ReplicatedEntry message at all.
bool MurreParseEntryMessage(const std::string& bytes, MurreReplicatedEntryMessage& message);

// The fixed entry whose encoding pins the format.
MurreReplicatedEntry MurreGoldenReplicatedEntry();

// The validation every encode and decode applies (InvalidInputException with the failed rule).
void MurreValidateEntryMessage(MurreReplicatedEntryMessage& message);

}  // namespace duckdb
