/*
 * Writes cluster refusals as one canonical text and reads them back, alone or inside an error
 * message. The text is a prefix, a class name, a retry word and then key=value details in key
 * order, with the values percent-encoded. Writing throws on bad input, while decoding turns
 * whatever strays from that form into an empty record. A class code is an index into one table,
 * which supplies the name, the retry word and the sentence shown to users. Extraction accepts just
 * the layout that MurreFormatRejectionMessage produces, so the two must change together.
 */
#include "extensions/murre/wire/murre_rejection.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {
namespace {

// The comma belongs to the prefix, so a text that starts with murre_rejection_v10 does not match.
constexpr char kPrefix[] = "murre_rejection_v1,";
// One less than sizeof, which also counts the terminating zero byte.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr char kMarker[] = "[murre_rejection=";
constexpr size_t kMarkerLength = sizeof(kMarker) - 1;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxValueBytes = 1024;
// Leaves room for the 12 bytes of "...truncated": 1012 + 12 = 1024, exactly kMaxValueBytes.
constexpr size_t kCutValueBytes = 1012;
// The worst case is a value in which each byte becomes three characters, such as %2C.
constexpr size_t kMaxEncodedValueBytes = 3 * kMaxValueBytes;
// Twice the longest wire text, which leaves room for the words around it; longer messages are not
// searched for a marker.
constexpr size_t kMaxExtractBytes = 131072;

struct RejectionClass {
    const char* wire_name;
    bool retry_later;
    const char* user_message;
};

constexpr const char* kOverloaded = "The cluster is temporarily overloaded; retry the request.";

// The position of a row is its class code, so rows must keep their places: codes 2, 3, 6, 10 and
// 12 are also written as numbers elsewhere. A name may repeat only with another retry flag,
// because the pair is what the decoder looks up. The sentences are compared word for word during
// extraction, so rewording one makes messages with the old wording unrecognised.
constexpr RejectionClass kClasses[] = {
    {"not_leader", true, "The cluster leader changed; retry the request."},
    {"forward_overloaded", true, kOverloaded},
    {"proposal_overloaded", true, kOverloaded},
    {"proposal_overloaded", false,
     "The cluster cannot admit this request in its current state; resolve the reported condition before retrying."},
    {"catalog_load_overloaded", true, kOverloaded},
    {"proposal_not_applied", true, "The mutation outcome is not yet confirmed; it may still apply."},
    {"request_rejected", false, "The request violates a cluster precondition; correct the request before retrying."},
    {"validation_apply_pending", false,
     "The target group has not applied all prerequisite changes; retry after it catches up."},
    {"proposal_coalescer_pending", false,
     "The target group is still draining earlier proposals; retry after they complete."},
    {"forward_transport_failed", true,
     "The request could not reach the cluster leader, or its answer was lost; it may have applied."},
    {"catalog_group_commit_rejected", false,
     "The catalog-group transaction was rejected; start a fresh transaction after resolving the reported "
     "condition."},
    {"forward_protocol_failed", false,
     "The forwarded request received an invalid peer response; inspect cluster configuration and peer health."},
    {"nuraft_append_failed", true, "The consensus append did not complete; it may still apply."},
    {"evicted_duplicate_result_unavailable", true,
     "The original mutation result is temporarily unavailable; the mutation was applied before."},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);
constexpr const char* kOtherMessage = "The cluster rejected the request; inspect the structured detail.";

// What stands before the user sentence must equal one of these entirely, so two kind prefixes in a
// row are not accepted.
constexpr const char* kExtractPrefixes[] = {"",
                                            "IO Error: ",
                                            "HTTP Error: ",
                                            "Binder Error: ",
                                            "Catalog Error: ",
                                            "Invalid Input Error: ",
                                            "TransactionContext Error: "};

const char* PolicyWord(bool retry_later) {
    return retry_later ? "retry_later" : "fail_fast";
}

// The index of the nuraft_append_failed row in kClasses; it has to follow that row if it moves.
constexpr uint8_t kNuRaftAppendFailed = 12;
constexpr const char* kGroupNotServingRead =
    "The Raft group is not serving on this node (it is starting, or it stopped); retry the read.";

// A read refused by a group that is not serving has nothing that may apply.
const char* UserMessage(const MurreRejection& rejection) {
    // Both the formatter and the extractor ask here, so the special sentence for reads is
    // recognised again on the way back.
    const auto rejection_class = rejection.rejection_class;
    if (rejection_class == kNuRaftAppendFailed && MurreFindRejectionDetail(rejection, "operation") == "read")
        return kGroupNotServingRead;
    return rejection_class < kClassCount ? kClasses[rejection_class].user_message : kOtherMessage;
}

// The comma, the equals sign, the percent sign, brackets and spaces are all outside this set, so
// an encoded value cannot be mistaken for the structure around it.
bool IsUnreserved(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Keys are written without encoding, so this narrow alphabet is what keeps separators out of them.
bool IsValidKey(const char* key, size_t length) {
    if (length < 1 || length > kMaxKeyBytes || key[0] < 'a' || key[0] > 'z') return false;
    for (size_t i = 1; i < length; i++) {
        char c = key[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not canonical
}

// The limit counts raw bytes before encoding: a value of 1024 bytes is kept whole, while one of
// 1025 keeps its first 1012 and gains the truncation mark.
void AppendEncoded(std::string& out, const std::string& value) {
    static const char digits[] = "0123456789ABCDEF";
    auto append = [&](const char* data, size_t length) {
        for (size_t i = 0; i < length; i++) {
            // Without the unsigned cast a byte above 0x7F could be negative, and the shift below
            // would index outside the digits. A comma, 0x2C, becomes %2C.
            auto c = static_cast<unsigned char>(data[i]);
            if (IsUnreserved(c)) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 0xF];
            }
        }
    };
    if (value.size() > kMaxValueBytes) {
        append(value.data(), kCutValueBytes);
        append("...truncated", 12);
    } else {
        append(value.data(), value.size());
    }
}

// One value of a wire text, or false when it is not canonical.
bool DecodeValue(const char* data, size_t length, std::string& out) {
    // Bounds the work before decoding; the decoded size is checked separately at the end.
    if (length > kMaxEncodedValueBytes) return false;
    out.clear();
    for (size_t i = 0; i < length; i++) {
        auto c = static_cast<unsigned char>(data[i]);
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
            continue;
        }
        // Both digits must lie inside the value: %2C at the very end passes, %2 does not.
        if (c != '%' || i + 2 >= length) return false;
        int hi = HexValue(data[i + 1]), lo = HexValue(data[i + 2]);
        if (hi < 0 || lo < 0) return false;
        auto byte = static_cast<unsigned char>(hi * 16 + lo);
        // An escape for a character that needs none, such as %41 for A, is refused, so each value
        // has a single spelling.
        if (IsUnreserved(byte)) return false;
        out += static_cast<char>(byte);
        i += 2;
    }
    // Still needed after the first check: 1500 plain letters are under the encoded limit of 3072
    // but over the raw limit of 1024.
    return out.size() <= kMaxValueBytes;
}

}  // namespace

