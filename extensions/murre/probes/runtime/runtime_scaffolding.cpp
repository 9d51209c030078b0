/*
 * Gives probe processes their common ground: parsed peers, marker files, test proposals, group
 * names and row counts. The functions keep no state between calls; what outlives a call lies in
 * files, the markers in a shared directory and the Raft state in the log directory. A process
 * writes its markers there and looks for one per peer with a given suffix. The group names made
 * here also pair the shards with their groups, and the row-count read relies on the
 * transient-error test to tell "not yet" from a real failure.
 */
#include "extensions/murre/probes/runtime/runtime_scaffolding.hpp"

#include <cstdio>
#include <fstream>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr std::uint64_t kProbeMaxRaftId = 2147483647;

[[noreturn]] void ThrowMalformedPeer(const std::string& piece) {
    throw InvalidInputException("Multi-Raft HTTP runtime probe peer must be node_id=raft_id=uri: %s", piece);
}

// Digits only and within the Raft id range; anything else is a malformed piece.
std::uint64_t ParsePeerRaftId(const std::string& text, const std::string& piece) {
    // Ten digits give at most 9999999999, which fits 64 bits, so the loop cannot overflow before
    // the range check. Leading zeros count towards the ten. Zero itself passes here and is refused
    // by the peer parser.
    if (text.empty() || text.size() > 10) ThrowMalformedPeer(piece);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') ThrowMalformedPeer(piece);
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kProbeMaxRaftId) ThrowMalformedPeer(piece);
    return value;
}

// Pads to six digits: 42 becomes 000042, while 1234567 stays whole. The size test comes first
// because the unsigned 6 - size would wrap for longer text.
std::string ProbePaddedSequence(std::uint64_t sequence) {
    auto text = std::to_string(sequence);
    return text.size() >= 6 ? text : std::string(6 - text.size(), '0') + text;
}

}  // namespace

std::vector<MurreMultiRaftPeer> MurreProbeParsePeerList(const std::string& text) {
    std::vector<MurreMultiRaftPeer> peers;
    std::size_t start = 0;
    // With <= the loop also runs once for empty text; that piece is skipped, and the check after
    // the loop then refuses the empty list. After the last piece start is size + 1, which ends the
    // loop.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const auto first = piece.find('=');
        if (first == std::string::npos) ThrowMalformedPeer(piece);
        // Only the first two "=" split the piece, so the URI may contain more of them. For
        // "n0=12=uri" they stand at 2 and 5, and the id is the 2 characters from position 3.
        const auto second = piece.find('=', first + 1);
        if (second == std::string::npos || second + 1 >= piece.size()) ThrowMalformedPeer(piece);
        MurreMultiRaftPeer peer;
        peer.node_id = piece.substr(0, first);
        peer.raft_id = ParsePeerRaftId(piece.substr(first + 1, second - first - 1), piece);
        peer.uri = MurreUri(piece.substr(second + 1), true).CanonicalUri();
        // Catches what the split lets through: an empty node id, as in "=1=uri", and a Raft id of
        // 0.
        if (peer.node_id.empty() || peer.raft_id == 0 || peer.uri.empty()) {
            throw InvalidInputException("Multi-Raft HTTP runtime probe peer has incomplete identity: %s", piece);
        }
        peers.push_back(std::move(peer));
    }
    if (peers.empty()) throw InvalidInputException("Multi-Raft HTTP runtime probe requires at least one peer");
    return peers;
}

