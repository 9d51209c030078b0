/*
 * Pins the byte format of the murre messages and what reading them back gives: exact hex examples,
 * round trips, refused frames with their error texts, and a reading by DuckDB's own deserializer.
 * A frame is a header object followed by a body object; in both, a field starts with a two-byte
 * little-endian id, and ffff ends the object. Describe renders a message as text so that two
 * messages can be compared, and Body cuts off the header where only the body matters. Frames are
 * built either from message objects or field by field with Raw and Header, which can also produce
 * malformed ones.
 */
#include <gtest/gtest.h>

#include "duckdb/common/serializer/binary_deserializer.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;
using murre_test::Filled;
using murre_test::Frame;
using murre_test::Hex;
using murre_test::kAllKinds;
using murre_test::Raw;
using murre_test::Read;
using murre_test::ReadFailure;
using murre_test::SampleChunk;
using murre_test::Unhex;

namespace {

// Every field as text, to compare a message with its read-back copy.
class Describer {
   public:
    // This and AlwaysWritten forward to Field, so a value is recorded whichever rule decides about
    // writing it.
    template <class T>
    void Required(field_id_t id, const char* tag, const T& v) {
        Field(id, tag, v);
    }
    template <class T>
    void AlwaysWritten(field_id_t id, const char* tag, const T& v) {
        Field(id, tag, v);
    }
    // Validation adds nothing to the text, so the callback is dropped without being called.
    template <class F>
    void Check(F&&) {}
    template <class T>
    void Field(field_id_t, const char* tag, const T& v) {
        text += string(tag) + "=" + Text(v) + "\n";
    }
    string text;

   private:
    // Hex keeps binary bytes visible and prevents a newline inside a value from looking like the
    // end of a field.
    static string Text(const string& v) { return Hex(v); }
    // Serves the plain numeric fields; for the types below, the non-template overloads are the
    // better match.
    template <class T>
    static string Text(const T& v) {
        return std::to_string(v);
    }
    // GetIndex throws on an invalid index, so validity is tested first.
    static string Text(const optional_idx& v) { return v.IsValid() ? std::to_string(v.GetIndex()) : "absent"; }
    static string Text(const hugeint_t& v) { return v.ToString(); }
    static string Text(const vector<string>& v) {
        string out;
        for (auto& s : v) out += Hex(s) + ";";
        return out;
    }
    static string Text(const vector<LogicalType>& v) {
        string out;
        for (auto& t : v) out += t.ToString() + ";";
        return out;
    }
    // Chunk pointers may be null, and "null" keeps a missing chunk distinct from an empty one.
    static string Text(const unique_ptr<DataChunkWrapper>& v) { return v ? v->chunk.ToString() : "null"; }
    static string Text(const MurreChunkList& v) {
        string out;
        for (auto& c : v) out += Text(c) + ";";
        return out;
    }
};

// The body object of a framed message.
std::string Body(const MurreMessage& m) {
    auto bytes = Frame(m);
    MurreMessageDeserializer reader(const_data_ptr_cast(bytes.data()), bytes.size());
    // Called only to move the reader past the header. Its length varies with the connection id and
    // query id, so the start of the body cannot be a fixed offset.
    MurreMessage::DeserializeHeader(reader);
    return bytes.substr(reader.Position());
}

// Puts the header's kind, connection id and query id in front of the body fields, so a difference
// in either object makes the texts differ.
string Describe(MurreMessage& m) {
    Describer d;
    MurreVisitMessageProperties(m, d);
    return MessageTypeToString(m.header.type) + "|" + m.header.connection_id + "|" +
           (m.header.client_query_id.IsValid() ? std::to_string(m.header.client_query_id.GetIndex()) : "-") + "\n" +
           d.text;
}

}  // namespace