// Works on the caller's vector, which stays sorted even when a later check throws. Values cut for
// length are cut only in the text, not in the vector.
std::string MurreFormatRejection(uint8_t rejection_class, std::vector<MurreRejectionDetail>& details) {
    if (details.size() > MURRE_REJECTION_MAX_DETAILS) {
        throw InvalidInputException("murre rejection has too many details");
    }
    // Equal keys are refused below, so their order does not matter.
    std::sort(details.begin(), details.end(),
              [](const MurreRejectionDetail& a, const MurreRejectionDetail& b) { return a.first < b.first; });
    std::string text;
    text.reserve(128);
    text += kPrefix;
    if (rejection_class >= kClassCount) throw InvalidInputException("unknown murre rejection class");
    text += kClasses[rejection_class].wire_name;
    text += ',';
    text += PolicyWord(kClasses[rejection_class].retry_later);
    for (size_t i = 0; i < details.size(); i++) {
        // Sorting has put equal keys next to each other, so comparing with the previous one finds
        // every duplicate.
        const auto& key = details[i].first;
        if (!IsValidKey(key.data(), key.size()) || (i > 0 && key == details[i - 1].first)) {
            throw InvalidInputException("invalid or duplicate murre rejection detail key");
        }
        text += ',';
        text += key;
        text += '=';
        AppendEncoded(text, details[i].second);
        // The decoder applies the same bound, so a text that passes here is not too long to be
        // read.
        if (text.size() > MURRE_REJECTION_MAX_TEXT) {
            throw InvalidInputException("murre rejection exceeds the bounded contract");
        }
    }
    return text;
}

