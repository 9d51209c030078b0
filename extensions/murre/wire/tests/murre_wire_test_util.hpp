/*
 * Shared by the wire tests: turns messages into bytes and back, turns exceptions into values, and
 * builds sample data. Frame and Read are the two directions, and ReadFailure and ExpectReads run
 * Read over bytes that may be refused. Raw and Header write DuckDB's binary encoding by hand for
 * such bytes. Filled makes a message of a given kind by sending a Filler through its properties,
 * and EngineChunkMessages frames real query results.
 */
#pragma once
// Helpers of the wire tests: hex, framing to bytes and back, and a writer of raw DuckDB binary
// serialisation for bytes that our own writer would never produce.
#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/wire/murre_message_kinds.hpp"

namespace murre_test {

inline std::string Hex(const std::string& bytes) {
    return qm::hex::encode(bytes);
}

// Takes the decoded value without checking for failure, so the argument has to be well-formed hex.
inline std::string Unhex(const std::string& hex) {
    return qm::hex::decode_spaced(hex).value();
}

// The position after writing is the number of bytes produced. They are copied out with that
// length, so zero bytes stay and the result outlives the stream.
inline std::string Frame(const duckdb::MurreMessage& message) {
    duckdb::MemoryStream stream;
    message.ToMemoryStream(stream);
    return std::string(duckdb::const_char_ptr_cast(stream.GetData()), stream.GetPosition());
}

inline duckdb::unique_ptr<duckdb::MurreMessage> Read(const std::string& bytes) {
    return duckdb::MurreMessage::FromBytes(duckdb::const_data_ptr_cast(bytes.data()), bytes.size());
}

// The exception a read raises, as DuckDB's ErrorData sees it; INVALID when nothing is raised.
struct Failure {
    // INVALID doubles as the mark for "nothing was thrown", which the tests check for on success.
    duckdb::ExceptionType type = duckdb::ExceptionType::INVALID;
    std::string message;
};

template <class F>
Failure FailureOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        duckdb::ErrorData data(e);
        // RawMessage leaves out the "... Error: " prefix, so expected texts are written without
        // it. An exception not derived from std::exception passes through uncaught.
        return {data.Type(), data.RawMessage()};
    }
    return {};
}

inline Failure ReadFailure(const std::string& bytes) {
    return FailureOf([&] { Read(bytes); });
}

// Bytes that must read (failure null) or be refused with a serialization error naming `failure`.
struct ReadCase {
    const char* name;
    std::string bytes;
    const char* failure;
};

inline void ExpectReads(const std::vector<ReadCase>& cases) {
    for (auto& c : cases) {
        auto failure = ReadFailure(c.bytes);
        // A null failure must leave the loop body here, since find below would read it as a
        // string.
        if (!c.failure) {
            EXPECT_EQ(failure.type, duckdb::ExceptionType::INVALID) << c.name << ": " << failure.message;
            continue;
        }
        EXPECT_EQ(failure.type, duckdb::ExceptionType::SERIALIZATION) << c.name << ": " << failure.message;
        EXPECT_NE(failure.message.find(c.failure), std::string::npos) << c.name << ": " << failure.message;
    }
}

// DuckDB's binary encoding written by hand.
class Raw {
   public:
    // Field ids are two bytes, low byte first, and not varints: id 1 is 01 00.
    Raw& Field(uint16_t id) {
        bytes += static_cast<char>(id & 0xFF);
        bytes += static_cast<char>(id >> 8);
        return *this;
    }
    // The id 0xFFFF ends an object, so each object that is opened by hand needs its own End().
    Raw& End() { return Field(0xFFFF); }
    // Unsigned LEB128: seven bits per byte, lowest first, with the top bit set while more follow.
    // 300 becomes ac 02. The do-while makes 0 write one byte instead of none.
    Raw& U(uint64_t v) {
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            if (v) b |= 0x80;
            bytes += static_cast<char>(b);
        } while (v);
        return *this;
    }
    // Signed LEB128, which relies on >> keeping the sign of v.
    Raw& I(int64_t v) {
        bool more = true;
        while (more) {
            uint8_t b = v & 0x7F;
            v >>= 7;
            // Stops once the rest is pure sign and bit 6 of this byte already shows that sign. 64
            // leaves v = 0 but has bit 6 set, which would read as negative, so it takes two bytes,
            // c0 00; -64 fits into the single byte 40.
            more = !((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40)));
            if (more) b |= 0x80;
            bytes += static_cast<char>(b);
        }
        return *this;
    }
    Raw& Byte(uint8_t b) {
        bytes += static_cast<char>(b);
        return *this;
    }
    // Length as a varint, then the bytes. Bytes() below adds no length, which suits pieces that
    // are already encoded.
    Raw& S(const std::string& s) {
        U(s.size());
        bytes += s;
        return *this;
    }
    Raw& Bytes(const std::string& s) {
        bytes += s;
        return *this;
    }
    std::string bytes;
};