TEST(MurreFrame, TheByteExamplesOfTheProtocol) {
    DisconnectMessage disconnect("");
    // 0100 0b is field 1 with kind 11. 0300 is field 3, whose ten bytes (nine ff and 01) are 2^64
    // - 1 as a varint, the absent query id. Then come ffff for the header and ffff for the empty
    // body. The empty connection id, field 2, is not written.
    EXPECT_EQ(Hex(Frame(disconnect)), "01000b0300ffffffffffffffffff01ffffffff");

    FetchRequestMessage fetch("c1", hugeint_t(0, 5));
    fetch.header.client_query_id = optional_idx(7);
    // Here field 2 holds length 02 and "c1", and field 3 holds 07. In the body, field 1 is the
    // 128-bit value with its upper half (00) before its lower half (05).
    EXPECT_EQ(Hex(Frame(fetch)), "0100070200026331030007ffff01000005ffff");

    struct Case {
        const char* name;
        unique_ptr<MurreMessage> message;
        std::string body_hex;
    };
    // Writes the length as one byte, which equals the varint form only up to 127 characters;
    // text("g") is 0167.
    auto text = [](const std::string& s) { return Hex(std::string(1, static_cast<char>(s.size())) + s); };
    // The table shows which defaults leave no trace. An empty error message, a null chunk, a zero
    // or an empty string drops its field, so the append example jumps from id 2 to id 4. The
    // success metadata is the exception and is written as 0100 00 even when empty.
    Case cases[] = {
        {"error without message", make_uniq<ErrorResponse>(""), "ffff"},
        {"success with empty metadata", make_uniq<SuccessResponse>(), "010000ffff"},
        {"disconnect", make_uniq<DisconnectMessage>("c"), "ffff"},
        {"connection request without token", make_uniq<ConnectionRequestMessage>(""),
         "0200" + text("v1.4.4") + "0300" + text(DuckDB::Platform()) + "040001050001ffff"},
        {"read index 0", make_uniq<ForwardedReadIndexResponse>(0), "ffff"},
        {"proposal response code 0", make_uniq<ForwardedMultiRaftProposalResponse>(0, "g", "", 0, 0, ""),
         "0200" + text("g") + "ffff"},
        {"append without chunk", make_uniq<AppendRequestMessage>("c", "s", "t", nullptr, "r"),
         "0100" + text("s") + "0200" + text("t") + "0400" + text("r") + "ffff"},
        {"empty batch", make_uniq<RaftRpcBatchRequestMessage>(vector<string>{}), "ffff"},
        {"membership orchestrate_remove",
         make_uniq<ForwardedGroupMembershipRequestMessage>("n1", "g", "orchestrate_remove", "n2", "", 4, 0, 0, 0),
         "0100" + text("n1") + "0200" + text("g") + "0300" + text("orchestrate_remove") + "0400" + text("n2") +
             "060004ffff"},
        {"proposal without ordered identity",
         make_uniq<ForwardedMultiRaftProposalRequestMessage>(
             "n1", 1, "t", "c", "tbl", 1, 2, "s", "g", "r", "", 0,
             ForwardedMultiRaftProposalRequestMessage::REPLICATED_ENTRY_PAYLOAD, "entry"),
         "0100" + text("n1") + "020001" + "0300" + text("t") + "0400" + text("c") + "0500" + text("tbl") + "060001" +
             "070002" + "0800" + text("s") + "0900" + text("g") + "0a00" + text("r") + "0b00" +
             text("murre.replicated_entry.v1") + "0c00" + text("entry") + "ffff"},
    };
    for (auto& c : cases) EXPECT_EQ(Hex(Body(*c.message)), c.body_hex) << c.name;
    // The error kind is the one byte 0x64 after the header's field id 1.
    EXPECT_EQ(Hex(Frame(ErrorResponse("x"))).substr(0, 6), "010064");
}

TEST(MurreFrame, EveryKindRoundTripsWithEveryFieldSet) {
    for (auto kind : kAllKinds) {
        auto original = Filled(kind);
        auto bytes = Frame(*original);
        auto copy = Read(bytes);
        // Checked with ASSERT because comparing the fields of two different kinds would say
        // nothing useful.
        ASSERT_EQ(copy->header.type, kind);
        EXPECT_EQ(Describe(*copy), Describe(*original)) << MessageTypeToString(kind);
        // Writing the copy again must give the same bytes, which also catches a difference that
        // the text form does not show.
        EXPECT_EQ(Frame(*copy), bytes) << MessageTypeToString(kind);
    }
}