// Sorts a copy, so the caller's array keeps its order. A count of 0 gives a text that ends after
// the retry word.
std::string MurreEncodeRejection(uint8_t rejection_class, const MurreRejectionDetail* details, size_t count) {
    std::vector<MurreRejectionDetail> copy(details, details + count);
    return MurreFormatRejection(rejection_class, copy);
}

// Walks the text from left to right: in "murre_rejection_v1,not_leader,retry_later,group=g1" it
// takes the class up to the first comma, the retry word up to the next, and then one detail per
// comma.
MurreRejection MurreDecodeRejection(const char* text, size_t length) {
    MurreRejection empty;
    // The length comes first, so memcmp does not read past the end of a short text.
    if (length < kPrefixLength || length > MURRE_REJECTION_MAX_TEXT || std::memcmp(text, kPrefix, kPrefixLength) != 0) {
        return empty;
    }
    const char* end = text + length;
    const char* class_begin = text + kPrefixLength;
    const char* class_end = std::find(class_begin, end, ',');
    // A comma must follow the class name, whereas the retry word may end the text; policy_end then
    // equals end and there are no details.
    if (class_end == end) return empty;
    const char* policy_begin = class_end + 1;
    const char* policy_end = std::find(policy_begin, end, ',');
    std::string_view class_token(class_begin, class_end - class_begin);
    std::string_view policy_token(policy_begin, policy_end - policy_begin);

    MurreRejection result;
    bool known = false;
    for (size_t code = 0; code < kClassCount; code++) {
        // Name and retry word have to match the same row: proposal_overloaded gives code 2 with
        // retry_later and 3 with fail_fast, and not_leader with fail_fast matches nothing.
        if (class_token == kClasses[code].wire_name && policy_token == PolicyWord(kClasses[code].retry_later)) {
            result.rejection_class = static_cast<uint8_t>(code);
            result.retry_later = kClasses[code].retry_later;
            known = true;
            break;
        }
    }
    if (!known) return empty;

    result.details.reserve(static_cast<size_t>(std::count(policy_end, end, ',')));
    const char* segment = policy_end;
    // At the top of each round segment is at a comma or at the end. A trailing comma leaves an
    // empty segment, which has no equals sign and is refused.
    while (segment != end) {
        segment++;  // past the comma
        if (result.details.size() >= MURRE_REJECTION_MAX_DETAILS) return empty;
        const char* segment_end = std::find(segment, end, ',');
        const char* eq = std::find(segment, segment_end, '=');
        // Requires one equals sign after a non-empty key. The value may be empty, and an equals
        // sign that belongs to a value arrives as %3D.
        if (eq == segment_end || eq == segment || std::find(eq + 1, segment_end, '=') != segment_end) return empty;
        std::string key(segment, eq);
        if (!IsValidKey(key.data(), key.size())) return empty;
        // Strictly rising keys rule out duplicates and give MurreFindRejectionDetail the order its
        // binary search relies on.
        if (!result.details.empty() && !(result.details.back().first < key)) return empty;
        std::string value;
        if (!DecodeValue(eq + 1, static_cast<size_t>(segment_end - eq - 1), value)) return empty;
        result.details.emplace_back(std::move(key), std::move(value));
        segment = segment_end;
    }
    // Set last, so a record marked present has passed all the checks; the exact bytes are kept so
    // that the refusal can be passed on unchanged.
    result.present = true;
    result.text.assign(text, length);
    return result;
}

