#pragma once
// What the multi-process runtime probes share: the peer-list grammar, the marker files through
// which the processes meet, the identity of a test proposal, group and shard names, the text form
// of a map, and the row-count read with its test for errors of a store still opening.
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/apply/dml/physical_apply_target.hpp"
#include "extensions/murre/apply/dml/shard_map.hpp"
#include "extensions/murre/runtime/group_config.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_multi_raft_peer.hpp"

namespace duckdb {

class FileSystem;

// node_id=raft_id=uri entries joined by ","; empty pieces are skipped, duplicates kept. The Raft
// id is digits only, 1 to 2147483647. Refusals are InvalidInputExceptions naming the piece.
std::vector<MurreMultiRaftPeer> MurreProbeParsePeerList(const std::string& text);

// A node id names marker files: 1 to 64 of [A-Za-z0-9._-], neither "." nor "..".
bool MurreProbeNodeIdIsValid(const std::string& node_id);
// A Raft server id as a probe takes it: 1 to 2147483647.
bool MurreProbeRaftIdIsValid(std::uint64_t raft_id);

std::string MurreProbeMarkerPath(const std::string& dir, const std::string& name, const std::string& suffix);
// True for an empty directory or peer list, or when every peer's marker can be opened.
bool MurreProbeAllMarkersPresent(const std::string& dir, const std::vector<MurreMultiRaftPeer>& peers,
                                 const std::string& suffix);
// Nothing with an empty directory; otherwise writes the content and a closing newline.
// Throws "Multi-Raft HTTP runtime probe could not write marker %s".
void MurreProbeWriteMarker(const std::string& dir, const std::string& file_name, const std::string& content);

void MurreProbeMakeRequestIdentity(MurreMultiRaftProposalInput& proposal, const std::string& group_id,
                                   std::uint64_t sequence);
std::string MurreProbeGroupName(const std::string& prefix, std::uint64_t index);
std::vector<MurreVirtualBucketOwner> MurreProbeOrdersTableNames(const std::string& prefix, std::uint64_t count);
// key:value entries in key byte order joined by "|".
std::string MurreProbeJoinPipe(const std::map<std::string, std::string>& entries);

// (read, count); a store or table that is still opening gives (false, 0).
std::pair<bool, std::uint64_t> MurreProbeReadOrdersRowCount(MurrePhysicalApplyTarget& target,
                                                            const std::string& shard_id);
bool MurreProbeIsTransientError(const std::exception& error);

// A probe member keeps its Raft term and vote in its log directory, so that after a restart it
// neither votes twice in a term nor appends under a term it has forgotten. `fs` must outlive the
// group.
void MurreProbeKeepRaftState(MurreMultiRaftGroupConfig& config, FileSystem& fs, const std::string& log_dir);

}  // namespace duckdb