TEST(MurreFrame, TheEnginesOwnChunksOfManyTypesRoundTrip) {
    auto messages = murre_test::EngineChunkMessages();
    ASSERT_EQ(messages.size(), 2u);
    for (auto& m : messages) {
        auto read = Read(m.bytes);
        // Cast checks the kind, so a message that is not a prepare response fails here instead of
        // being misread.
        auto& prepare = read->Cast<PrepareResponseMessage>();
        ASSERT_EQ(prepare.results.size(), 1u);
        EXPECT_EQ(prepare.results[0]->chunk.ToString(), m.text);
        EXPECT_EQ(prepare.result_types.size(), 23u);
    }
}

TEST(MurreFrame, DuckDbsCompressedVectorsReadBack) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    auto& chunk = wrapper->chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::BIGINT, LogicalType::VARCHAR});
    // Referencing a Value makes a constant vector: one stored value stands for the whole column.
    chunk.data[0].Reference(Value::BIGINT(42));
    // Stored as a start and a step; row 3, for example, is -100 + 3 * 7 = -79.
    chunk.data[1].Sequence(-100, 7, STANDARD_VECTOR_SIZE);
    Vector words(LogicalType::VARCHAR, 3);
    for (idx_t i = 0; i < 3; i++) words.SetValue(i, Value("word-" + std::to_string(i)));
    SelectionVector sel(STANDARD_VECTOR_SIZE);
    // Rows 0, 1, 2, 3 select word-0, word-1, word-2, word-0, so 3 stored strings serve the whole
    // column.
    for (idx_t i = 0; i < STANDARD_VECTOR_SIZE; i++) sel.set_index(i, i % 3);
    chunk.data[2].Dictionary(words, 3, sel, STANDARD_VECTOR_SIZE);
    chunk.SetCardinality(STANDARD_VECTOR_SIZE);
    // Must be taken before the wrapper is moved into the message below, since chunk is a reference
    // into it.
    auto text = chunk.ToString();
    AppendRequestMessage append("c", "s", "t", std::move(wrapper), "r");
    auto bytes = Frame(append);
    // Constant, sequence and dictionary forms keep the message small.
    EXPECT_LT(bytes.size(), 9000u);
    auto read = Read(bytes);
    EXPECT_EQ(read->Cast<AppendRequestMessage>().append_chunk->chunk.ToString(), text);
}

TEST(MurreFrame, DefaultsTakeNoBytesAndReadBackAsDefaults) {
    for (auto kind : kAllKinds) {
        auto empty = MurreMakeEmptyMessage(kind);
        // The reader refuses the two Raft RPC kinds when their source cluster ABI is 0, so they
        // cannot be read back with nothing set.
        if (kind == MessageType::RAFT_RPC_REQUEST) empty->Cast<RaftRpcRequestMessage>().source_cluster_abi = 12;
        if (kind == MessageType::RAFT_RPC_RESPONSE) empty->Cast<RaftRpcResponseMessage>().source_cluster_abi = 12;
        auto bytes = Frame(*empty);
        auto copy = Read(bytes);
        EXPECT_EQ(Describe(*copy), Describe(*empty)) << MessageTypeToString(kind);
    }
    // Another implementation may leave the success metadata out; a disconnect body never holds it.
    auto success = Read(murre_test::Header(10).End().bytes);
    EXPECT_EQ(success->Cast<SuccessResponse>().result_metadata, "");
    auto error = Read(murre_test::Header(100).End().bytes);
    EXPECT_EQ(error->Cast<ErrorResponse>().error.Type(), ExceptionType::INVALID_INPUT);
    EXPECT_EQ(error->Cast<ErrorResponse>().error.RawMessage(), "");
    // An error keeps only its raw message, as invalid input.
    auto io = Read(Frame(ErrorResponse(ErrorData(ExceptionType::IO, "disk gone"))));
    EXPECT_EQ(io->Cast<ErrorResponse>().error.Type(), ExceptionType::INVALID_INPUT);
    EXPECT_EQ(io->Cast<ErrorResponse>().error.RawMessage(), "disk gone");
}