bool MurreProbeNodeIdIsValid(const std::string& node_id) {
    if (node_id.empty() || node_id.size() > 64 || node_id == "." || node_id == "..") return false;
    // "/" is not accepted, so a node id put into a marker path cannot add a directory level.
    for (char c : node_id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool MurreProbeRaftIdIsValid(std::uint64_t raft_id) {
    return raft_id >= 1 && raft_id <= kProbeMaxRaftId;
}

std::string MurreProbeMarkerPath(const std::string& dir, const std::string& name, const std::string& suffix) {
    return dir + "/" + name + "." + suffix;
}

bool MurreProbeAllMarkersPresent(const std::string& dir, const std::vector<MurreMultiRaftPeer>& peers,
                                 const std::string& suffix) {
    if (dir.empty()) return true;
    for (const auto& peer : peers) {
        // Only opening counts. The content is not read, so a marker whose writer has not finished
        // can already be seen as present.
        std::ifstream marker(MurreProbeMarkerPath(dir, peer.node_id, suffix));
        if (!marker.is_open()) return false;
    }
    return true;
}

void MurreProbeWriteMarker(const std::string& dir, const std::string& file_name, const std::string& content) {
    if (dir.empty()) return;
    // Truncation replaces an earlier marker of the same name instead of adding to it.
    std::ofstream out(dir + "/" + file_name, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        throw InvalidInputException("Multi-Raft HTTP runtime probe could not write marker %s", file_name);
    }
    out << content;
    if (content.empty() || content.back() != '\n') out << '\n';
    out.close();
    // Closing flushes the buffer, so a failed write may show only now; the stream is therefore
    // tested after close.
    if (!out) throw InvalidInputException("Multi-Raft HTTP runtime probe could not write marker %s", file_name);
}

void MurreProbeMakeRequestIdentity(MurreMultiRaftProposalInput& proposal, const std::string& group_id,
                                   std::uint64_t sequence) {
    // Starts from a default proposal, so a reused object keeps nothing from its previous request.
    proposal = MurreMultiRaftProposalInput{};
    const auto number = ProbePaddedSequence(sequence);
    proposal.command_version = 1;
    proposal.tenant_id = "probe-tenant";
    proposal.catalog_id = "probe-catalog";
    proposal.table_id = "probe-table";
    proposal.shard_epoch = 1;
    proposal.bucket_id = 0;
    proposal.shard_id = "probe-shard";
    proposal.raft_group_id = group_id;
    // Group and sequence alone decide the id: group "p-g0" with sequence 7 gives
    // "multi-raft-http-runtime-p-g0-000007". Repeating the pair repeats the id, which the probe
    // apply target refuses, so a new request needs a new sequence.
    proposal.request_id = "multi-raft-http-runtime-" + group_id + "-" + number;
    proposal.payload_type = "probe";
    proposal.payload = "payload-" + number;
    proposal.carries_data = true;
    proposal.auto_batchable = false;
    proposal.coalescible = false;
    proposal.prepared = false;
}

std::string MurreProbeGroupName(const std::string& prefix, std::uint64_t index) {
    return prefix + "-g" + std::to_string(index);
}

// Shard number i goes to group number i: prefix "p" and count 2 pair orders_0 with p-g0 and
// orders_1 with p-g1. A count of 0 gives an empty list.
std::vector<MurreVirtualBucketOwner> MurreProbeOrdersTableNames(const std::string& prefix, std::uint64_t count) {
    std::vector<MurreVirtualBucketOwner> owners;
    owners.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        owners.push_back({0, "orders_" + std::to_string(i), MurreProbeGroupName(prefix, i)});
    }
    return owners;
}

// Equal maps give equal text, so results can be compared as strings: a=1 and b=2 become "a:1|b:2".
// An empty map gives an empty string.
std::string MurreProbeJoinPipe(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& [key, value] : entries) {
        if (!text.empty()) text += "|";
        text += key + ":" + value;
    }
    return text;
}

std::pair<bool, std::uint64_t> MurreProbeReadOrdersRowCount(MurrePhysicalApplyTarget& target,
                                                            const std::string& shard_id) {
    try {
        const auto rows = target.QueryRows(shard_id, "SELECT COUNT(*) FROM orders");
        if (rows.size() != 1 || rows[0].empty()) {
            throw InvalidInputException("Multi-Raft SQL txn probe could not read row count for %s", shard_id);
        }
        const auto& text = rows[0][0];
        std::uint64_t count = 0;
        bool digits = !text.empty();
        for (char c : text) digits = digits && c >= '0' && c <= '9';
        // Nineteen digits stay below 2^64, so the sum below cannot overflow. Empty text leaves
        // digits false and is refused as well.
        if (!digits || text.size() > 19) {
            throw InvalidInputException("Multi-Raft SQL txn probe could not read row count for %s", shard_id);
        }
        for (char c : text) count = count * 10 + static_cast<std::uint64_t>(c - '0');
        return {true, count};
    } catch (const std::exception& error) {
        // The refusals thrown inside the try also land here; their wording matches neither
        // transient phrase, so they are rethrown and a malformed count is not taken for a store
        // still opening.
        if (MurreProbeIsTransientError(error)) return {false, 0};
        throw;
    }
}

// The test goes by message text, so a change in the wording of either error would make the
// row-count read throw where it now returns false.
bool MurreProbeIsTransientError(const std::exception& error) {
    const auto message = ErrorData(error).RawMessage();
    return message.find(" is not open") != std::string::npos ||
           message.find("Table with name orders does not exist") != std::string::npos;
}

void MurreProbeKeepRaftState(MurreMultiRaftGroupConfig& config, FileSystem& fs, const std::string& log_dir) {
    // The callbacks run after this function has returned, so they hold their own copies of the
    // directory and group name. Only the file system is held by pointer.
    auto* files = &fs;
    const auto group = config.raft_group_id;
    config.load_state = [files, log_dir, group] {
        std::string bytes;
        // When the read returns false the callback hands back an empty string instead of throwing.
        return MurreReadMultiRaftStateManagerState(*files, log_dir, group, bytes) ? bytes : std::string();
    };
    config.persist_state = [files, log_dir, group](const std::string& bytes) {
        MurrePersistMultiRaftStateManagerState(*files, log_dir, group, bytes);
    };
}

}  // namespace duckdb
