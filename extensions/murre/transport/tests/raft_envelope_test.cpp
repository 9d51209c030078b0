/*
 * Pins the binary envelope that carries NuRaft requests and responses: round trips, exact bytes,
 * size and count limits, and the error text for malformed input. Most tests encode a small known
 * message, patch single bytes at fixed offsets and decode the result, so they depend on the field
 * layout that the golden bytes spell out. The helpers turn a thrown exception into its text, which
 * lets a refusal be compared as a string and an acceptance as the empty string.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/hex.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

using namespace nuraft;
using namespace duckdb;

namespace {

// Arguments are term, type, source, destination, last log term, last log index and commit index.
// Without entries it encodes to 51 bytes, the fixed part that the offsets and size sums below
// start from. Each call builds a new message, so a test may change its copy.
ptr<req_msg> vote_request() {
    return cs_new<req_msg>(7, msg_type::request_vote_request, 1, 2, 6, 42, 41);
}

// Encodes to 64 bytes: a fixed part of 48 and the 16 bytes of "response-context". The header cases
// rely on that context length.
ptr<resp_msg> append_response() {
    auto r = cs_new<resp_msg>(10, msg_type::append_entries_response, 3, 1, 44, true);
    r->set_next_batch_size_hint_in_bytes(4096);
    r->set_ctx(buffer::from_string("response-context"));
    return r;
}

// The text of what `f` throws, empty when it returns.
std::string error_of(const std::function<void()>& f) {
    // Only exceptions derived from std::exception become text; anything else leaves the helper.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string req_error(std::string_view bytes) {
    return error_of([&] { DeserializeMurreRaftRequest(bytes); });
}

std::string resp_error(std::string_view bytes) {
    return error_of([&] { DeserializeMurreRaftResponse(bytes); });
}

// Takes the whole buffer from its start, whatever its current read position; the entry must have a
// buffer.
std::string entry_payload(const log_entry& e) {
    return std::string(reinterpret_cast<const char*>(e.get_buf().data_begin()), e.get_buf().size());
}

// The four messages of the transport probe, each through the codec and back.
TEST(MurreRaftEnvelope, ProbeMessagesRoundTrip) {
    auto vote = DeserializeMurreRaftRequest(SerializeMurreRaftRequest(vote_request()));
    EXPECT_EQ(vote->get_type(), msg_type::request_vote_request);
    EXPECT_EQ(vote->get_src(), 1);
    EXPECT_EQ(vote->get_dst(), 2);
    EXPECT_EQ(vote->get_term(), 7u);
    EXPECT_EQ(vote->get_last_log_term(), 6u);
    EXPECT_EQ(vote->get_last_log_idx(), 42u);
    EXPECT_EQ(vote->get_commit_idx(), 41u);
    EXPECT_TRUE(vote->log_entries().empty());

    auto append = cs_new<req_msg>(8, msg_type::append_entries_request, 1, 3, 7, 43, 42);
    append->log_entries().push_back(
        cs_new<log_entry>(8, buffer::from_string("append-entry-bytes"), log_val_type::app_log, 12345, true, 67890));
    auto dec_append = DeserializeMurreRaftRequest(SerializeMurreRaftRequest(append));
    EXPECT_EQ(dec_append->get_type(), msg_type::append_entries_request);
    ASSERT_EQ(dec_append->log_entries().size(), 1u);
    const auto& ae = *dec_append->log_entries()[0];
    EXPECT_EQ(ae.get_term(), 8u);
    EXPECT_EQ(ae.get_val_type(), log_val_type::app_log);
    EXPECT_EQ(ae.get_timestamp(), 12345u);
    EXPECT_TRUE(ae.has_crc32());
    EXPECT_EQ(ae.get_crc32(), 67890u);
    EXPECT_EQ(entry_payload(ae), "append-entry-bytes");

    auto snap = cs_new<req_msg>(9, msg_type::install_snapshot_request, 1, 3, 8, 50, 49);
    // The last argument turns off the checksum that the constructor would otherwise compute for an
    // entry given without one. Left at its default, the entry would carry a checksum and the
    // `has_crc32` check below would fail.
    snap->log_entries().push_back(cs_new<log_entry>(9, buffer::from_string("snapshot-chunk-bytes"),
                                                    log_val_type::snp_sync_req, 0, false, 0, false));
    auto dec_snap = DeserializeMurreRaftRequest(SerializeMurreRaftRequest(snap));
    EXPECT_EQ(dec_snap->get_type(), msg_type::install_snapshot_request);
    ASSERT_EQ(dec_snap->log_entries().size(), 1u);
    EXPECT_EQ(dec_snap->log_entries()[0]->get_val_type(), log_val_type::snp_sync_req);
    EXPECT_FALSE(dec_snap->log_entries()[0]->has_crc32());
    EXPECT_EQ(entry_payload(*dec_snap->log_entries()[0]), "snapshot-chunk-bytes");

    auto resp = DeserializeMurreRaftResponse(SerializeMurreRaftResponse(append_response()));
    EXPECT_EQ(resp->get_type(), msg_type::append_entries_response);
    EXPECT_EQ(resp->get_src(), 3);
    EXPECT_EQ(resp->get_dst(), 1);
    EXPECT_EQ(resp->get_term(), 10u);
    EXPECT_EQ(resp->get_next_idx(), 44u);
    EXPECT_TRUE(resp->get_accepted());
    EXPECT_EQ(resp->get_next_batch_size_hint_in_bytes(), 4096);
    ASSERT_TRUE(resp->get_ctx());
    EXPECT_EQ(resp->get_ctx()->view(), "response-context");
}

TEST(MurreRaftEnvelope, GoldenBytes) {
    // Integers are little-endian. The magic takes bytes 0 to 3, the version 4 and 5, the type 6,
    // source and destination four bytes each from 7, then four eight-byte numbers from 15, and the
    // entry count 47 to 50. The index 42 thus shows as 2a followed by seven zero bytes.
    EXPECT_EQ(qm::hex::encode(SerializeMurreRaftRequest(vote_request())),
              "5452464d0100010100000002000000070000000000000006000000000000002a00000000000000290000000000000000000000");
    // Same layout up to the term; then the next index at 23, the batch size hint at 31, the
    // accepted flag at 39, the result code at 40 and the context length at 44, with the context
    // from byte 48.
    EXPECT_EQ(
        qm::hex::encode(SerializeMurreRaftResponse(append_response())),
        "5452464d01000403000000010000000a000000000000002c000000000000000010000000000000010000000010000000726573706f"
        "6e73652d636f6e74657874");
    // With no context only the 48 fixed bytes remain, and decoding yields a null context, not an
    // empty one. The hint of -1 shows that this field is signed.
    auto bare = cs_new<resp_msg>(1, msg_type::ping_response, 1, 2);
    bare->set_result_code(NOT_LEADER);
    bare->set_next_batch_size_hint_in_bytes(-1);
    std::string b = SerializeMurreRaftResponse(bare);
    EXPECT_EQ(b.size(), 48u);
    auto back = DeserializeMurreRaftResponse(b);
    EXPECT_FALSE(back->get_ctx());
    EXPECT_EQ(back->get_result_code(), NOT_LEADER);
    EXPECT_EQ(back->get_next_batch_size_hint_in_bytes(), -1);
}

TEST(MurreRaftEnvelope, EncoderRefusals) {
    EXPECT_EQ(error_of([] { SerializeMurreRaftRequest(nullptr); }), "Raft-over-Murre request is null");
    EXPECT_EQ(error_of([] { SerializeMurreRaftResponse(nullptr); }), "Raft-over-Murre response is null");
    auto with_null = vote_request();
    with_null->log_entries().push_back(nullptr);
    EXPECT_EQ(error_of([&] { SerializeMurreRaftRequest(with_null); }),
              "Raft-over-Murre request contains a null log entry");
    // An entry without a buffer is refused with the same text as a null entry, unlike one with an
    // empty buffer, which is valid.
    auto without_buf = vote_request();
    without_buf->log_entries().push_back(cs_new<log_entry>(1, nullptr));
    EXPECT_EQ(error_of([&] { SerializeMurreRaftRequest(without_buf); }),
              "Raft-over-Murre request contains a null log entry");
}

TEST(MurreRaftEnvelope, EntryCountLimit) {
    auto req = vote_request();
    auto empty = buffer::alloc(0);
    // Empty entries cost just their 26 fixed bytes, so 100,000 of them make 2,600,051 bytes, far
    // below the size limit. That way the count limit alone decides the refusals below.
    for (int i = 0; i < 100000; ++i) req->log_entries().push_back(cs_new<log_entry>(1, empty));
    std::string bytes = SerializeMurreRaftRequest(req);
    EXPECT_EQ(bytes.size(), 51u + 26u * 100000u);
    EXPECT_EQ(DeserializeMurreRaftRequest(bytes)->log_entries().size(), 100000u);

    req->log_entries().push_back(cs_new<log_entry>(1, empty));
    EXPECT_EQ(error_of([&] { SerializeMurreRaftRequest(req); }),
              "Raft-over-Murre request contains too many log entries");
    std::string over = bytes;
    // Only the count's low byte changes, from a0 to a1, while the data still holds 100,000
    // entries. The expected text shows that the count is checked before the entries are read;
    // otherwise the input would run out first.
    over[47] = static_cast<char>(0xa1);  // 100,001 = 0x186a1
    EXPECT_EQ(req_error(over), "Raft-over-Murre request contains too many log entries");

    // 100,000 claimed in a 51-byte envelope: the first entry runs out of input.
    std::string header = SerializeMurreRaftRequest(vote_request());
    // 100,000 is 0x186a0, stored as a0 86 01 00; the fourth byte is already zero.
    header[47] = static_cast<char>(0xa0);
    header[48] = static_cast<char>(0x86);
    header[49] = 0x01;
    EXPECT_EQ(req_error(header), "not enough space");
}

TEST(MurreRaftEnvelope, SizeLimit) {
    constexpr std::size_t max = 16777216;
    auto req = vote_request();
    // 51 bytes of fixed part and 26 of entry header leave 16,777,139 for the payload, which lands
    // exactly on the limit. The limit itself is allowed, and one byte more is refused on both
    // sides.
    req->log_entries().push_back(cs_new<log_entry>(1, buffer::alloc(max - 51 - 26)));
    std::string exact = SerializeMurreRaftRequest(req);
    EXPECT_EQ(exact.size(), max);
    EXPECT_EQ(DeserializeMurreRaftRequest(exact)->log_entries()[0]->get_buf().size(), max - 77);
    // The extra byte would also count as trailing data; the size text shows that the total length
    // is checked first.
    EXPECT_EQ(req_error(exact + "x"), "Raft-over-Murre payload exceeds maximum size");
    req->log_entries()[0] = cs_new<log_entry>(1, buffer::alloc(max - 51 - 26 + 1));
    EXPECT_EQ(error_of([&] { SerializeMurreRaftRequest(req); }), "Raft-over-Murre payload exceeds maximum size");

    auto resp = append_response();
    resp->set_ctx(buffer::alloc(max - 48));
    std::string r = SerializeMurreRaftResponse(resp);
    EXPECT_EQ(r.size(), max);
    EXPECT_EQ(DeserializeMurreRaftResponse(r)->get_ctx()->size(), max - 48);
    EXPECT_EQ(resp_error(r + "x"), "Raft-over-Murre payload exceeds maximum size");
    resp->set_ctx(buffer::alloc(max - 47));
    EXPECT_EQ(error_of([&] { SerializeMurreRaftResponse(resp); }), "Raft-over-Murre payload exceeds maximum size");
}

TEST(MurreRaftEnvelope, HeaderRefusals) {
    const std::string req = SerializeMurreRaftRequest(vote_request());
    const std::string resp = SerializeMurreRaftResponse(append_response());
    auto with = [](std::string s, std::size_t at, unsigned char v) {
        s[at] = static_cast<char>(v);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool request;
        const char* error;
    };
    // Offset 6 is the type, where 1 to 29 are valid, and offset 4 the version's low byte.
    // Appending the character '\0' really lengthens the string by one byte, which a "\0" literal
    // would not. In the last case the length at 44 claims 17 bytes while 16 follow.
    const Case cases[] = {
        {"type 0", with(req, 6, 0), true, "Raft-over-Murre request has invalid NuRaft message type"},
        {"type 30", with(req, 6, 30), true, "Raft-over-Murre request has invalid NuRaft message type"},
        {"type 255", with(req, 6, 255), true, "Raft-over-Murre request has invalid NuRaft message type"},
        {"resp type 0", with(resp, 6, 0), false, "Raft-over-Murre response has invalid NuRaft message type"},
        {"resp type 30", with(resp, 6, 30), false, "Raft-over-Murre response has invalid NuRaft message type"},
        {"version 2", with(req, 4, 2), true, "Raft-over-Murre payload has unsupported version"},
        {"resp version 2", with(resp, 4, 2), false, "Raft-over-Murre payload has unsupported version"},
        {"magic reversed", "MFRT" + req.substr(4), true, "Raft-over-Murre payload has invalid magic"},
        {"resp magic reversed", "MFRT" + resp.substr(4), false, "Raft-over-Murre payload has invalid magic"},
        {"trailing byte", req + '\0', true, "Raft-over-Murre request has trailing bytes"},
        {"resp trailing byte", resp + '\0', false, "Raft-over-Murre response has trailing bytes"},
        {"context one byte longer than what follows", with(resp, 44, 17), false,
         "Raft-over-Murre response contains invalid context size"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.request ? req_error(c.bytes) : resp_error(c.bytes), c.error) << c.name;
    // Context length 16,777,217 (0x01000001).
    std::string big_ctx = resp;
    // One above the 16,777,216 limit, stored little-endian as 01 00 00 01; it gets the same text
    // as a length that merely outruns the input.
    big_ctx[44] = 1;
    big_ctx[45] = 0;
    big_ctx[46] = 0;
    big_ctx[47] = 1;
    EXPECT_EQ(resp_error(big_ctx), "Raft-over-Murre response contains invalid context size");
    // Type 29 is accepted by both.
    EXPECT_EQ(req_error(with(req, 6, 29)), "");
    EXPECT_EQ(resp_error(with(resp, 6, 29)), "");
}

TEST(MurreRaftEnvelope, EntryFieldsAndSizes) {
    auto req = vote_request();
    // 250 is not a named entry type, yet it must come back as the same number.
    req->log_entries().push_back(cs_new<log_entry>(3, buffer::from_string("abc"), static_cast<log_val_type>(250), 9,
                                                   true, 12345));  // the CRC does not match the data
    const std::string good = SerializeMurreRaftRequest(req);
    ASSERT_EQ(good.size(), 51u + 26u + 3u);

    std::string crc2 = good;
    // Byte 17 of an entry is its checksum flag. Any nonzero value reads as true, so 2 decodes like
    // 1 and the bytes are normalized on the next encoding.
    crc2[51 + 17] = 2;
    auto dec = DeserializeMurreRaftRequest(crc2);
    const auto& e = *dec->log_entries()[0];
    EXPECT_TRUE(e.has_crc32());
    EXPECT_EQ(e.get_crc32(), 12345u);  // travels unchanged, unverified
    EXPECT_EQ(static_cast<int>(e.get_val_type()), 250);
    EXPECT_EQ(SerializeMurreRaftRequest(dec), good);  // re-encodes the flag as 1

    auto set_len = [&](std::uint32_t len) {
        std::string s = good;
        // Writes the entry's four-byte length at its offset 22, lowest byte first. The payload
        // stays three bytes long, so 4 asks for more than there is, while 2 is readable but leaves
        // one byte over.
        for (int i = 0; i < 4; ++i) s[51 + 22 + i] = static_cast<char>(len >> (8 * i));
        return s;
    };
    EXPECT_EQ(req_error(set_len(4)), "Raft-over-Murre request contains invalid log entry size");
    EXPECT_EQ(req_error(set_len(0xffffffffu)), "Raft-over-Murre request contains invalid log entry size");
    EXPECT_EQ(req_error(set_len(16777217)), "Raft-over-Murre request contains invalid log entry size");
    EXPECT_EQ(req_error(set_len(2)), "Raft-over-Murre request has trailing bytes");

    auto resp = append_response();
    std::string r2 = SerializeMurreRaftResponse(resp);
    // Byte 39 is the accepted flag, normalized in the same way.
    r2[39] = 2;
    auto back = DeserializeMurreRaftResponse(r2);
    EXPECT_TRUE(back->get_accepted());
    EXPECT_EQ(SerializeMurreRaftResponse(back)[39], 1);

    // An empty entry travels as an empty buffer, not as none.
    auto empty = vote_request();
    empty->log_entries().push_back(cs_new<log_entry>(1, buffer::alloc(0)));
    auto de = DeserializeMurreRaftRequest(SerializeMurreRaftRequest(empty));
    EXPECT_FALSE(de->log_entries()[0]->is_buf_null());
    EXPECT_EQ(de->log_entries()[0]->get_buf().size(), 0u);
}

TEST(MurreRaftEnvelope, EveryCutIsRefused) {
    auto req = vote_request();
    req->log_entries().push_back(cs_new<log_entry>(1, buffer::from_string("first")));
    req->log_entries().push_back(cs_new<log_entry>(2, buffer::from_string("second")));
    const std::string r = SerializeMurreRaftRequest(req);
    const std::string s = SerializeMurreRaftResponse(append_response());
    // Covers the empty input up to one byte short of the full 114. A cut after 82 bytes ends
    // cleanly behind the first entry and is still refused, because the count promises two.
    for (std::size_t n = 0; n < r.size(); ++n) EXPECT_NE(req_error(r.substr(0, n)), "") << n;
    for (std::size_t n = 0; n < s.size(); ++n) EXPECT_NE(resp_error(s.substr(0, n)), "") << n;
    // A cut inside a fixed field is the serializer's range error.
    EXPECT_EQ(req_error(r.substr(0, 50)), "not enough space");
    EXPECT_EQ(resp_error(s.substr(0, 3)), "not enough space");
}

TEST(MurreRaftEnvelope, MessageTypeNames) {
    EXPECT_EQ(MurreNuRaftMessageTypeName(1), "request_vote_request");
    EXPECT_EQ(MurreNuRaftMessageTypeName(3), "append_entries_request");
    EXPECT_EQ(MurreNuRaftMessageTypeName(16), "install_snapshot_request");
    EXPECT_EQ(MurreNuRaftMessageTypeName(20), "pre_vote_request");
    EXPECT_EQ(MurreNuRaftMessageTypeName(29), "custom_notification_response");
    // Numbers outside 1 to 29 give a text with the signed value instead of an error.
    EXPECT_EQ(MurreNuRaftMessageTypeName(0), "unknown (0)");
    EXPECT_EQ(MurreNuRaftMessageTypeName(30), "unknown (30)");
    EXPECT_EQ(MurreNuRaftMessageTypeName(-5), "unknown (-5)");
}

}  // namespace
