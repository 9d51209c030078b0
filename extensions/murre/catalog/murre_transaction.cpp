/*
 * Carries the writes of one local transaction to a Murre server. A typed mutation or an append
 * first takes the metadata lease if the catalog has a group for it, then gets a request id, and is
 * either sent at once through a shared retry loop or encoded into a buffer. The buffer leaves as
 * one batch at the end of the statement or at commit; rollback drops it, together with the local
 * entries of tables created meanwhile. The manager at the end owns the transactions and turns
 * DuckDB's start, commit and rollback into calls on them.
 */
#include "extensions/murre/catalog/murre_transaction.hpp"

#include <algorithm>
#include <chrono>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_insert.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

MurreTransaction::MurreTransaction(TransactionManager& manager, ClientContext& context, MurreCatalog& catalog,
                                   bool explicit_batch)
    : Transaction(manager, context), catalog(catalog), explicit_batch(explicit_batch) {}

MurreTransaction& MurreTransaction::Get(ClientContext& context, Catalog& catalog) {
    return Transaction::Get(context, catalog).Cast<MurreTransaction>();
}

MurreTransaction& MurreTransaction::Get(CatalogTransaction transaction) {
    if (!transaction.transaction) throw InvalidInputException("No transaction!?");
    return transaction.transaction->Cast<MurreTransaction>();
}

// Sent once, without the retry loop: no request id goes with the SQL here, so nothing would mark a
// second run as a repeat. A lost answer becomes an error that says whether the statement may have
// run; other errors pass through unchanged.
void MurreTransaction::Query(const std::string& sql) {
    auto owner = context.lock();
    if (!owner) throw InvalidInputException("No transaction!?");
    try {
        catalog.ExecuteCommandInternal(*owner, sql);
    } catch (std::exception& e) {
        ErrorData error(e);
        if (!MurreRequestGotNoAnswer(error.RawMessage())) throw;
        throw IOException(MurreWriteOutcomeText(error.RawMessage(), MurreRequestMayHaveRun(error.RawMessage())));
    }
}

// Does not look at the kind of server itself, so the caller has to know that it runs without Raft.
// An expired client context passes the check.
void MurreTransaction::RequireDdlAllowed() {
    auto owner = context.lock();
    if (!owner || owner->transaction.IsAutoCommit()) return;
    throw InvalidInputException("Murre DDL on a server without Raft cannot be part of an explicit transaction");
}

// An error with no rejection in it is worth a retry only if no answer came; with a rejection, its
// retry_later flag alone decides.
bool MurreIsRetryableTypedMutationError(const std::exception& error) {
    auto rejection = MurreRejectionFromException(error);
    if (!rejection.present) return MurreRequestGotNoAnswer(ErrorData(error).RawMessage());
    return rejection.retry_later;
}

namespace {

// The pause before the next attempt: a full lane frees within one write, so its waits stay short;
// other refusals back off towards a second.
int64_t MurreRetryPauseMs(int attempt, bool lane_wait) {
    // Attempts count from 1. The wait grows by 15 ms each time: 25, 40, 55 and so on, up to 190 at
    // attempt 12 and the cap of 200 from attempt 13.
    if (lane_wait) return std::min<int64_t>(10 + 15 * int64_t(attempt), 200);
    // Grows with the square of the attempt: 25, 100, 225, 400, 625, 900 ms, then 1000 from attempt
    // 7, where the product would be 1225.
    return std::min<int64_t>(25 * int64_t(attempt) * attempt, 1000);
}

bool MurreIsLaneWait(const MurreRejection& rejection) {
    return rejection.present && rejection.retry_later && MurreIsLaneAdmissionRejection(rejection);
}

}  // namespace

// Without an answer the error text has to tell whether the request may have run; with one, the
// kind of rejection tells it.
bool MurreWriteRefusalMayHaveApplied(const std::exception& error) {
    auto message = ErrorData(error).RawMessage();
    if (MurreRequestGotNoAnswer(message)) return MurreRequestMayHaveRun(message);
    return MurreRejectionMayFollowAppliedWrite(MurreRejectionFromException(error));
}