// A message that starts with the prefix is judged as a bare wire text only: if it does not decode,
// no marker is searched for.
MurreRejection MurreExtractRejection(const std::string& message) {
    if (message.size() >= kPrefixLength && message.compare(0, kPrefixLength, kPrefix) == 0) {
        return MurreDecodeRejection(message.data(), message.size());
    }
    MurreRejection empty;
    if (message.size() > kMaxExtractBytes || message.size() < kMarkerLength) return empty;
    auto marker = message.find(kMarker);
    // The marker must occur exactly once. An encoded value cannot contain an opening bracket, so a
    // second marker means the message was put together from something else.
    if (marker == std::string::npos || message.find(kMarker, marker + 1) != std::string::npos) return empty;
    auto payload_begin = marker + kMarkerLength;
    // The closing bracket has to be the last character, with at least one byte between it and the
    // marker.
    if (message.back() != ']' || message.size() - 1 <= payload_begin) return empty;
    auto decoded = MurreDecodeRejection(message.data() + payload_begin, message.size() - 1 - payload_begin);
    if (!decoded.present) return empty;
    // Only the user-facing form, behind one of DuckDB's kind prefixes, counts.
    std::string_view class_message = UserMessage(decoded);
    // Ensures the sentence and its space fit before the marker, so the subtraction below cannot
    // wrap around.
    if (marker < class_message.size() + 1 || message[marker - 1] != ' ') return empty;
    auto class_begin = marker - 1 - class_message.size();
    if (std::string_view(message).substr(class_begin, class_message.size()) != class_message) return empty;
    for (const char* prefix : kExtractPrefixes) {
        // class_begin is the length of whatever precedes the sentence: with "IO Error: " it must
        // be exactly 10.
        if (std::strlen(prefix) == class_begin && message.compare(0, class_begin, prefix) == 0) return decoded;
    }
    return empty;
}

// ErrorData takes DuckDB's exception apart, so the search sees the raw message instead of the form
// in which the exception carries it.
MurreRejection MurreRejectionFromException(const std::exception& error) {
    ErrorData data(error);
    return MurreExtractRejection(data.RawMessage());
}

// A record that is not present gives back its text as it is, which for a default record is empty.
std::string MurreFormatRejectionMessage(const MurreRejection& rejection) {
    if (!rejection.present) return rejection.text;
    return std::string(UserMessage(rejection)) + " " + kMarker + rejection.text + "]";
}

// Relies on details being sorted by key, so a record filled by hand must be sorted first. A
// missing key and a key with an empty value give the same result.
std::string MurreFindRejectionDetail(const MurreRejection& rejection, const std::string& key) {
    auto it = std::lower_bound(rejection.details.begin(), rejection.details.end(), key,
                               [](const MurreRejectionDetail& d, const std::string& k) { return d.first < k; });
    return it != rejection.details.end() && it->first == key ? it->second : std::string();
}

bool MurreIsLaneAdmissionRejection(const MurreRejection& rejection) {
    if (!rejection.present) return false;
    // Code 10 is catalog_group_commit_rejected, which counts without a look at its details; 2 and
    // 3 are the two forms of proposal_overloaded.
    if (rejection.rejection_class == 10) return true;
    if (rejection.rejection_class != 2 && rejection.rejection_class != 3) return false;
    auto lane = MurreFindRejectionDetail(rejection, "admission_lane");
    if (lane == "catalog_group" || lane == "tenant_catalog_lane") return true;
    // Without a known lane the group must be named along with one of its two figures: group=g1
    // with max_per_group=8 counts, group=g1 alone does not.
    return !MurreFindRejectionDetail(rejection, "group").empty() &&
           (!MurreFindRejectionDetail(rejection, "group_in_flight").empty() ||
            !MurreFindRejectionDetail(rejection, "max_per_group").empty());
}

// Matches fragments of plain error texts, case included, so the wording here must stay in step
// with the places that raise them.
bool MurreIsReadBarrierFailure(const std::string& message) {
    return message.find("linearizable replicated read barrier failed") != std::string::npos ||
           message.find("local apply did not reach leader read-index") != std::string::npos ||
           message.find("read-index via leader failed") != std::string::npos;
}

bool MurreIsRaftStartingRefusal(const std::string& message) {
    return message.find("Murre cluster Raft is not started") != std::string::npos ||
           message.find("raft_not_started") != std::string::npos ||
           message.find("Raft is not initialized") != std::string::npos;
}

// Looks classes up by name, so it does not depend on their positions. The details are not
// consulted; the question makes sense for writes only.
bool MurreRejectionMayFollowAppliedWrite(const MurreRejection& rejection) {
    if (!rejection.present || rejection.rejection_class >= kClassCount) return false;
    const char* name = kClasses[rejection.rejection_class].wire_name;
    return (std::strcmp(name, "proposal_not_applied") == 0 || std::strcmp(name, "forward_transport_failed") == 0 ||
            std::strcmp(name, "nuraft_append_failed") == 0 ||
            std::strcmp(name, "evicted_duplicate_result_unavailable") == 0);
}

}  // namespace duckdb
