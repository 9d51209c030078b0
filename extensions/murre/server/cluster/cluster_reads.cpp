/*
 * Decides whether a SQL text may run as a read on a cluster node and whether the node's local data
 * is fresh enough to answer it. The parse check is cached by text. The barrier then takes a
 * follower lease, confirms its own leadership, or asks the leader for a read index and waits until
 * the local state has applied it. Answers travel as strings in which empty means the read may go
 * on. The token the barrier fills tells later steps of the read whether a lease must be
 * revalidated or the response fenced.
 */
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/explain_statement.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

// Checked before and after each pause, so no new request to the leader starts once it has passed.
// The apply wait below comes on top of it.
constexpr auto kLeaderReadIndexWindow = std::chrono::seconds(4);
// Several election time-outs of the Raft core.
constexpr auto kLeaderlessReadWindow = std::chrono::milliseconds(1000);
constexpr auto kLeaderReadIndexPause = std::chrono::milliseconds(50);
constexpr uint64_t kApplyWaitMs = 4000;
constexpr auto kReadSafePause = std::chrono::milliseconds(25);
constexpr const char* kRefusedPrefix = "Murre cluster replicated read refused: ";

// Compared with lower-cased text whose inner spacing is kept, so entries must be lower case with
// single spaces.
const char* const kExemptPrefixes[] = {
    "select murre_raft_",
    "select murre_duckdb_snapshot_",
    "select murre_enter_catalog_group_metadata_lease",
    "select murre_finish_catalog_group_metadata_lease",
    "select murre_register_catalog_group",
};

// The parse's answers by statement text: the parser runs with fixed settings and no extensions,
// so a text always gets the same answer. Bounded by the bytes of text kept; full, it starts over.
class ReadQueryAnswers {
   public:
    static constexpr size_t kMaxTextBytes = 1 << 20;
    static constexpr size_t kMaxKeptBytes = 8 << 20;

    // The hash only picks candidates; the full text is compared, so two texts with one hash cannot
    // get each other's answer. On a miss `read` is left alone.
    bool Find(size_t hash, const std::string& sql, bool& read) {
        std::lock_guard guard(lock);
        auto range = answers.equal_range(hash);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == sql) {
                read = it->second.second;
                return true;
            }
        }
        return false;
    }
    void Keep(size_t hash, const std::string& sql, bool read) {
        if (sql.size() > kMaxTextBytes) return;
        std::lock_guard guard(lock);
        // Counts text bytes only. With 8,388,000 bytes kept, a text of 1,000 would pass the limit
        // of 8,388,608, so the map is emptied first and then holds just the new text.
        if (kept + sql.size() > kMaxKeptBytes) {
            answers.clear();
            kept = 0;
        }
        // Two threads that missed the same text may both add it; the entries agree, and both are
        // counted in `kept`.
        answers.emplace(hash, std::make_pair(sql, read));
        kept += sql.size();
    }

   private:
    std::mutex lock;
    std::unordered_multimap<size_t, std::pair<std::string, bool>> answers;
    size_t kept = 0;
};

ReadQueryAnswers& KnownReadQueries() {
    static ReadQueryAnswers answers;
    return answers;
}

// Whether the text is one SELECT (or an EXPLAIN of one); a text the parser refuses is none, and
// `parse_error` gets the parser's own message.
bool ParseClusterReadQuery(const std::string& sql, std::string& parse_error) {
    try {
        ParserOptions options;
        options.preserve_identifier_case = true;
        options.max_expression_depth = 1000;
        options.extensions = nullptr;
        Parser parser(options);
        parser.ParseQuery(sql);
        // Empty text and "select 1; select 2" end here with no parse error, so the caller treats
        // them as a non-read rather than as a syntax error.
        if (parser.statements.size() != 1) return false;
        SQLStatement* statement = parser.statements[0].get();
        // An EXPLAIN is judged by the statement inside it, so EXPLAIN of an INSERT is not a read.
        while (statement && statement->type == StatementType::EXPLAIN_STATEMENT) {
            statement = statement->Cast<ExplainStatement>().stmt.get();
        }
        return statement && statement->type == StatementType::SELECT_STATEMENT;
    } catch (const std::exception& e) {
        parse_error = ErrorData(e).Message();
        return false;
    } catch (...) {
        // Must not be empty: IsClusterReadQuery takes an empty message to mean that the text
        // parsed, and would cache the answer.
        parse_error = "the statement could not be parsed";
        return false;
    }
}

}  // namespace

