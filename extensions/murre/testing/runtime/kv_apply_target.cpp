/*
 * Runs text commands against a map of integer registers, with one mutex around all the plain
 * state. Apply first filters by log index and request id, then parses, and changes state last,
 * between two steps of a version counter that lock-free readers watch. Open and InstallSnapshot
 * both load through LoadLocked, while Close and ExportSnapshot both write through SnapshotLocked,
 * so the file and the exported image share one format. Apply throws until Open has succeeded.
 */
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/fnv1a.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

constexpr const char* kSnapshotMagic = "MKV1";
constexpr std::size_t kMaxSnapshotBytes = 256u << 20;

// Runs of whitespace count as one separator, so "P  k  1 " gives the three words P, k and 1.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The whole word must be a number: "12x", "+5", an empty word and a value outside 64 bits all
// fail. v may still have been written on failure, as "12x" leaves 12 in it.
bool ParseInt(const std::string& s, std::int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Unlike ParseInt this also refuses a minus sign, because from_chars accepts one for signed types
// only.
bool ParseU64(const std::string& s, std::uint64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

std::uint64_t Digest(const std::string& payload) {
    return qm::fnv1a64(payload);
}

// A replicated read barrier orders reads and changes no register; any other replicated entry is
// not a kv command.
bool IsReadBarrier(const MurreMultiRaftAppliedCommand& command) {
    if (command.payload_type != MURRE_REPLICATED_ENTRY_PAYLOAD_TYPE) return false;
    try {
        return MurreDecodeReplicatedEntry(command.payload).payload_type == MURRE_ENTRY_READ_BARRIER;
    } catch (...) {
        // A payload that cannot be decoded becomes a rejection, so the caller sees the same error
        // as for a malformed text command.
        throw MurreMultiRaftApplyRejected("kv command not understood");
    }
}

}  // namespace

void MurreKvApplyTarget::Open(const MurreMultiRaftApplyTargetRef&) {
    std::lock_guard lock(mutex_);
    if (!snapshot_path_.empty()) {
        std::ifstream in(snapshot_path_, std::ios::binary);
        // A file that cannot be opened, as on a first start, leaves the state as it is and is no
        // error.
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.size() > kMaxSnapshotBytes) throw std::runtime_error("kv snapshot file is too large");
            // This throws on a bad image before open_ is set, so a failed first Open leaves the
            // target closed.
            LoadLocked(text);
        }
    }
    open_ = true;
}

void MurreKvApplyTarget::Close() {
    std::lock_guard lock(mutex_);
    if (fail_next_close_) {
        // The injected failure fires once and comes before the write, with open_ untouched, so a
        // second Close does the real work.
        fail_next_close_ = false;
        throw std::runtime_error("kv apply target close failed");
    }
    if (open_ && !snapshot_path_.empty()) {
        auto written = qm::write_file_atomic(snapshot_path_, SnapshotLocked());
        // Throwing here keeps open_ true, so Close can be tried again and will write the state
        // again.
        if (!written) throw std::runtime_error("kv snapshot could not be written: " + written.error().message);
    }
    open_ = false;
}

void MurreKvApplyTarget::Apply(MurreMultiRaftAppliedCommand& command) {
    std::lock_guard lock(mutex_);
    if (!open_) throw std::runtime_error("kv apply target is closed");
    // An index the state already holds (replayed after a snapshot) changes nothing.
    if (command.log_index != 0 && command.log_index < applied_index_) return;
    const std::uint64_t digest = Digest(command.payload);
    if (!command.request_id.empty()) {
        auto it = request_digests_.find(command.request_id);
        if (it != request_digests_.end()) {
            // Comparing digests tells a retry from a reused id. A retry with the same bytes is
            // counted and returns without touching the registers, the checksum or outcome_message.
            if (it->second != digest)
                throw MurreMultiRaftApplyRejected(MurreMultiRaftApplyOutcome::request_identity_conflict,
                                                  "request id was used with another payload");
            ++duplicate_count_;
            return;
        }
    }
    const bool barrier = IsReadBarrier(command);
    const auto words = barrier ? std::vector<std::string>{} : Words(command.payload);
    std::int64_t value = 0, expected = 0;
    const bool cas = words.size() == 4 && words[0] == "C" && ParseInt(words[2], expected) && ParseInt(words[3], value);
    // Each rejection is thrown before the version moves, so a refused command cannot leave the
    // version odd.
    if (!barrier && !cas && (words.size() != 3 || (words[0] != "P" && words[0] != "A") || !ParseInt(words[2], value)))
        throw MurreMultiRaftApplyRejected("kv command not understood");
    // The version goes odd here and even again at the end. It starts at 2, so the first command
    // takes it to 3 and then 4.
    visibility_version_.fetch_add(1, std::memory_order_acq_rel);
    if (barrier) {
    } else if (cas) {
        auto it = registers_.find(words[1]);
        // A missing register fails the swap and is not created. A failed swap still counts as
        // applied: its request id, index and checksum are recorded below like those of any other
        // command.
        const bool swap = it != registers_.end() && it->second == expected;
        if (swap) it->second = value;
        command.outcome_message = swap ? "cas_swapped" : "cas_failed";
    } else if (words[0] == "P") {
        registers_[words[1]] = value;
    } else {
        // operator[] creates a missing register at 0, so "A k 5" on a new key leaves 5.
        registers_[words[1]] += value;
    }
    if (!command.request_id.empty()) request_digests_[command.request_id] = digest;
    // The maximum is needed because a command with index 0 gets this far and must not pull the
    // index back.
    applied_index_ = std::max(applied_index_, command.log_index);
    ++applied_count_;
    std::uint64_t c = checksum_;
    const std::uint64_t len = command.payload.size();
    // Starting from the previous checksum makes the order of commands count. Mixing in the length
    // keeps boundaries apart, so "ab" then "c" does not feed the same bytes as "a" then "bc".
    for (int b = 0; b < 8; ++b) c = (c ^ ((len >> (8 * b)) & 0xff)) * 0x100000001b3ULL;
    checksum_ = qm::fnv1a64(command.payload, c);
    // The index is stored before the version turns even, so a reader that sees the new even
    // version also sees this index or a later one.
    visible_index_.store(applied_index_, std::memory_order_release);
    visibility_version_.fetch_add(1, std::memory_order_acq_rel);
}