// Once filled, the cached id is kept for the life of the transaction. If the catalog has no group
// id, RemoteRaftStarted must have learned one from the server before this call, or it throws.
const std::string& MurreTransaction::RemoteRaftGroupId() {
    if (raft_group_id.empty()) raft_group_id = catalog.ReplicatedGroupId();
    if (raft_group_id.empty())
        throw InvalidInputException("Murre transaction batch requires a non-empty Raft group id");
    return raft_group_id;
}

// More than a query: when the catalog has no group id, a positive answer also stores the server's
// id in raft_group_id, on which RemoteRaftGroupId and LeaseCall then rely. An expired context or a
// missing status counts as "not started".
bool MurreTransaction::RemoteRaftStarted() {
    if (!catalog.ReplicatedGroupId().empty()) return true;
    auto owner = context.lock();
    if (!owner) return false;
    auto status = catalog.ReadRaftStatus(*owner);
    if (!status) return false;
    if (!status->group_id.empty()) {
        raft_group_id = status->group_id;
        return true;
    }
    // Returning false here would make a Raft server look like a plain one, so a status that
    // reports Raft but gives no group id is an error.
    if (status->reports_raft) {
        throw InvalidInputException(
            "Murre typed mutation requires a non-empty remote Raft group id; the remote reports Raft status but "
            "did not expose raft_group_id");
    }
    return false;
}

bool MurreTransaction::Buffering(uint32_t payload_type) const {
    using T = MurreReplicatedPayloadType;
    // StartTransaction already folds the batch mode it saw into explicit_batch. For its
    // transactions the test below therefore decides only when the mode was off then and reads on
    // now; row deletes and replacements are still sent at once in that case.
    if (explicit_batch || statement_batch) return true;
    return catalog.TransactionBatchModeEnabled() && payload_type != uint32_t(T::DELETE_ROWS) &&
           payload_type != uint32_t(T::REPLACE_ROWS);
}

std::string MurreTransaction::ProposeTypedMutation(uint32_t payload_type, const std::string& label,
                                                   const std::string& payload) {
    // The lease comes before buffering too, so a transaction that cannot get it fails at its first
    // write and not at COMMIT.
    EnsureCatalogGroupMetadataWriteLease();
    auto request_id = catalog.NextTypedMutationRequestId(MurreHashedMutationLabel(label, payload));
    if (!Buffering(payload_type)) {
        try {
            return SendTypedMutation(payload_type, request_id, payload);
        } catch (...) {
            // After a successful send the lease stays held for later writes, until Commit or
            // Rollback; a failed direct send gives it back here.
            FinishCatalogGroupMetadataWriteLeaseNoThrow();
            throw;
        }
    }
    Buffer(payload_type, request_id, payload);
    // Starts with "ok" like a success from the server, but has no applied index: the server has
    // not seen the write, and a refusal shows up only when the buffer is flushed.
    return "ok,buffered";
}

// Entering and finishing both build their call here, so they name the same group, tenant and
// catalog. The catalog's own group id goes before one learned from the server.
std::string MurreTransaction::LeaseCall(const char* function) {
    auto group = catalog.ReplicatedGroupId().empty() ? raft_group_id : catalog.ReplicatedGroupId();
    return StringUtil::Format("SELECT %s(%s, %s, %s)", function, MurreLiteral(group),
                              MurreLiteral(catalog.ReplicatedTenantId()), MurreLiteral(catalog.ReplicatedCatalogId()));
}