// Accepts leading white space and then digits to the end of the text. `index` is written only on
// success.
bool MurreParseReadIndex(const std::string& text, uint64_t& index) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) return false;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a final 5
        // gives exactly UINT64_MAX and passes; for a final 6 the limit is 1844674407370955160, so
        // it is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

bool MurreClusterNode::IsClusterReadQuery(const std::string& sql, std::string* parse_error) {
    const auto hash = std::hash<std::string>()(sql);
    bool read = false;
    // A hit leaves `parse_error` untouched; kept texts are ones that parsed, so there is no
    // message to give.
    if (KnownReadQueries().Find(hash, sql, read)) return read;
    std::string error;
    read = ParseClusterReadQuery(sql, error);
    // A text the parser refused is not kept, so that each asking gets the parser's message.
    if (error.empty()) KnownReadQueries().Keep(hash, sql, read);
    if (parse_error) *parse_error = std::move(error);
    return read;
}

std::string MurreClusterNode::StripLeadingBlockComments(const std::string& sql) {
    std::string text = sql;
    while (true) {
        StringUtil::Trim(text);
        if (!StringUtil::StartsWith(text, "/*")) return text;
        // Searching from the first character lets "/*/" close itself.
        auto end = text.find("*/");
        // An unclosed comment is handed back as it stands, so it matches no exempt query.
        if (end == std::string::npos) return text;
        text = text.substr(end + 2);
    }
}

bool MurreClusterNode::IsClusterReadBarrierExemptQuery(const std::string& sql) {
    auto text = StripLeadingBlockComments(sql);
    StringUtil::Trim(text);
    text = StringUtil::Lower(text);
    if (!text.empty() && text.back() == ';') {
        text.pop_back();
        StringUtil::Trim(text);
    }
    if (text == "select 1" || text == "select 1 as one") return true;
    for (auto* prefix : kExemptPrefixes) {
        if (StringUtil::StartsWith(text, prefix)) return true;
    }
    return text.find("murre_raft_status") != std::string::npos ||
           text.find("from murre_server_list()") != std::string::npos;
}

std::string MurreClusterNode::FormatClusterReadRefusal(const std::string& reason) {
    if (reason.empty()) return {};
    // A reason that already carries a structured rejection keeps that form; only plain text gets
    // the prefix.
    auto rejection = MurreExtractRejection(reason);
    if (rejection.present) return MurreFormatRejectionMessage(rejection);
    return kRefusedPrefix + reason;
}

// Shares the barrier's first checks but then asks only for the service's own refusal reason. It
// requests no read index and waits for no apply, which is why stale reads use it.
std::string MurreClusterNode::ClusterReadRefusalReason(const std::string& group) const {
    if (!cluster_options.enabled) return {};
    auto fence = MurreMultiRaftDmlReadFenceReason();
    if (!fence.empty()) return FormatClusterReadRefusal(fence);
    if (!raft_service) return FormatClusterReadRefusal("Raft node is not configured");
    if (group.empty()) return FormatClusterReadRefusal("target_group_required");
    auto quarantine = raft_service->ApplyQuarantineRefusal(group);
    if (!quarantine.empty()) return FormatClusterReadRefusal(quarantine);
    return FormatClusterReadRefusal(raft_service->ReadRefusalReason(true, group));
}