TEST(MurreFrame, HeaderRules) {
    // An object without fields is just its end marker, so these two bytes form a complete empty
    // body.
    auto body = std::string("\xff\xff", 2);
    // A null expectation marks a frame that must be accepted. Where the query id is missing, the
    // reader meets the end marker and reports it as field id 65535. Kind 267 is 256 + 11: cut to
    // one byte it would pass as a disconnect, so the test demands a refusal.
    murre_test::ExpectReads({
        {"no type", Raw().Field(3).U(UINT64_MAX).End().bytes + body, "field id mismatch, expected: 1, got: 3"},
        {"no client_query_id", Raw().Field(1).U(11).End().bytes + body, "field id mismatch, expected: 3, got: 65535"},
        {"no connection_id", Raw().Field(1).U(11).Field(3).U(7).End().bytes + body, nullptr},
        {"unknown header property", Raw().Field(1).U(11).Field(3).U(7).Field(4).U(1).End().bytes + body,
         "expected end of object, but found field id: 4"},
        {"unknown body property", murre_test::Header(11).Field(1).U(1).End().bytes,
         "expected end of object, but found field id: 1"},
        {"body not ended", murre_test::Header(11).bytes, "not enough data"},
        {"a kind code above one byte", Raw().Field(1).U(267).Field(3).U(7).End().bytes + body, "malformed"},
        {"trailing bytes after the body", murre_test::Header(11).End().bytes + "junk", "4 bytes after its body"},
    });
    // These codes lie at the edges of the accepted ones, which are 1 to 4, 7 to 22 and 100.
    for (int kind : {0, 5, 6, 23, 99, 101, 255}) {
        auto failure = ReadFailure(murre_test::Header(static_cast<uint8_t>(kind)).End().bytes);
        EXPECT_EQ(failure.type, ExceptionType::SERIALIZATION) << kind;
        EXPECT_EQ(failure.message, "Unsupported type for message deserialization") << kind;
    }
    // 2^64 - 1 is the absent query id; 2^64 - 2 is a query id.
    DisconnectMessage m("c");
    m.header.client_query_id = optional_idx(UINT64_MAX - 1);
    EXPECT_EQ(Read(Frame(m))->header.client_query_id.GetIndex(), UINT64_MAX - 1);
    EXPECT_FALSE(Read(Frame(DisconnectMessage("c")))->header.client_query_id.IsValid());
}

TEST(MurreFrame, StreamsAndHeaderInstallation) {
    MemoryStream stream;
    SuccessResponse long_one(std::string(3000, 'x'));
    // More than 3000 bytes go in first, so that the shorter message written next leaves old bytes
    // behind it in the buffer.
    long_one.ToMemoryStream(stream);
    DisconnectMessage("c9").ToMemoryStream(stream);
    auto written = stream.GetPosition();
    // The position equals the size of the second message alone: ToMemoryStream starts at the
    // beginning of the stream instead of appending.
    EXPECT_EQ(written, Frame(DisconnectMessage("c9")).size());
    // Reading has to stop at the stream's position; the rest of the long message still lies behind
    // it. Afterwards the position is where it was before.
    auto read = MurreMessage::FromMemoryStream(stream);
    EXPECT_EQ(read->header.type, MessageType::DISCONNECT_MESSAGE);
    EXPECT_EQ(read->header.connection_id, "c9");
    EXPECT_EQ(stream.GetPosition(), written);

    // The body reader installs the header it is given.
    auto bytes = Frame(FetchRequestMessage("", hugeint_t(1, 2)));
    MurreMessageDeserializer deserializer(const_data_ptr_cast(bytes.data()), bytes.size());
    // Header and body are read in two steps on the same deserializer, in this order, because the
    // body starts where the header ended. In between, a caller may change the header, and the
    // message takes over the changed values.
    auto header = MurreMessage::DeserializeHeader(deserializer);
    header.connection_id = "session-from-router";
    header.client_query_id = optional_idx(3);
    auto message = MurreMessage::DeserializeMessage(deserializer, header);
    EXPECT_EQ(message->header.connection_id, "session-from-router");
    EXPECT_EQ(message->header.client_query_id.GetIndex(), 3u);
    EXPECT_EQ(message->Cast<FetchRequestMessage>().uuid, hugeint_t(1, 2));
}

