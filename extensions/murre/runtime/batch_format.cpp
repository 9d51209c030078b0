/*
 * Turns a list of proposals into the bytes of one log entry and back. Encoding makes two passes:
 * the first refuses bad proposals and sums the sizes, the second writes, so a refusal comes before
 * any output exists. Decoding walks the same fields in the same order, each read advancing a
 * shared position, and accepts an entry only if its bytes are used up exactly. Writer, reader and
 * the size arithmetic in RecordSize describe one layout and have to change together.
 */
#include "extensions/murre/runtime/batch_format.hpp"

#include <cstring>
#include <stdexcept>

namespace duckdb {
namespace {

constexpr std::string_view kBatchMagic = "MMRB1";
constexpr std::string_view kPlainMagic = "MMRP2";
constexpr std::string_view kOrderedMagic = "MMRP3";
// Smallest possible frame: a 4-byte length, then a version 1 record whose eight strings are all
// empty, which is 5 + 4 + 8 * 4 + 2 * 8 = 57 bytes.
constexpr std::uint64_t kMinFrame = 4 + 57;
constexpr const char* kStringTooLong = "multi-raft encoded string exceeds 32-bit length limit";

// Shifting the bytes out one by one gives the same result on any host byte order; 300 becomes 2C
// 01 00 00.
void PutU32(std::string& out, std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, 4);
}

void PutU64(std::string& out, std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, 8);
}

// Testing `pos > in.size()` first keeps the unsigned subtraction from wrapping. On failure neither
// `pos` nor `value` is touched.
bool ReadU32(std::string_view in, std::uint64_t& pos, std::uint32_t& value) {
    if (pos > in.size() || in.size() - pos < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
    value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    pos += 4;
    return true;
}

// Must equal what the encoder writes for the record, because the result goes out as its frame
// length. The 9 is magic plus version, 4 * 8 the string length prefixes, 2 * 8 the shard epoch and
// bucket; version 2 adds a prefixed epoch string and an 8-byte sequence.
std::uint64_t RecordSize(const MurreMultiRaftProposalInput& p) {
    std::uint64_t n = 9 + 4 * 8 + 2 * 8;
    for (const std::string* s : {&p.tenant_id, &p.catalog_id, &p.table_id, &p.shard_id, &p.raft_group_id, &p.request_id,
                                 &p.payload_type, &p.payload})
        n += s->size();
    if (p.command_version == 2) n += 4 + p.request_epoch.size() + 8;
    return n;
}

void CheckLength(std::uint64_t n) {
    if (n > 0xFFFFFFFFULL) throw std::runtime_error(kStringTooLong);
}

}  // namespace

void AppendLengthPrefixedString(std::string& out, std::string_view text) {
    CheckLength(text.size());
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text.data(), text.size());
}

// Works on a copy of the position and stores it back only on success, so a failed read leaves
// `position` at the length prefix.
bool ReadLengthPrefixedString(std::string_view in, std::uint64_t& position, std::string& text) {
    std::uint64_t pos = position;
    std::uint32_t n = 0;
    if (!ReadU32(in, pos, n)) return false;
    if (in.size() - pos < n) return false;
    text.assign(in.data() + pos, n);
    position = pos + n;
    return true;
}

bool ReadLittleEndianU64(std::string_view in, std::uint64_t& position, std::uint64_t& value) {
    if (position > in.size() || in.size() - position < 8) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + position);
    std::uint64_t v = 0;
    // Starts at the highest byte, so each shift moves the earlier ones up: 2C 01 followed by six
    // zero bytes gives 300.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    value = v;
    position += 8;
    return true;
}

std::string MurreEncodeMultiRaftProposalBatch(const std::vector<MurreMultiRaftProposalInput>& proposals) {
    if (proposals.empty()) throw std::runtime_error("multi-raft cannot encode an empty proposal batch");
    if (proposals.size() > 0xFFFFFFFFULL)
        throw std::runtime_error("multi-raft proposal batch exceeds 32-bit count limit");
    std::uint64_t total = 9;
    for (const auto& p : proposals) {
        // Any other version has no record form a reader accepts; in the log it would stop every replica.
        if (p.command_version != 1 && p.command_version != 2) throw std::runtime_error(MURRE_PROPOSAL_VERSION_REFUSAL);
        if (p.command_version == 2 && (p.request_epoch.empty() || p.request_sequence == 0))
            throw std::runtime_error("multi-raft proposal v2 requires ordered request identity");
        // The record size includes every string, so this check also covers each one, and the
        // 32-bit casts in the second pass cannot truncate.
        const std::uint64_t record = RecordSize(p);
        CheckLength(record);
        total += 4 + record;
    }
    std::string out;
    out.reserve(total);
    out.append(kBatchMagic);
    PutU32(out, static_cast<std::uint32_t>(proposals.size()));
    for (const auto& p : proposals) {
        // Records are written in place: the frame length is known before the bytes.
        PutU32(out, static_cast<std::uint32_t>(RecordSize(p)));
        out.append(p.command_version == 2 ? kOrderedMagic : kPlainMagic);
        PutU32(out, p.command_version);
        AppendLengthPrefixedString(out, p.tenant_id);
        AppendLengthPrefixedString(out, p.catalog_id);
        AppendLengthPrefixedString(out, p.table_id);
        PutU64(out, p.shard_epoch);
        PutU64(out, p.bucket_id);
        AppendLengthPrefixedString(out, p.shard_id);
        AppendLengthPrefixedString(out, p.raft_group_id);
        AppendLengthPrefixedString(out, p.request_id);
        if (p.command_version == 2) {
            AppendLengthPrefixedString(out, p.request_epoch);
            PutU64(out, p.request_sequence);
        }
        AppendLengthPrefixedString(out, p.payload_type);
        AppendLengthPrefixedString(out, p.payload);
    }
    return out;
}

