/*
 * Checks that a typed mutation's identity survives the message protocol and is compared strictly.
 * The probe builds its names from n, expects the encoder to refuse two bad calls, sends an append
 * request and a forwarded proposal through serialization and back, and last compares an entry with
 * a matching and with a shifted identity. Encoding and comparing come from the services argument,
 * so a caller can swap them. The first failed step throws, and the code here takes no database or
 * connection.
 */
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/probes/raft/probe_refusal.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

// The chunk's columns are moved into the wrapper, not copied, so the caller must not read its
// chunk after the call.
std::unique_ptr<AppendRequestMessage> MurreProbeMakeAppendRequest(std::string connection_id, std::string schema_name,
                                                                  std::string table_name,
                                                                  std::unique_ptr<DataChunk> chunk,
                                                                  std::string request_id) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    wrapper->chunk.Move(*chunk);
    return std::make_unique<AppendRequestMessage>(std::move(connection_id), std::move(schema_name),
                                                  std::move(table_name), std::move(wrapper), std::move(request_id));
}

namespace typed_protocol_probe {

unique_ptr<MurreMessage> RoundTrip(const MurreMessage& message) {
    MemoryStream out(512);
    message.ToMemoryStream(out);
    // This stream borrows the first one's buffer, so `out` must outlive it. Its length is the
    // number of bytes written, not the capacity, which keeps unwritten bytes out of the decoding.
    MemoryStream in(out.GetData(), out.GetPosition());
    return MurreMessage::FromMemoryStream(in);
}

}  // namespace typed_protocol_probe

std::string MurreProbeTypedMutationProtocol(uint64_t n, const MurreTypedProbeServices& services) {
    const auto text = MurreProbeU64(n);
    // Names repeat by residue: n = 12 gives g5, catalog_2 and tenant_1, while session and request
    // ids carry the whole n.
    const auto group = "g" + MurreProbeU64(n % 7), catalog = "catalog_" + MurreProbeU64(n % 5);
    const auto tenant = "tenant_" + MurreProbeU64(n % 11), session = "session_" + text;
    const auto base = session + ":protocol", epoch = "forwarded-epoch-" + text;
    const auto table_id = catalog + ".__murre_replicated_entry";
    // Unsigned, so the largest n wraps to sequence 0, which has to make the round trip like any
    // other.
    const uint64_t next = n + 1;

    // The request id is valid here and only the payload type is bad; the next call turns that
    // round, so each expected text belongs to one bad argument.
    if (!MurreProbeRefusedWith(
            [&] { services.encode_request(group, catalog, tenant, session, 999, base, "unsupported-payload", ""); },
            {"unsupported ReplicatedEntry payload_type"})) {
        throw InternalException("typed mutation protocol boundary accepted unsupported payload_type");
    }
    if (!MurreProbeRefusedWith(
            [&] { services.encode_request(group, catalog, tenant, session, 1, "", "schema_name", ""); },
            {"request_id must not be empty"})) {
        throw InternalException("typed mutation protocol boundary accepted empty request_id");
    }

    auto append = MurreProbeMakeAppendRequest("connection_" + text, "schema_" + text, "table_" + text,
                                              MurreProbeIdValueChunk({{n, "value_" + text}}), base + ":append");
    auto decoded = typed_protocol_probe::RoundTrip(*append);
    // The type is compared before the Cast below, which depends on it.
    if (decoded->header.type != MessageType::APPEND_REQUEST) {
        throw InternalException("typed mutation protocol boundary decoded append request with wrong message type");
    }
    if (decoded->Cast<AppendRequestMessage>().request_id != base + ":append") {
        throw InternalException("typed mutation protocol boundary lost AppendRequest request_id");
    }

    ForwardedMultiRaftProposalRequestMessage forwarded("node-origin", 2, tenant, catalog, table_id, 1, 0,
                                                       "forwarded-shard", group, base + ":forwarded", epoch, next,
                                                       "murre.replicated_entry.v1", "forwarded-payload");
    decoded = typed_protocol_probe::RoundTrip(forwarded);
    if (decoded->header.type != MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST) {
        throw InternalException("typed mutation protocol boundary decoded forwarded proposal with wrong message type");
    }
    auto& back = decoded->Cast<ForwardedMultiRaftProposalRequestMessage>();
    if (back.command_version != 2 || back.request_epoch != epoch || back.request_sequence != next) {
        throw InternalException("typed mutation protocol boundary lost forwarded ordered request identity");
    }

    // Group, catalog, tenant, request id, epoch and sequence repeat those of the forwarded message
    // above.
    MurreReplicatedEntry entry;
    entry.envelope_version = 1;
    entry.required_cluster_abi_version = 12;
    entry.group_id = group;
    entry.catalog_id = catalog;
    entry.tenant_id = tenant;
    entry.payload_type = 3;
    entry.payload_version = 1;
    entry.request_id = base + ":forwarded";
    entry.request_epoch = epoch;
    entry.request_sequence = next;
    auto identity = services.request_identity(entry, table_id, group);
    if (!services.identity_matches(entry, identity)) {
        throw InternalException("typed mutation protocol boundary rejected matching forwarded ordered identity");
    }
    // Only the sequence moves: for n = 4 the entry keeps 5 and the identity gets 6, so a
    // comparison that ignored the sequence would fail here.
    identity.request_sequence += 1;
    if (services.identity_matches(entry, identity)) {
        throw InternalException("typed mutation protocol boundary accepted mismatched forwarded ordered identity");
    }
    return "ok," + text;
}

}  // namespace duckdb