TEST(MurreFrame, KindTextsAndCasts) {
    EXPECT_EQ(MessageTypeToString(MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE),
              "FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE");
    EXPECT_EQ(EnumUtil::FromString<MessageType>("ERROR_RESPONSE"), MessageType::ERROR_RESPONSE);
    EXPECT_EQ(EnumUtil::FromString<MessageType>("INVALID"), MessageType::INVALID);
    // The kind 0 can be parsed from its name, as the line above shows, but has no text in the
    // other direction.
    auto invalid = murre_test::FailureOf([] { MessageTypeToString(MessageType::INVALID); });
    EXPECT_EQ(invalid.type, ExceptionType::NOT_IMPLEMENTED);
    EXPECT_EQ(invalid.message, "Enum value of type MessageType: '0' not implemented");
    auto lower = murre_test::FailureOf([] { EnumUtil::FromString<MessageType>("error_response"); });
    EXPECT_EQ(lower.message, "Enum value of type MessageType: 'error_response' not implemented");
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int code = 0; code < 256; code++) {
        bool named = MessageTypeHasBody(static_cast<uint8_t>(code));
        EXPECT_EQ(named, (code >= 1 && code <= 4) || (code >= 7 && code <= 22) || code == 100) << code;
    }

    auto message = Read(Frame(SuccessResponse("ok")));
    EXPECT_EQ(message->Cast<SuccessResponse>().result_metadata, "ok");
    // The cast compares the kind stored in the message and throws, so a wrong guess does not
    // reinterpret the object.
    auto mismatch = murre_test::FailureOf([&] { message->Cast<PrepareResponseMessage>(); });
    EXPECT_EQ(mismatch.type, ExceptionType::INVALID_INPUT);
    EXPECT_EQ(mismatch.message, "Failed to cast message to type - message type mismatch");
}

TEST(MurreFrame, ConstructorsFillVersionsAndIdentity) {
    ConnectionRequestMessage request("token-1");
    // The version text is also part of the connection request's byte example above, so the two
    // expectations have to change together.
    EXPECT_EQ(request.client_duckdb_version, "v1.4.4");
    EXPECT_EQ(request.client_platform, DuckDB::Platform());
    EXPECT_EQ(request.min_supported_murre_version, 1u);
    EXPECT_EQ(request.max_supported_murre_version, 1u);
    auto response = Read(Frame(ConnectionResponseMessage("session-7")));
    // The session id given to the constructor travels in the header's connection id, not in the
    // body.
    EXPECT_EQ(response->header.connection_id, "session-7");
    EXPECT_EQ(response->Cast<ConnectionResponseMessage>().murre_version, 1u);
    PrepareResponseMessage prepare({LogicalType::INTEGER}, {"a"}, {}, false, hugeint_t(3));
    // This constructor takes no session, so the header stays empty until a caller fills it.
    EXPECT_TRUE(prepare.header.connection_id.empty());
    EXPECT_FALSE(prepare.header.client_query_id.IsValid());
}