// Resets `proposal` first and fills it as it reads, so after a false return it may hold some of
// the fields and must not be used.
bool MurreDecodeMultiRaftProposalRecord(std::string_view record, MurreMultiRaftProposalInput& proposal) {
    proposal = MurreMultiRaftProposalInput{};
    if (record.size() < 5) return false;
    const std::string_view magic = record.substr(0, 5);
    const bool ordered = magic == kOrderedMagic;
    if (!ordered && magic != kPlainMagic) return false;
    std::uint64_t pos = 5;
    std::uint32_t version = 0;
    if (!ReadU32(record, pos, version)) return false;
    proposal.command_version = version;
    if (!ReadLengthPrefixedString(record, pos, proposal.tenant_id) ||
        !ReadLengthPrefixedString(record, pos, proposal.catalog_id) ||
        !ReadLengthPrefixedString(record, pos, proposal.table_id) ||
        !ReadLittleEndianU64(record, pos, proposal.shard_epoch) ||
        !ReadLittleEndianU64(record, pos, proposal.bucket_id) ||
        !ReadLengthPrefixedString(record, pos, proposal.shard_id) ||
        !ReadLengthPrefixedString(record, pos, proposal.raft_group_id) ||
        !ReadLengthPrefixedString(record, pos, proposal.request_id))
        return false;
    if (ordered && (!ReadLengthPrefixedString(record, pos, proposal.request_epoch) ||
                    !ReadLittleEndianU64(record, pos, proposal.request_sequence)))
        return false;
    if (!ReadLengthPrefixedString(record, pos, proposal.payload_type) ||
        !ReadLengthPrefixedString(record, pos, proposal.payload))
        return false;
    // Leftover bytes make the record invalid, so a record cannot carry data that a reader silently
    // skips.
    if (pos != record.size()) return false;
    // The magic decided which fields were read; the version number stored beside it has to agree.
    // These are the same conditions the encoder enforces, so whatever it wrote passes here.
    if (ordered) {
        if (version != 2 || proposal.request_epoch.empty() || proposal.request_sequence == 0) return false;
    } else if (version != 1) {
        return false;
    }
    MurrePrepareProposal(proposal, false);
    return true;
}

// Accepts a batch or, without the batch magic, a single bare record. When a later record of a
// batch is bad, the earlier ones are already in `proposals`, so the return value has to be checked
// before the list is used.
bool MurreDecodeMultiRaftProposalBatch(std::string_view entry, std::vector<MurreMultiRaftProposalInput>& proposals) {
    proposals.clear();
    if (entry.size() >= 5 && entry.substr(0, 5) == kBatchMagic) {
        std::uint64_t pos = 5;
        std::uint32_t count = 0;
        // Zero is refused here just as the encoder refuses an empty list. The reservation below is
        // capped by size: 619 bytes leave 610 after the header, room for at most 10 frames of 61,
        // whatever the count says.
        if (!ReadU32(entry, pos, count) || count == 0) return false;
        // A forged count cannot reserve more than the bytes could hold.
        proposals.reserve(std::min<std::uint64_t>(count, (entry.size() - pos) / kMinFrame));
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t n = 0;
            if (!ReadU32(entry, pos, n) || entry.size() - pos < n) return false;
            MurreMultiRaftProposalInput p;
            if (!MurreDecodeMultiRaftProposalRecord(entry.substr(pos, n), p)) return false;
            pos += n;
            proposals.push_back(std::move(p));
        }
        // The count and the bytes have to end together; anything after the last frame fails the
        // whole entry.
        return pos == entry.size();
    }
    MurreMultiRaftProposalInput p;
    if (!MurreDecodeMultiRaftProposalRecord(entry, p)) return false;
    proposals.push_back(std::move(p));
    return true;
}

}  // namespace duckdb