void MurreTransaction::EnsureCatalogGroupMetadataWriteLease() {
    // Makes repeated calls cheap: each write calls this, and only the first one that succeeds
    // reaches the server.
    if (lease_held || catalog.CatalogDefaultGroup().empty()) return;
    // Called for its check: it throws if no group id is known, so the lease call is not sent with
    // an empty one.
    if (catalog.ReplicatedGroupId().empty()) RemoteRaftGroupId();
    auto owner = context.lock();
    std::string answer;
    // Another session's lease, or a lane full of writes, is a turn to wait for within the
    // statement's time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MurreClientRequestTimeoutMs());
    // With an expired context the loop body does not run, and the empty answer fails the check
    // after the loop.
    for (int wait = 1; owner; ++wait) {
        try {
            answer = MurreFirstText(
                catalog.ExecuteCommandInternal(*owner, LeaseCall("murre_enter_catalog_group_metadata_lease")).get());
        } catch (std::exception& e) {
            // The lease comes before any write of the transaction is sent: none of them applied.
            ErrorData error(e);
            if (!MurreRequestGotNoAnswer(error.RawMessage())) throw;
            throw IOException(MurreWriteOutcomeText(error.RawMessage(), false));
        }
        // Both a grant and a refusal of another kind leave the loop here, and the "ok" check below
        // tells them apart. Running out of time leaves it too, with the last refusal still in
        // `answer` for the error text.
        if (!MurreIsLaneWait(MurreExtractRejection(answer))) break;
        const auto pause = MurreRetryPauseMs(wait, true);
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pause) >= deadline) break;
        MurreSleepInterruptibly(owner.get(), pause);
    }
    if (!StringUtil::StartsWith(answer, "ok")) {
        throw InvalidInputException("Murre catalog_group metadata commit admission failed: %s",
                                    answer.empty() ? std::string("empty response") : answer);
    }
    // Set only after the grant, so a failed attempt leaves nothing to release.
    lease_held = true;
}

void MurreTransaction::FinishCatalogGroupMetadataWriteLeaseNoThrow() noexcept {
    if (!lease_held) return;
    // Cleared before the request, so that a later call, such as the destructor's after Commit,
    // finds nothing to do even if the release failed.
    lease_held = false;
    try {
        if (catalog.ReplicatedGroupId().empty() && raft_group_id.empty()) return;
        if (auto owner = context.lock()) {
            catalog.ExecuteCommandInternal(*owner, LeaseCall("murre_finish_catalog_group_metadata_lease"));
        }
    } catch (...) {
        // The release is attempted once; the server also ends the lease with the session.
    }
}

// Encodes the entry at once, with the group and session ids of this moment, and keeps entries in
// the order of the calls. It throws if no Raft group id is known.
void MurreTransaction::Buffer(uint32_t payload_type, const std::string& request_id, std::string payload) {
    MurreReplicatedEntry entry;
    entry.group_id = RemoteRaftGroupId();
    entry.catalog_group = catalog.CatalogDefaultGroup();
    entry.catalog_id = catalog.ReplicatedCatalogId();
    entry.tenant_id = catalog.ReplicatedTenantId();
    entry.session_id = catalog.GetConnectionId();
    entry.payload_type = payload_type;
    entry.request_id = request_id;
    entry.payload = std::move(payload);
    buffered_entries.push_back(MurreEncodeReplicatedEntry(entry));
}

uint64_t MurreTransaction::FlushBufferedMutations() {
    if (buffered_entries.empty()) return 0;
    auto payload = MurreEncodeTransactionBatchPayload(buffered_entries);
    auto label = "txn:batch:" + std::to_string(buffered_entries.size());
    // Made once per batch, outside the retry loop, so that a resend carries the same id. Three
    // entries give the label "txn:batch:3".
    auto request_id = catalog.NextTypedMutationRequestId(MurreHashedMutationLabel(label, payload));
    auto answer = SendTypedMutation(uint32_t(MurreReplicatedPayloadType::TRANSACTION_BATCH), request_id, payload);
    // Reached only if the send returned. If it threw, the entries are still there, and Rollback
    // sees by them that the catalog needs a refresh.
    buffered_entries.clear();
    if (!StringUtil::StartsWith(answer, "ok"))
        throw InvalidInputException("Murre transaction batch failed: %s", answer);
    uint64_t applied_index = 0;
    // An "ok" without an index does not do: Commit publishes groupings under this number.
    if (!MurreTryParseSqlGroupCommitResult(answer, applied_index)) {
        throw InvalidInputException("Murre transaction batch committed without an applied index: %s", answer);
    }
    return applied_index;
}

bool MurreStatementNeedsBatch(idx_t chunk_count) {
    // 0 and 1 give false, 2 to 1024 give true, and 1025 gives false again.
    return chunk_count > 1 && chunk_count <= 1024;
}

