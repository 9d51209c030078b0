/*
 * Turns Raft requests and responses into flat byte strings and back. Each encoder checks its
 * message, works out the exact byte count, then lets build allocate once and fill the string
 * through a writer. Each decoder goes through read_preamble, reads the fields in the order the
 * encoder wrote them and insists that the input ends exactly there. Field order, field widths and
 * the header byte constants have to change together, since the sizes are summed from the constants
 * and not measured. The functions share no mutable state.
 */
#include "extensions/murre/transport/raft_envelope.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

namespace duckdb {

using nuraft::buffer_serializer;
using nuraft::log_entry;
using nuraft::ptr;

namespace {

constexpr std::uint32_t kMagic = 0x4d465254;  // "TRFM" written little-endian
constexpr std::uint16_t kVersion = 1;
// The highest message type both decoders accept. MurreNuRaftMessageTypeName has its own bound and
// a table of the same length, so a new type means changing all three.
constexpr std::uint8_t kMaxType = 29;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// The common start of both envelopes: 4 + 2 + 1 + 4 + 4 + 8 = 23 bytes. Request fields bring that
// to 51 and response fields to 48, the header constants used for sizing.
void write_header(buffer_serializer& w, const nuraft::msg_base& m) {
    w.put_u32(kMagic);
    w.put_u16(kVersion);
    w.put_u8(static_cast<std::uint8_t>(m.get_type()));
    w.put_i32(m.get_src());
    w.put_i32(m.get_dst());
    w.put_u64(m.get_term());
}

// Size, magic and version checks shared by both decoders; returns the type byte.
std::uint8_t read_preamble(buffer_serializer& in, std::string_view payload) {
    // The size limit is tested before any field is read, so an oversized payload is refused
    // whatever it holds. The type byte is returned unchecked; each decoder applies its own range
    // test and error text.
    if (payload.size() > kMurreRaftEnvelopeMaxBytes) fail("Raft-over-Murre payload exceeds maximum size");
    if (in.get_u32() != kMagic) fail("Raft-over-Murre payload has invalid magic");
    if (in.get_u16() != kVersion) fail("Raft-over-Murre payload has unsupported version");
    return in.get_u8();
}

// The encoders write straight into the string they return; the size is known up front.
template <typename F>
std::string build(std::size_t size, F&& write) {
    // The string's new bytes are not zeroed first, and returning n makes all of them part of the
    // result. So write must fill exactly size bytes: fewer would leave indeterminate bytes at the
    // end.
    std::string out;
    out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
        buffer_serializer w(reinterpret_cast<nuraft::byte*>(p), n);
        write(w);
        return n;
    });
    return out;
}

}  // namespace

std::string SerializeMurreRaftRequest(const ptr<nuraft::req_msg>& request) {
    if (!request) fail("Raft-over-Murre request is null");
    const auto& entries = request->log_entries();
    if (entries.size() > kMurreRaftEnvelopeMaxEntries) fail("Raft-over-Murre request contains too many log entries");
    std::size_t size = kMurreRaftRequestHeaderBytes;
    // This pass finishes validation before any byte is written and adds up the size. One entry
    // with a 100-byte buffer gives 51 + 26 + 100 = 177.
    for (const auto& e : entries) {
        if (!e || e->is_buf_null()) fail("Raft-over-Murre request contains a null log entry");
        size += kMurreRaftEntryHeaderBytes + e->get_buf().size();
    }
    // Without entries the size is the fixed 51 bytes, so only a request with entries can pass the
    // limit. At 100,000 entries the headers alone take 2,600,051 bytes, leaving 14,177,165 for the
    // buffers.
    if (!entries.empty() && size > kMurreRaftEnvelopeMaxBytes) fail("Raft-over-Murre payload exceeds maximum size");
    return build(size, [&](buffer_serializer& w) {
        write_header(w, *request);
        w.put_u64(request->get_last_log_term());
        w.put_u64(request->get_last_log_idx());
        w.put_u64(request->get_commit_idx());
        w.put_u32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries) {
            const nuraft::buffer& b = e->get_buf();
            w.put_u64(e->get_term());
            w.put_u8(static_cast<std::uint8_t>(e->get_val_type()));
            w.put_u64(e->get_timestamp());
            // The CRC field is written even when the flag is 0, which keeps every entry header at
            // 26 bytes.
            w.put_u8(e->has_crc32() ? 1 : 0);
            w.put_u32(e->get_crc32());
            // put_bytes also writes the u32 length, the last 4 of the entry header's 26 bytes, so
            // no separate put_u32 goes before it.
            w.put_bytes(b.data_begin(), b.size());
        }
    });
}