// Loads the version first and does not retry. An odd version means an apply was under way, so a
// caller that needs a stable view has to check the version itself.
std::pair<std::uint64_t, std::uint64_t> MurreKvApplyTarget::ReadVisibilitySnapshotLockFree() {
    const std::uint64_t v = visibility_version_.load(std::memory_order_acquire);
    return {v, visible_index_.load(std::memory_order_acquire)};
}

std::uint64_t MurreKvApplyTarget::AppliedIndex() {
    std::lock_guard lock(mutex_);
    return applied_index_;
}

// The caller holds mutex_. After "P seed 1" at index 10 with request id "seed", the lines are the
// magic, "10 1 <checksum>", "r seed 1" and "q seed <digest>". The maps are sorted, so equal state
// gives equal text. duplicate_count_ is left out.
std::string MurreKvApplyTarget::SnapshotLocked() const {
    std::string out = std::string(kSnapshotMagic) + "\n" + std::to_string(applied_index_) + " " +
                      std::to_string(applied_count_) + " " + std::to_string(checksum_) + "\n";
    for (const auto& [k, v] : registers_) out += "r " + k + " " + std::to_string(v) + "\n";
    for (const auto& [id, d] : request_digests_) out += "q " + id + " " + std::to_string(d) + "\n";
    return out;
}

void MurreKvApplyTarget::LoadLocked(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kSnapshotMagic) throw std::runtime_error("kv snapshot is not readable");
    if (!std::getline(in, line)) throw std::runtime_error("kv snapshot is not readable");
    auto head = Words(line);
    std::uint64_t index = 0, count = 0, checksum = 0;
    if (head.size() != 3 || !ParseU64(head[0], index) || !ParseU64(head[1], count) || !ParseU64(head[2], checksum))
        throw std::runtime_error("kv snapshot is not readable");
    // Lines are collected in local maps first, so a bad line further down throws with the current
    // registers untouched.
    std::map<std::string, std::int64_t> registers;
    std::map<std::string, std::uint64_t> digests;
    while (std::getline(in, line)) {
        auto w = Words(line);
        std::int64_t v = 0;
        std::uint64_t d = 0;
        if (w.size() == 3 && w[0] == "r" && ParseInt(w[2], v))
            registers[w[1]] = v;
        else if (w.size() == 3 && w[0] == "q" && ParseU64(w[2], d))
            digests[w[1]] = d;
        else
            throw std::runtime_error("kv snapshot is not readable");
    }
    // Only a whole, readable image replaces the state.
    applied_index_ = index;
    applied_count_ = count;
    checksum_ = checksum;
    registers_ = std::move(registers);
    request_digests_ = std::move(digests);
}

// The requested index is ignored; the image holds whatever is applied at the time of the call.
std::string MurreKvApplyTarget::ExportSnapshot(std::uint64_t) {
    std::lock_guard lock(mutex_);
    return SnapshotLocked();
}

// An unreadable payload throws and keeps the earlier state. A good one replaces registers and
// request digests together, so retries are still recognised after the install.
void MurreKvApplyTarget::InstallSnapshot(std::uint64_t, const std::string& payload) {
    std::lock_guard lock(mutex_);
    LoadLocked(payload);
}

std::optional<std::int64_t> MurreKvApplyTarget::Register(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = registers_.find(key);
    // nullopt sets a key that was not written apart from a register holding 0.
    if (it == registers_.end()) return std::nullopt;
    return it->second;
}
std::uint64_t MurreKvApplyTarget::AppliedCount() {
    std::lock_guard lock(mutex_);
    return applied_count_;
}
std::uint64_t MurreKvApplyTarget::DuplicateCount() {
    std::lock_guard lock(mutex_);
    return duplicate_count_;
}
std::uint64_t MurreKvApplyTarget::Checksum() {
    std::lock_guard lock(mutex_);
    return checksum_;
}
bool MurreKvApplyTarget::IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
}
void MurreKvApplyTarget::FailNextClose() {
    std::lock_guard lock(mutex_);
    fail_next_close_ = true;
}

}  // namespace duckdb