void MurreTransaction::BeginStatementBatch() {
    statement_batch = !explicit_batch;
}

void MurreTransaction::FlushStatementBatch() {
    if (!statement_batch) return;
    // Cleared before the flush: if that throws, the flag must not keep later writes waiting in the
    // buffer. The returned index can be ignored because a refused batch throws.
    statement_batch = false;
    FlushBufferedMutations();
}

bool MurreTransaction::BuffersWrites() const {
    // Leaves statement_batch out on purpose of meaning: those writes wait for the end of the
    // statement, not for COMMIT, so TrackBufferedCreateTable does not list their tables.
    return explicit_batch || catalog.TransactionBatchModeEnabled();
}

void MurreTransaction::TrackBufferedCreateTable(MurreSchemaCatalogEntry& schema, const std::string& table) {
    if (BuffersWrites()) created_tables.emplace_back(&schema, table);
}

void MurreTransaction::TrackCreatedTable(MurreSchemaCatalogEntry& schema, const std::string& table) {
    created_tables.emplace_back(&schema, table);
}

void MurreTransaction::TrackBufferedGroupingPublication(const MurreSqlTableGrouping& grouping) {
    grouping_publications.push_back(grouping);
}

void MurreTransaction::Commit() {
    try {
        // The flush has to come first: groupings become visible locally only once the server has
        // applied the batch, and they share its one applied index.
        auto applied_index = FlushBufferedMutations();
        for (auto& grouping : grouping_publications) {
            MurreMultiRaftSqlGroupRegistry::Instance().PublishCommittedRecord(grouping, applied_index);
        }
    } catch (...) {
        // The created tables stay listed: the failed commit is rolled back next.
        grouping_publications.clear();
        FinishCatalogGroupMetadataWriteLeaseNoThrow();
        throw;
    }
    grouping_publications.clear();
    // The tables now exist on the server, so their local entries stay and only the list for
    // undoing them goes.
    created_tables.clear();
    FinishCatalogGroupMetadataWriteLeaseNoThrow();
}

void MurreTransaction::Rollback() {
    // The mirror may hold what the dropped writes made, and a replaced table's entry went with
    // the replacement.
    bool had_entries = !buffered_entries.empty() || !created_tables.empty();
    // These entries were waiting here, so dropping them is enough to undo them. had_entries has to
    // be read before this clear.
    buffered_entries.clear();
    grouping_publications.clear();
    // Removes the newest table first. The list holds plain schema pointers, so their mirror must
    // still be alive; pins are let go only when the transaction object is destroyed.
    for (auto it = created_tables.rbegin(); it != created_tables.rend(); ++it)
        it->first->DropLocalTableEntry(it->second);
    created_tables.clear();
    if (had_entries) catalog.MarkNeedsRefresh();
    FinishCatalogGroupMetadataWriteLeaseNoThrow();
}

std::string MurreTransaction::SendTypedMutation(uint32_t payload_type, const std::string& request_id,
                                                const std::string& payload) {
    // Resolved before the first attempt, so an unknown group throws before anything is sent. The
    // reference is to a member and stays valid through all retries.
    auto& group = RemoteRaftGroupId();
    return SendWithRetries([&](const std::string& connection_id) -> unique_ptr<MurreMessage> {
        return make_uniq<TypedMutationRequestMessage>(connection_id, payload_type, request_id, payload,
                                                      catalog.ReplicatedCatalogId(), catalog.ReplicatedTenantId(),
                                                      group, catalog.CatalogDefaultGroup());
    });
}

