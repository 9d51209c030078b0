#pragma once
// The structured refusal that travels inside ordinary error texts, so that any node or client can
// decide mechanically whether to retry.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace duckdb {

using MurreRejectionDetail = std::pair<std::string, std::string>;

struct MurreRejection {
    bool present = false;
    uint8_t rejection_class = 6;  // request_rejected
    bool retry_later = false;
    std::vector<MurreRejectionDetail> details;  // sorted by key, at most 16, values decoded
    std::string text;                           // the wire text it was read from
};

constexpr size_t MURRE_REJECTION_MAX_TEXT = 65536;
constexpr size_t MURRE_REJECTION_MAX_DETAILS = 16;

// The wire text; sorts `details` in place. Refusals are InvalidInputExceptions.
std::string MurreFormatRejection(uint8_t rejection_class, std::vector<MurreRejectionDetail>& details);
std::string MurreEncodeRejection(uint8_t rejection_class, const MurreRejectionDetail* details, size_t count);

// Readers never raise; anything malformed gives the empty record.
MurreRejection MurreDecodeRejection(const char* text, size_t length);
MurreRejection MurreExtractRejection(const std::string& message);
MurreRejection MurreRejectionFromException(const std::exception& error);

std::string MurreFormatRejectionMessage(const MurreRejection& rejection);
std::string MurreFindRejectionDetail(const MurreRejection& rejection, const std::string& key);
bool MurreIsLaneAdmissionRejection(const MurreRejection& rejection);
bool MurreIsReadBarrierFailure(const std::string& message);
// Whether a refusal says only that the answering node's Raft service is not running yet (a node
// that is starting, or a cluster without a leader yet): it decides nothing about the request.
bool MurreIsRaftStartingRefusal(const std::string& message);
// Whether a write refused so may have applied all the same: its outcome was not confirmed, its
// answer was lost on the way from the leader, or a repeat of it found the first one applied.
bool MurreRejectionMayFollowAppliedWrite(const MurreRejection& rejection);

}  // namespace duckdb