// Tries the cheapest proof of freshness first: a lease when allowed, then the leader's barrier,
// then a read index from the leader. The checks on the service and the group must come before
// these, which use both.
std::string MurreClusterNode::ClusterReadBarrierRefusalReason(const std::string& group, bool lease_allowed,
                                                              MurreClusterReadLeaseToken* token_p,
                                                              MurreClusterReadHandle* handle) const {
    MurreClusterReadLeaseToken local;
    auto& token = token_p ? *token_p : local;
    // Cleared before anything can return, because RevalidateClusterRead passes in a used token and
    // a refusal must not leave the old lease's marks in it.
    token = MurreClusterReadLeaseToken();
    if (!cluster_options.enabled) return {};
    auto fence = MurreMultiRaftDmlReadFenceReason();
    if (!fence.empty()) return FormatClusterReadRefusal(fence);
    if (!raft_service) return FormatClusterReadRefusal("Raft node is not configured");
    if (group.empty()) return FormatClusterReadRefusal("target_group_required");
    auto quarantine = raft_service->ApplyQuarantineRefusal(group);
    if (!quarantine.empty()) return FormatClusterReadRefusal(quarantine);
    auto& service = *raft_service;
    if (lease_allowed) {
        if (handle) {
            auto r = handle->FollowerReadLeaseRefusal(token);
            if (r.empty()) return {};
            // "readindex_fallback" is no refusal: the lease cannot serve this read, so the next
            // way is tried. Any other text ends the read.
            if (r != "readindex_fallback") return FormatClusterReadRefusal(r);
        }
        auto r = service.TryServeFollowerRead(group, token);
        if (r.empty()) return {};
        if (r != "readindex_fallback") return FormatClusterReadRefusal(r);
    }
    if (service.IsLeader(group)) {
        auto r = service.LinearizableReadBarrier(group);
        if (!r.empty()) return FormatClusterReadRefusal(r);
        // Makes FenceClusterReadResponse check with the service again before the answer is
        // acknowledged.
        token.response_fence = true;
        return {};
    }
    if (service.IsStarted() && service.LeaderId(group) >= 0) {
        const auto start = std::chrono::steady_clock::now();
        // The last time the group knew a leader: one that stays unknown past an election has
        // lost its quorum, which is said at once rather than after the whole window.
        auto led = start;
        std::string r;
        while (true) {
            r = service.ForwardReadIndex(group);
            if (StringUtil::StartsWith(r, "ok,")) break;
            if (!MurreClusterNode::IsRetryableProposalRefusal(r)) break;
            const auto now = std::chrono::steady_clock::now();
            if (service.LeaderId(group) >= 0) {
                led = now;
            } else if (now - led >= kLeaderlessReadWindow) {
                // If a leader was last known at 300 ms, this gives up at the first check from
                // 1,300 ms on instead of at 4,000 ms. A leader seen in between restarts the count.
                return FormatClusterReadRefusal(service.LinearizableReadBarrier(group));
            }
            if (now - start >= kLeaderReadIndexWindow) break;
            std::this_thread::sleep_for(kLeaderReadIndexPause);
            // At 3,970 ms the check above still passes, the pause ends near 4,020 ms, and this one
            // stops with the last refusal in `r`.
            if (std::chrono::steady_clock::now() - start >= kLeaderReadIndexWindow) break;
        }
        if (StringUtil::StartsWith(r, "ok,")) {
            uint64_t index = 0;
            // For "ok,42" the parser gets "42"; anything after the digits makes the answer
            // malformed.
            if (!MurreParseReadIndex(r.substr(3), index)) {
                return std::string(kRefusedPrefix) + "malformed leader read-index";
            }
            auto c = service.ReadRefusalReason(false, group);
            if (!c.empty()) return FormatClusterReadRefusal(c);
            // With leader index 42 and local index 40 the read waits for 42, so it sees what the
            // leader had committed when asked.
            if (service.WaitForAppliedIndex(index, kApplyWaitMs, group)) return {};
            return std::string(kRefusedPrefix) + "local apply did not reach leader read-index";
        }
        auto rejection = MurreExtractRejection(r);
        if (rejection.present) return MurreFormatRejectionMessage(rejection);
        return FormatClusterReadRefusal("read-index via leader failed: " + r);
    }
    return FormatClusterReadRefusal(service.LinearizableReadBarrier(group));
}

// Checks at least once, even with a timeout of 0. The deadline is tested between barrier calls, so
// a long call can overrun it; the last refusal is returned.
std::string MurreClusterNode::WaitForClusterReadSafe(uint64_t timeout_ms) const {
    if (!cluster_options.enabled) return {};
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        auto group = raft_service ? raft_service->ClusterGroupId() : std::string();
        auto r = ClusterReadBarrierRefusalReason(group, true, nullptr, nullptr);
        if (r.empty()) return r;
        std::this_thread::sleep_for(kReadSafePause);
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) return r;
    }
}

MurreClusterCatalogLease MurreClusterNode::AcquirePhysicalCatalogReadLease(const std::string& group) const {
    if (!raft_service) return nullptr;
    // "__base__" stands for the cluster's own group and is translated before the lookup.
    return raft_service->AcquirePhysicalCatalogReadLease(group == "__base__" ? raft_service->ClusterGroupId() : group);
}

std::shared_ptr<MurrePhysicalCatalogReadLease> MurreClusterNode::AcquireProductCatalogReadLease(
    const MurreClusterNode* node, const std::string& group) {
    if (node && node->raft_service) {
        auto lease = node->AcquirePhysicalCatalogReadLease(group);
        // A null lease from a running service is returned as null; the activation lease is used
        // only when there is no node or no service.
        return lease ? lease->PhysicalLease() : nullptr;
    }
    return MurreAcquireActivationCatalogReadLease(group);
}

}  // namespace duckdb