// Header object of a message of that kind code, no connection id, no client query id.
inline Raw Header(uint8_t kind) {
    Raw r;
    r.Field(1).U(kind).Field(3).U(UINT64_MAX).End();
    return r;
}

using namespace duckdb;

// Numbers are 0, 3, 6 and so on; the text is NULL in rows 0, 3, 6, so a one-row chunk has only a
// NULL there. rows must fit the default chunk capacity of one vector.
inline duckdb::unique_ptr<DataChunkWrapper> SampleChunk(idx_t rows) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    wrapper->chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
    for (idx_t i = 0; i < rows; i++) {
        wrapper->chunk.SetValue(0, i, Value::BIGINT(static_cast<int64_t>(i) * 3));
        wrapper->chunk.SetValue(1, i, i % 3 == 0 ? Value() : Value("row-" + std::to_string(i)));
    }
    // SetValue does not set the row count, so without this the chunk would count as empty.
    wrapper->chunk.SetCardinality(rows);
    return wrapper;
}

// Every field set to a value that differs from its default, and from the other fields.
class Filler {
   public:
    template <class T>
    void Required(field_id_t id, const char* tag, T& v) {
        Field(id, tag, v);
    }
    template <class T>
    void AlwaysWritten(field_id_t id, const char* tag, T& v) {
        Field(id, tag, v);
    }
    // Property rules are accepted but not run, because the values are chosen by type and not by
    // meaning.
    template <class F>
    void Check(F&&) {}
    // The overload is chosen by the property's exact type, so a property of a new type needs its
    // own Field. Values are picked to catch narrowing and cut-offs: the string ends in a zero
    // byte, 70000 needs more than 16 bits and 2^40 more than 32. The uint8_t value stays distinct
    // without wrapping for ids up to 55.
    void Field(field_id_t id, const char*, string& v) { v = "value-" + std::to_string(id) + std::string(1, '\0'); }
    void Field(field_id_t, const char*, bool& v) { v = true; }
    void Field(field_id_t id, const char*, uint8_t& v) { v = static_cast<uint8_t>(200 + id); }
    void Field(field_id_t id, const char*, uint32_t& v) { v = 70000u + id; }
    void Field(field_id_t id, const char*, uint64_t& v) { v = (uint64_t(1) << 40) + id; }
    void Field(field_id_t id, const char*, optional_idx& v) { v = optional_idx(1000 + id); }
    void Field(field_id_t id, const char*, hugeint_t& v) { v = hugeint_t(-static_cast<int64_t>(id), 5); }
    void Field(field_id_t id, const char*, vector<string>& v) { v = {"first-" + std::to_string(id), ""}; }
    void Field(field_id_t, const char*, vector<LogicalType>& v) {
        v = {LogicalType::BIGINT, LogicalType::LIST(LogicalType::VARCHAR), LogicalType::DECIMAL(18, 3)};
    }
    void Field(field_id_t, const char*, duckdb::unique_ptr<DataChunkWrapper>& v) { v = SampleChunk(5); }
    // The null entry in the middle makes a reader prove that it keeps absent chunks and their
    // position.
    void Field(field_id_t, const char*, MurreChunkList& v) {
        v.clear();
        v.push_back(SampleChunk(7));
        v.push_back(nullptr);
        v.push_back(SampleChunk(1));
    }
};

// Kept by hand: a new message kind is reached by loops over this list only after it is added here.
inline const MessageType kAllKinds[] = {
    MessageType::CONNECTION_REQUEST,
    MessageType::CONNECTION_RESPONSE,
    MessageType::PREPARE_REQUEST,
    MessageType::PREPARE_RESPONSE,
    MessageType::FETCH_REQUEST,
    MessageType::FETCH_RESPONSE,
    MessageType::APPEND_REQUEST,
    MessageType::SUCCESS_RESPONSE,
    MessageType::DISCONNECT_MESSAGE,
    MessageType::RAFT_RPC_REQUEST,
    MessageType::RAFT_RPC_RESPONSE,
    MessageType::TYPED_MUTATION_REQUEST,
    MessageType::FORWARDED_TYPED_MUTATION_REQUEST,
    MessageType::FORWARDED_READ_INDEX_REQUEST,
    MessageType::FORWARDED_READ_INDEX_RESPONSE,
    MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST,
    MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE,
    MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST,
    MessageType::RAFT_RPC_BATCH_REQUEST,
    MessageType::RAFT_RPC_BATCH_RESPONSE,
    MessageType::ERROR_RESPONSE,
};