void MurreTransaction::ProposeAppendChunkMutation(const std::string& schema, const std::string& table,
                                                  DataChunk& chunk) {
    if (!BuffersWrites() && !statement_batch && !catalog.Clustered()) {
        // A server without Raft applies each append at once: ROLLBACK could not undo it.
        auto owner = context.lock();
        if (owner && !owner->transaction.IsAutoCommit()) {
            throw InvalidInputException(
                "Murre writes on a server without Raft cannot be part of an explicit transaction; run them outside "
                "BEGIN ... COMMIT");
        }
    }
    EnsureCatalogGroupMetadataWriteLease();
    auto request_id = catalog.NextAppendRequestId(schema, table);
    if (BuffersWrites() || statement_batch) {
        // The rows are encoded into the payload here, so the caller may reuse the chunk after the
        // return.
        Buffer(uint32_t(MurreReplicatedPayloadType::APPEND_CHUNK), request_id,
               MurreEncodeAppendChunkPayload(schema, table, chunk));
        return;
    }
    // May be empty, unlike in SendTypedMutation: an auto-commit append also goes to a server
    // without Raft, and RemoteRaftGroupId would throw there.
    auto group = catalog.ReplicatedGroupId();
    try {
        SendAppend(schema, table, chunk, request_id, group);
    } catch (...) {
        FinishCatalogGroupMetadataWriteLeaseNoThrow();
        throw;
    }
}

void MurreTransaction::SendAppend(const std::string& schema, const std::string& table, DataChunk& chunk,
                                  const std::string& request_id, const std::string& group) {
    // The answer text is not looked at; a failed append shows as an exception from the retry loop.
    SendWithRetries([&](const std::string& connection_id) -> unique_ptr<MurreMessage> {
        // The message owns its chunk, so every attempt carries a fresh copy.
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Move(*MurreCopyDataChunk(chunk));
        return make_uniq<AppendRequestMessage>(connection_id, schema, table, std::move(wrapper), request_id,
                                               catalog.ReplicatedCatalogId(), catalog.ReplicatedTenantId(), group,
                                               catalog.CatalogDefaultGroup());
    });
}

std::string MurreTransaction::SendWithRetries(
    const std::function<unique_ptr<MurreMessage>(const std::string& connection_id)>& make_request) {
    auto owner = context.lock();
    if (!owner) throw InvalidInputException("Murre typed mutation proposal failed: client context was destroyed");
    // Every attempt carries the same request id: the leader's ledger answers a repeat with the
    // first outcome, so a write whose answer was lost is sent again until the cluster answers.
    const auto budget_ms = MurreClientRequestTimeoutMs();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    // Each kind of wait has its own counter, so that time spent in a full lane does not lengthen
    // the other back-off: after five lane waits, the first other refusal still pauses 25 ms.
    int renewals = 0, refusals = 0, lane_waits = 0;
    bool may_have_applied = false;
    for (int attempt = 1; !owner->interrupted; ++attempt) {
        // Fetched again for each attempt, so that the request after a renewal carries the new
        // connection id.
        auto session = catalog.GetClientConnection();
        auto wrapper = session->GetClient(*owner);
        try {
            auto reply = wrapper->GetClient().RequestExpecting<SuccessResponse>(owner.get(),
                                                                                make_request(session->ConnectionId()));
            return reply->result_metadata.empty() ? std::string("ok") : reply->result_metadata;
        } catch (std::exception& e) {
            auto message = ErrorData(e).RawMessage();
            // A restarted server forgot the session: a new session, the same request id.
            if (renewals < 3 && message.find("Invalid connection id") != std::string::npos) {
                ++renewals;
                catalog.RenewSession(*owner, session->ConnectionId());
                // Cancels the loop's increment: a renewal on attempt 1 leads to attempt 1 again,
                // and `resend` below stays false. The fourth such error is no longer renewed and
                // goes through the checks below.
                --attempt;
                continue;
            }
            // Only a cluster's leader keeps a ledger of request ids: a server without Raft is never
            // sent a write again.
            if (!catalog.Clustered() && MurreRequestGotNoAnswer(message)) {
                throw IOException(MurreWriteOutcomeText(message, MurreRequestMayHaveRun(message)));
            }
            // A refusal the cluster decided is its answer, also to a repeat of an earlier attempt.
            // A node still starting has decided nothing: a resend, whose first attempt may have
            // applied, waits for it and the ledger's answer.
            const bool resend = attempt > 1;
            // The first attempt has no earlier write in doubt, so a "still starting" refusal
            // without retry_later ends it at once. The plain throw keeps the original exception
            // type.
            if (!MurreIsRetryableTypedMutationError(e) && !(resend && MurreIsRaftStartingRefusal(message))) throw;
            // Once true, it stays true: if attempt 1 lost its answer and attempt 2 was clearly
            // refused, the final error must still say that the write may have applied.
            may_have_applied = may_have_applied || MurreWriteRefusalMayHaveApplied(e);
            const bool lane_wait = MurreIsLaneWait(MurreRejectionFromException(e));
            const auto pause = MurreRetryPauseMs(lane_wait ? ++lane_waits : ++refusals, lane_wait);
            // Tested before sleeping, so a pause that would end past the deadline is not begun.
            // The budget covers all attempts together, not each one.
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(pause) >= deadline) {
                throw IOException(MurreUnconfirmedWriteText(message, budget_ms, attempt, may_have_applied));
            }
            MurreSleepInterruptibly(owner.get(), pause);
        }
    }
    // Reached when the client has interrupted the query, also before a first attempt.
    throw InterruptException();
}