TEST(MurreFrame, RaftRpcReaderChecks) {
    // A lease that passes the reader's checks. Its fifth value, the membership index, is 0 on
    // purpose: that alone does not make a lease incomplete.
    MurreFollowerReadLease grant{2, 9, 3, 100, 0, 1700000000000000, 100000};
    MurreFollowerReadLeaseRevocation none;
    auto request = [&](uint64_t abi, MurreFollowerReadLease g, MurreFollowerReadLeaseRevocation r) {
        return Frame(RaftRpcRequestMessage("g", 1, 2, "append_entries_request", "TRFM", false, abi, g, r));
    };
    // Changes a copy, so the cases start from the same valid lease and differ from it in one
    // field.
    auto with = [&](auto change) {
        auto g = grant;
        change(g);
        return g;
    };
    const char* incomplete = "Raft RPC request carries an incomplete follower read lease";
    const char* incomplete_revocation = "Raft RPC request carries an incomplete follower read lease revocation";
    // The incomplete messages can be written, and it is the reader that refuses them. A wholly
    // default lease means that none was sent and is accepted, but once one is present its fields
    // are checked: the duration must be exactly 100000, so 99999 and 100001 both fail. Revocations
    // and their acks follow the same pattern, with a generation of 0 or a third value of 0 being
    // refused.
    murre_test::ExpectReads({
        {"no ABI", request(0, grant, none), "Raft RPC request is missing its source cluster ABI"},
        {"no lease at all", request(12, {}, none), nullptr},
        {"lease with membership index 0", request(12, grant, none), nullptr},
        {"duration 99999", request(12, with([](auto& g) { g.duration_micros = 99999; }), none), incomplete},
        {"duration 100001", request(12, with([](auto& g) { g.duration_micros = 100001; }), none), incomplete},
        {"lease version 1", request(12, with([](auto& g) { g.version = 1; }), none), incomplete},
        {"lease generation 0", request(12, with([](auto& g) { g.generation = 0; }), none), incomplete},
        {"revocation without generation", request(12, {}, {2, 0, 3, 7}), incomplete_revocation},
        {"complete revocation", request(12, {}, {2, 1, 3, 7}), nullptr},
        {"response without ABI", Frame(RaftRpcResponseMessage("g", 2, 1, "x", false, "", "busy", 0, {})),
         "Raft RPC response is missing its source cluster ABI"},
        {"response ack incomplete", Frame(RaftRpcResponseMessage("g", 2, 1, "x", true, "p", "", 12, {2, 1, 0, 7})),
         "Raft RPC response carries an incomplete follower read lease revocation ack"},
    });
    // Without a lease none of properties 8-18 is written; a failed response writes neither 5 nor 6.
    auto plain = Hex(request(12, {}, none));
    // The last ten hex digits are five bytes: field id 7, the value 12 (0c) and the end marker.
    // The ABI is therefore the last field written.
    EXPECT_EQ(plain.substr(plain.size() - 10), "07000cffff");
    auto refused = Hex(Frame(RaftRpcResponseMessage("g", 2, 1, "x", false, "", "busy", 12, {})));
    // A field with id 5 would have to appear as 0500 in the hex text, so finding no such text
    // proves that it is absent.
    EXPECT_EQ(refused.find("0500"), std::string::npos);
    EXPECT_EQ(refused.find("0600"), std::string::npos);
}

