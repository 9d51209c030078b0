/*
 * Converts a residency intent to and from its framed bytes. One bounds check serves both
 * directions, so the encoder cannot produce fields that the decoder refuses.
 */
#include "extensions/murre/wire/group_residency_payload.hpp"

#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {
namespace {

// Fixed bytes before the name: 4 magic + 8 generation + 1 flag + 8 ceiling + 4 name length = 25.
// The decoder's offsets 4, 12, 13 and 21 follow from this sum, so a changed field moves all later
// ones.
constexpr size_t kFrameSize = 25;
constexpr size_t kMaxNameBytes = 512;
constexpr uint64_t kMaxCeiling = 1024;

// The ceiling depends on the flag: a resident group needs 1..1024, any other exactly 0.
bool WithinBounds(size_t name_bytes, uint64_t generation, bool resident, uint64_t ceiling) {
    if (name_bytes < 1 || name_bytes > kMaxNameBytes || generation == 0) return false;
    return resident ? (ceiling >= 1 && ceiling <= kMaxCeiling) : ceiling == 0;
}

}  // namespace

std::string MurreEncodeGroupResidencyIntent(const MurreGroupResidencyIntent& intent) {
    auto name_bytes = intent.catalog_group.size();
    if (name_bytes < 1 || name_bytes > kMaxNameBytes) {
        throw InvalidInputException("group residency catalog_group must contain 1..512 bytes");
    }
    if (!WithinBounds(name_bytes, intent.generation, intent.desired_resident, intent.ceiling)) {
        throw InvalidInputException("group residency intent is outside its encoded bounds");
    }
    std::string out = "MGR2";
    out.reserve(kFrameSize + name_bytes);
    MurreAppendLittleEndian<uint64_t>(out, intent.generation);
    out.push_back(intent.desired_resident ? 1 : 0);
    MurreAppendLittleEndian<uint64_t>(out, intent.ceiling);
    MurreAppendLittleEndian<uint32_t>(out, static_cast<uint32_t>(name_bytes));
    out += intent.catalog_group;
    return out;
}

MurreGroupResidencyIntent MurreDecodeDynamicGroupResidencyPayload(const std::string& payload) {
    if (payload.size() < kFrameSize || payload.compare(0, 4, "MGR2") != 0) {
        throw InvalidInputException("group residency payload is missing MGR2 framing");
    }
    auto flag = static_cast<uint8_t>(payload[12]);
    // Any other byte would be a second spelling of true.
    if (flag > 1) throw InvalidInputException("group residency payload has an invalid resident flag");
    MurreGroupResidencyIntent intent;
    intent.generation = MurreReadLittleEndian<uint64_t>(payload, 4);
    intent.desired_resident = flag == 1;
    intent.ceiling = MurreReadLittleEndian<uint64_t>(payload, 13);
    auto name_bytes = MurreReadLittleEndian<uint32_t>(payload, 21);
    // Equality refuses both truncated names and trailing bytes: a 5-byte name needs a payload of
    // exactly 30. The size test at the top keeps this subtraction from wrapping.
    if (payload.size() - kFrameSize != name_bytes ||
        !WithinBounds(name_bytes, intent.generation, intent.desired_resident, intent.ceiling)) {
        throw InvalidInputException("group residency payload has invalid bounded fields");
    }
    intent.catalog_group = payload.substr(kFrameSize);
    return intent;
}

}  // namespace duckdb