void MurreTransaction::Pin(std::shared_ptr<void> mirror) {
    std::lock_guard<std::mutex> guard(pins_lock);
    // Repeated lookups in one mirror keep a single pin. The lock guards the list when several
    // threads look entries up.
    for (auto& pin : pins) {
        if (pin == mirror) return;
    }
    pins.push_back(std::move(mirror));
}

MurreTransactionManager::MurreTransactionManager(AttachedDatabase& db, MurreCatalog& catalog)
    : TransactionManager(db), catalog(catalog) {}

Transaction& MurreTransactionManager::StartTransaction(ClientContext& context) {
    // On a clustered server an explicit transaction always buffers: its writes then apply whole at
    // COMMIT and ROLLBACK has nothing to undo remotely.
    bool batch = catalog.TransactionBatchModeEnabled() || (catalog.Clustered() && !context.transaction.IsAutoCommit());
    auto transaction = make_uniq<MurreTransaction>(*this, context, catalog, batch);
    // A marked write intent takes the metadata write lease now; a refusal ends the transaction.
    if (batch && !catalog.CatalogDefaultGroup().empty() && catalog.ConsumeCatalogGroupMetadataWriteIntent()) {
        // Runs before the transaction enters the map: if it throws, the object is destroyed and no
        // entry is left behind.
        transaction->EnsureCatalogGroupMetadataWriteLease();
    }
    auto& result = *transaction;
    std::lock_guard<std::mutex> guard(transactions_lock);
    // Keyed by address, which stays the same when ownership moves into the map; the returned
    // reference is valid until Remove.
    transactions[&result] = std::move(transaction);
    return result;
}

// Hands ownership to the caller, so the destructor, which may still send a lease release, runs
// after the lock is dropped. An unknown transaction gives null.
unique_ptr<MurreTransaction> MurreTransactionManager::Remove(Transaction& transaction) {
    std::lock_guard<std::mutex> guard(transactions_lock);
    auto it = transactions.find(&transaction);
    if (it == transactions.end()) return nullptr;
    auto owned = std::move(it->second);
    transactions.erase(it);
    return owned;
}

ErrorData MurreTransactionManager::CommitTransaction(ClientContext&, Transaction& transaction) {
    auto& murre = transaction.Cast<MurreTransaction>();
    try {
        murre.Commit();
    } catch (...) {
        // The engine marks a failed commit rolled back without calling us: undo it here.
        murre.Rollback();
        // Keeps the object alive until the rethrow leaves this block; a later RollbackTransaction
        // then finds no entry.
        auto owned = Remove(transaction);
        throw;
    }
    // Destroyed here, outside the map's lock: the last pin of a retired mirror may go with it.
    auto owned = Remove(transaction);
    return ErrorData();
}

void MurreTransactionManager::RollbackTransaction(Transaction& transaction) {
    // A transaction whose COMMIT failed was rolled back and removed already.
    auto owned = Remove(transaction);
    // Runs after the map's lock is released, since giving back the lease may mean a request to the
    // server.
    if (owned) owned->Rollback();
}

}  // namespace duckdb