TEST(MurreFrame, LeaseStampsTravelOnlyWhenSet) {
    MurreFollowerReadLease grant{2, 9, 3, 100, 7, 1700000000000000, 100000};
    // Framed before the stamp is set on the next line, so the two frames differ only by the stamp.
    auto plain = Frame(RaftRpcRequestMessage("g", 1, 2, "append_entries_request", "TRFM", false, 12, grant, {}));
    grant.echo_stamp = 0x1234000000abcdefULL;
    auto stamped = Frame(RaftRpcRequestMessage("g", 1, 2, "append_entries_request", "TRFM", false, 12, grant, {}));
    EXPECT_NE(plain, stamped);
    EXPECT_NE(Hex(stamped).find("1300"), std::string::npos);  // property 19
    auto read = Read(stamped);
    // The stamp uses high and low bits of the 64, so a reader that cut it to 32 bits would fail
    // here.
    EXPECT_EQ(read->Cast<RaftRpcRequestMessage>().follower_read_lease.echo_stamp, 0x1234000000abcdefULL);
    // A frame without the property reads back as stamp 0, which is why 0 can stand for "not set".
    EXPECT_EQ(Read(plain)->Cast<RaftRpcRequestMessage>().follower_read_lease.echo_stamp, 0u);

    RaftRpcResponseMessage response("g", 2, 1, "x", true, "p", "", 12, {});
    const auto unstamped = Frame(response);
    response.responder_stamp = 0x0001000000000042ULL;
    const auto with_stamp = Frame(response);
    EXPECT_EQ(Hex(unstamped).find("0d00"), std::string::npos);  // property 13 absent
    EXPECT_EQ(Read(with_stamp)->Cast<RaftRpcResponseMessage>().responder_stamp,
              0x0001000000000042ULL);
    // As with the lease, a response without the property reads back with stamp 0.
    EXPECT_EQ(Read(unstamped)->Cast<RaftRpcResponseMessage>().responder_stamp, 0u);
}

TEST(MurreFrame, DuckDbsOwnReaderReadsOurChunks) {
    MurreChunkList chunks;
    chunks.push_back(SampleChunk(2048));
    // A null entry next to a real one tests the presence flag that precedes a chunk in the list.
    chunks.push_back(nullptr);
    PrepareResponseMessage message({LogicalType::BIGINT, LogicalType::VARCHAR}, {"n", "s"}, std::move(chunks), true,
                                   hugeint_t(7, 9));
    auto bytes = Frame(message);
    // The stream works directly on the memory of bytes, so bytes must stay alive and unchanged
    // while the reader is in use.
    MemoryStream stream(data_ptr_cast(bytes.data()), bytes.size());
    BinaryDeserializer reader(stream);
    reader.Begin();
    EXPECT_EQ(reader.ReadProperty<uint8_t>(1, "type"), 4);
    // The connection id is empty and so not written; the reader goes straight from field 1 to
    // field 3. The maximum value is the absent query id.
    EXPECT_EQ(reader.ReadProperty<uint64_t>(3, "client_query_id"), UINT64_MAX);
    reader.End();
    // Starts the body, a second object in the same stream. Its fields have to be requested in
    // ascending id order, since the reader only moves forward.
    reader.Begin();
    auto types = reader.ReadProperty<vector<LogicalType>>(1, "result_types");
    auto names = reader.ReadProperty<vector<string>>(2, "result_names");
    EXPECT_TRUE(reader.ReadProperty<bool>(3, "needs_more_fetch"));
    vector<unique_ptr<DataChunk>> read_chunks;
    reader.ReadList(4, "results", [&](Deserializer::List& list, idx_t) {
        // A false flag is the whole entry: nothing follows it, so reading an object here would
        // consume the bytes of the next field.
        if (!list.ReadElement<bool>()) {
            read_chunks.push_back(nullptr);
            return;
        }
        auto chunk = make_uniq<DataChunk>();
        // A present chunk is nested twice: a wrapper object whose field 300 holds the chunk's own
        // object.
        list.ReadObject([&](Deserializer& wrapper) {
            wrapper.ReadObject(300, "chunk", [&](Deserializer& object) { chunk->Deserialize(object); });
        });
        read_chunks.push_back(std::move(chunk));
    });
    EXPECT_EQ(reader.ReadProperty<hugeint_t>(5, "result_uuid"), hugeint_t(7, 9));
    reader.End();
    EXPECT_EQ(types, (vector<LogicalType>{LogicalType::BIGINT, LogicalType::VARCHAR}));
    EXPECT_EQ(names, (vector<string>{"n", "s"}));
    ASSERT_EQ(read_chunks.size(), 2u);
    // The original chunk was moved into the message, so an equal one is built again for
    // comparison; SampleChunk must give the same rows for the same count.
    EXPECT_EQ(read_chunks[0]->ToString(), SampleChunk(2048)->chunk.ToString());
    EXPECT_EQ(read_chunks[1], nullptr);
}