ptr<nuraft::req_msg> DeserializeMurreRaftRequest(std::string_view payload) {
    auto in = buffer_serializer::reader(payload);
    const std::uint8_t type = read_preamble(in, payload);
    // Type 0 names no message, and the range is tested before the byte is cast to msg_type below.
    if (type == 0 || type > kMaxType) fail("Raft-over-Murre request has invalid NuRaft message type");
    const std::int32_t src = in.get_i32();
    const std::int32_t dst = in.get_i32();
    const std::uint64_t term = in.get_u64();
    const std::uint64_t last_log_term = in.get_u64();
    const std::uint64_t last_log_idx = in.get_u64();
    const std::uint64_t commit_idx = in.get_u64();
    const std::uint32_t count = in.get_u32();
    if (count > kMurreRaftEnvelopeMaxEntries) fail("Raft-over-Murre request contains too many log entries");

    auto req = nuraft::cs_new<nuraft::req_msg>(term, static_cast<nuraft::msg_type>(type), src, dst, last_log_term,
                                               last_log_idx, commit_idx);
    // A reference into the new request, so the loop fills the message itself. With a claimed count
    // of 100,000 but 260 bytes left, the reserve makes room for 260 / 26 = 10 entries; the loop
    // still runs to count and throws once the bytes give out.
    auto& entries = req->log_entries();
    // A claimed count is only trusted as far as the bytes could hold that many entries.
    entries.reserve(std::min<std::size_t>(count, in.remaining() / kMurreRaftEntryHeaderBytes));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t e_term = in.get_u64();
        const auto e_type = static_cast<nuraft::log_val_type>(in.get_u8());
        const std::uint64_t ts = in.get_u64();
        const bool has_crc = in.get_u8() != 0;
        const std::uint32_t crc = in.get_u32();
        const std::uint32_t len = in.get_u32();
        // Must come before get_raw: len is the sender's claim, and comparing it with the bytes
        // left keeps the entry inside the payload. A len of 500 with 300 bytes left is refused
        // here.
        if (len > kMurreRaftEnvelopeMaxBytes || len > in.remaining())
            fail("Raft-over-Murre request contains invalid log entry size");
        entries.push_back(log_entry::with_inline_buffer(e_term, in.get_raw(len), len, e_type, ts, has_crc, crc));
    }
    // Bytes after the last entry mean that the count and the content disagree, so the whole
    // request is refused, not just the tail.
    if (in.remaining() != 0) fail("Raft-over-Murre request has trailing bytes");
    return req;
}

std::string SerializeMurreRaftResponse(const ptr<nuraft::resp_msg>& response) {
    if (!response) fail("Raft-over-Murre response is null");
    const ptr<nuraft::buffer>& ctx = response->get_ctx();
    // The context is optional; a missing one counts as 0 bytes and gives a 48-byte envelope.
    const std::size_t ctx_size = ctx ? ctx->size() : 0;
    if (kMurreRaftResponseHeaderBytes + ctx_size > kMurreRaftEnvelopeMaxBytes)
        fail("Raft-over-Murre payload exceeds maximum size");
    return build(kMurreRaftResponseHeaderBytes + ctx_size, [&](buffer_serializer& w) {
        write_header(w, *response);
        w.put_u64(response->get_next_idx());
        w.put_i64(response->get_next_batch_size_hint_in_bytes());
        w.put_u8(response->get_accepted() ? 1 : 0);
        w.put_i32(response->get_result_code());
        // The length is written even for a missing context, where the null pointer goes with size
        // 0.
        w.put_bytes(ctx ? ctx->data_begin() : nullptr, ctx_size);
    });
}

ptr<nuraft::resp_msg> DeserializeMurreRaftResponse(std::string_view payload) {
    auto in = buffer_serializer::reader(payload);
    const std::uint8_t type = read_preamble(in, payload);
    if (type == 0 || type > kMaxType) fail("Raft-over-Murre response has invalid NuRaft message type");
    const std::int32_t src = in.get_i32();
    const std::int32_t dst = in.get_i32();
    const std::uint64_t term = in.get_u64();
    const std::uint64_t next_idx = in.get_u64();
    const std::int64_t hint = in.get_i64();
    const bool accepted = in.get_u8() != 0;
    const auto code = static_cast<nuraft::cmd_result_code>(in.get_i32());
    const std::uint32_t ctx_len = in.get_u32();
    if (ctx_len > kMurreRaftEnvelopeMaxBytes || ctx_len > in.remaining())
        fail("Raft-over-Murre response contains invalid context size");

    auto resp =
        nuraft::cs_new<nuraft::resp_msg>(term, static_cast<nuraft::msg_type>(type), src, dst, next_idx, accepted);
    resp->set_next_batch_size_hint_in_bytes(hint);
    resp->set_result_code(code);
    // A length of 0 leaves the context unset, so an empty context that was encoded comes back as a
    // missing one.
    if (ctx_len > 0) resp->set_ctx(nuraft::buffer::from_bytes(in.get_raw(ctx_len), ctx_len));
    if (in.remaining() != 0) fail("Raft-over-Murre response has trailing bytes");
    return resp;
}

std::string MurreNuRaftMessageTypeName(int type) {
    static constexpr std::array<const char*, 29> names = {
        "request_vote_request",
        "request_vote_response",
        "append_entries_request",
        "append_entries_response",
        "client_request",
        "add_server_request",
        "add_server_response",
        "remove_server_request",
        "remove_server_response",
        "sync_log_request",
        "sync_log_response",
        "join_cluster_request",
        "join_cluster_response",
        "leave_cluster_request",
        "leave_cluster_response",
        "install_snapshot_request",
        "install_snapshot_response",
        "ping_request",
        "ping_response",
        "pre_vote_request",
        "pre_vote_response",
        "other_request",
        "other_response",
        "priority_change_request",
        "priority_change_response",
        "reconnect_request",
        "reconnect_response",
        "custom_notification_request",
        "custom_notification_response",
    };
    // Types start at 1 and the table at 0: type 3 reads names[2], "append_entries_request". Type
    // 0, negative values and 30 upwards fall through to the text with the number.
    if (type >= 1 && type <= 29) return names[type - 1];
    return "unknown (" + std::to_string(type) + ")";
}

}  // namespace duckdb