// A message of every kind with every field set, valid for its reader.
inline duckdb::unique_ptr<MurreMessage> Filled(MessageType kind) {
    auto m = MurreMakeEmptyMessage(kind);
    m->header.connection_id = "conn-" + MessageTypeToString(kind);
    m->header.client_query_id = optional_idx(42);
    Filler filler;
    // Runs before the leases are assigned, so the complete values below are the ones that remain.
    MurreVisitMessageProperties(*m, filler);
    // Leases travel complete or not at all.
    MurreFollowerReadLease grant{2, 9, 3, 100, 0, 1700000000000000, 100000};
    MurreFollowerReadLeaseRevocation revocation{2, 8, 3, 7};
    if (kind == MessageType::RAFT_RPC_REQUEST) {
        auto& r = m->Cast<RaftRpcRequestMessage>();
        r.follower_read_lease = grant;
        r.follower_read_lease_revocation = revocation;
    } else if (kind == MessageType::RAFT_RPC_RESPONSE) {
        m->Cast<RaftRpcResponseMessage>().follower_read_lease_revocation_ack = revocation;
    }
    return m;
}

// Result chunks of the engine itself over many types (nested, ENUM, UNION, DECIMAL widths, NULLs),
// each framed as a PREPARE_RESPONSE, with the chunk's text to compare a read-back copy with.
struct EngineChunk {
    std::string bytes;
    std::string text;
};

// 3000 rows are more than one standard vector of 2048, so the result spans several chunks and the
// last is not full.
inline std::vector<EngineChunk> EngineChunkMessages() {
    DuckDB db(nullptr);
    Connection con(db);
    // Has to come first, as the query below casts to mood. That cast picks its label with i % 3 +
    // 1 because list positions start at 1.
    con.Query("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')");
    auto result = con.Query(R"(
        SELECT (i % 100)::TINYINT AS t, CASE WHEN i % 5 = 0 THEN NULL ELSE i END AS n, i::HUGEINT * 1000000000000 AS h,
               i::UHUGEINT AS uh, (i / 3)::DECIMAL(4, 1) AS d4, (i / 7)::DECIMAL(18, 3) AS d18,
               (i / 11)::DECIMAL(38, 10) AS d38, i / 2 AS dbl, 'text-' || i AS s, [i, i + 1, NULL] AS l,
               {'a': i, 'b': 'x' || i} AS st, MAP {'k' || (i % 3): i} AS m, [i, i * 2]::INTEGER[2] AS arr,
               (['sad', 'ok', 'happy'])[i % 3 + 1]::mood AS e,
               CASE WHEN i % 2 = 0 THEN union_value(num := i)::UNION(num INTEGER, str VARCHAR)
                    ELSE union_value(str := 'u' || i)::UNION(num INTEGER, str VARCHAR) END AS u,
               DATE '2024-01-01' + i::INTEGER AS dt, TIMESTAMP '2024-01-01 10:00:00' + INTERVAL (i) SECOND AS ts,
               INTERVAL (i) MINUTE AS iv, '6ba7b810-9dad-11d1-80b4-00c04fd430c8'::UUID AS id, 'bytes\x00'::BLOB AS b,
               '1011'::BIT AS bits, [[i], [], NULL] AS ll, {'inner': {'x': [i]}} AS deep
        FROM range(3000) r(i))");
    std::vector<EngineChunk> out;
    while (auto chunk = result->Fetch()) {
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Move(*chunk);
        // Taken before the wrapper is moved into the message, after which it is no longer
        // reachable here.
        auto text = wrapper->chunk.ToString();
        MurreChunkList chunks;
        chunks.push_back(std::move(wrapper));
        PrepareResponseMessage message(result->types, result->names, std::move(chunks), true, hugeint_t(1));
        out.push_back({Frame(message), text});
    }
    return out;
}

}  // namespace murre_test
