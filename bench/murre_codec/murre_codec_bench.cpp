// The Murre codecs side by side with DuckDB's own reader and plain protobuf on the same bytes:
// what the bounds and checks of the hostile-input reader cost.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/fnv1a.hpp"
#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/serializer/binary_deserializer.hpp"
#include "extensions/murre/wire/murre_message_kinds.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

using namespace duckdb;

namespace {

using Clock = std::chrono::steady_clock;

// Best of several rounds, in seconds per call.
double PerCall(int calls, const std::function<void()>& f) {
    // The loop keeps the lowest average of seven rounds, since other load on the machine can only
    // make a round slower. The first round always replaces the huge start value. The indirect call
    // through f is part of every figure, so it falls on both sides of a ratio alike. calls must be
    // above zero, because it is the divisor.
    double best = 1e30;
    for (int round = 0; round < 7; round++) {
        auto start = Clock::now();
        for (int i = 0; i < calls; i++) f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / calls);
    }
    return best;
}

// Serializes the message and copies out only the bytes up to the stream position, because the
// stream's buffer may be larger than what was written. The copy lets the result outlive the local
// stream.
std::string Framed(const MurreMessage& message) {
    MemoryStream stream;
    message.ToMemoryStream(stream);
    return std::string(const_char_ptr_cast(stream.GetData()), stream.GetPosition());
}

// Builds the message that both readers are timed on: one full chunk with a fixed-width integer, a
// string and a floating-point column, so that plain copies and string handling both count.
unique_ptr<PrepareResponseMessage> PrepareOf2048Rows() {
    vector<LogicalType> types{LogicalType::BIGINT, LogicalType::VARCHAR, LogicalType::DOUBLE};
    auto wrapper = make_uniq<DataChunkWrapper>();
    wrapper->chunk.Initialize(Allocator::DefaultAllocator(), types);
    auto ints = FlatVector::GetData<int64_t>(wrapper->chunk.data[0]);
    auto doubles = FlatVector::GetData<double>(wrapper->chunk.data[2]);
    for (idx_t i = 0; i < STANDARD_VECTOR_SIZE; i++) {
        ints[i] = static_cast<int64_t>(i * 7919);
        doubles[i] = static_cast<double>(i) / 3.0;
        // AddString copies the text into the vector's own string heap, so the temporary may die at
        // the end of the statement. Even the shortest value, "session-0-tool-call-name", has 24
        // characters, more than the 12 a string_t holds inline, so each row costs the readers an
        // out-of-line string.
        FlatVector::GetData<string_t>(wrapper->chunk.data[1])[i] =
            StringVector::AddString(wrapper->chunk.data[1], "session-" + std::to_string(i) + "-tool-call-name");
    }
    // The columns were filled through raw pointers, which leave the chunk's row count alone.
    // Without this line the chunk would count as empty.
    wrapper->chunk.SetCardinality(STANDARD_VECTOR_SIZE);
    MurreChunkList chunks;
    chunks.push_back(std::move(wrapper));
    return make_uniq<PrepareResponseMessage>(types, vector<string>{"id", "name", "score"}, std::move(chunks), false,
                                             hugeint_t(1, 2));
}

// DuckDB's own reader over the same bytes, the way a peer without our checks would read them.
void ReadWithDuckDb(const std::string& bytes) {
    // This stream reads the caller's buffer in place, so bytes must outlive the call. The
    // const_cast is there because the constructor takes a mutable pointer; the deserializer only
    // reads.
    MemoryStream stream(data_ptr_cast(const_cast<char*>(bytes.data())), bytes.size());
    BinaryDeserializer reader(stream);
    // The message is two serialized objects in a row, header and then body, so each needs its own
    // Begin and End pair. The field numbers and their order below must follow what the writer
    // emits, or the deserializer throws.
    reader.Begin();
    MessageHeader::Deserialize(reader);
    reader.End();
    reader.Begin();
    auto types = reader.ReadPropertyWithDefault<vector<LogicalType>>(1, "result_types");
    auto names = reader.ReadPropertyWithDefault<vector<string>>(2, "result_names");
    reader.ReadPropertyWithDefault<bool>(3, "needs_more_fetch");
    vector<unique_ptr<DataChunk>> chunks;
    reader.ReadOptionalList(4, "results", [&](Deserializer::List& list, idx_t) {
        // Each list element is a nullable pointer, written as a presence flag followed by the
        // object. A false flag has no object behind it, so nothing more may be read for that
        // element.
        if (!list.ReadElement<bool>()) return;
        auto chunk = make_uniq<DataChunk>();
        list.ReadObject([&](Deserializer& wrapper) {
            wrapper.ReadObject(300, "chunk", [&](Deserializer& object) { chunk->Deserialize(object); });
        });
        // Keeping the chunks until the function returns makes their allocation and release part of
        // the measured time.
        chunks.push_back(std::move(chunk));
    });
    reader.ReadProperty<hugeint_t>(5, "result_uuid");
    reader.End();
}

// Prints one comparison from two times in seconds. With ours at 1.3e-6 and reference at 1.0e-6 the
// line shows 1.30 us, 1.00 us and 1.30x, so a ratio above one means Murre is slower. The aim is
// only printed as text and does not affect the exit code.
void Row(const char* name, double ours, double reference, const char* aim) {
    std::printf("%-44s %10.2f us %10.2f us %6.2fx   %s\n", name, ours * 1e6, reference * 1e6, ours / reference, aim);
}

}  // namespace

int main() {
    std::printf("%-44s %13s %13s %7s   %s\n", "", "Murre", "reference", "ratio", "aim");

    // PREPARE_RESPONSE of 2048 rows (BIGINT, VARCHAR, DOUBLE).
    auto prepare = PrepareOf2048Rows();
    // The same bytes go to both readers below, and they are framed once outside the timing.
    auto prepare_bytes = Framed(*prepare);
    MemoryStream write_stream;
    double write = PerCall(200, [&] { prepare->ToMemoryStream(write_stream); });
    double ours =
        PerCall(200, [&] { MurreMessage::FromBytes(const_data_ptr_cast(prepare_bytes.data()), prepare_bytes.size()); });
    double duckdb = PerCall(200, [&] { ReadWithDuckDb(prepare_bytes); });
    std::printf("PREPARE_RESPONSE 2048 rows: %zu bytes, written in %.2f us\n", prepare_bytes.size(), write * 1e6);
    Row("  read (bounded, chunk checks) vs DuckDB", ours, duckdb, "<= 1.3x");

    // 1 MiB TYPED_MUTATION_REQUEST written and read back.
    TypedMutationRequestMessage mutation("c", 3, "request-1", std::string(1 << 20, 'p'), "catalog", "7", "group", "");
    // One stream serves all the round trips, so its buffer can be reused from call to call. The
    // read uses the bytes that the write just before it left there.
    MemoryStream mutation_stream;
    double round_trip = PerCall(200, [&] {
        mutation.ToMemoryStream(mutation_stream);
        MurreMessage::FromBytes(mutation_stream.GetData(), mutation_stream.GetPosition());
    });
    // The payload size is counted once although it is both written and read. A round trip of 500
    // us gives 1048576 / 0.0005 / 1e9, about 2.10 GB/s, in decimal gigabytes.
    std::printf("%-44s %10.2f GB/s %23s   >= 2 GB/s\n", "TYPED_MUTATION_REQUEST 1 MiB round trip",
                (1 << 20) / round_trip / 1e9, "");

    // Replicated entries against plain protobuf on the same message.
    auto prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("murre.raft.v1.ReplicatedEntry"));
    // The plain message is created from its registered descriptor by name, so no generated header
    // is needed here, but the generated code must be linked in for the lookup to find it.
    std::unique_ptr<google::protobuf::Message> plain(prototype->New());
    MurreReplicatedEntry big;
    big.group_id = "group-a";
    big.catalog_id = "catalog-main";
    big.tenant_id = "tenant-7";
    big.request_id = "client:append:main.t:2:ssalt/epoch/1/bucket/3";
    big.payload = std::string(64 << 10, 'x');
    auto golden_bytes = *qm::hex::decode_spaced(MurreReplicatedEntryGoldenHex());
    struct EntryCase {
        const char* name;
        MurreReplicatedEntry entry;
    };
    EntryCase entries[] = {{"golden entry", MurreDecodeReplicatedEntry(golden_bytes)}, {"64 KiB payload", big}};
    for (auto& c : entries) {
        auto bytes = MurreEncodeReplicatedEntry(c.entry);
        // Filling the plain message from the Murre encoding gives both encoders the same fields to
        // write.
        plain->ParseFromString(bytes);
        // Large entries get fewer calls to keep the run short: the 64 KiB payload is over 4096
        // bytes and takes 2000 calls per round, or 14000 over the seven rounds.
        int calls = bytes.size() > 4096 ? 2000 : 100000;
        std::string out;
        double encode = PerCall(calls, [&] { out = MurreEncodeReplicatedEntry(c.entry); });
        double plain_encode = PerCall(calls, [&] { plain->SerializeToString(&out); });
        double decode = PerCall(calls, [&] { MurreDecodeReplicatedEntry(bytes); });
        double plain_decode = PerCall(calls, [&] { plain->ParseFromString(bytes); });
        double seal = PerCall(calls, [&] {
            // The volatile store uses the hash, so the optimizer cannot drop the computation.
            volatile auto h = qm::fnv1a64(bytes);
            (void)h;
        });
        std::printf("ReplicatedEntry, %s: %zu bytes, FNV-1a over them alone %.2f us\n", c.name, bytes.size(),
                    seal * 1e6);
        Row("  encode vs SerializeToString", encode, plain_encode, "<= 2.5x");
        Row("  decode vs ParseFromString", decode, plain_decode, "<= 2.5x");
    }

    // A rejection with three details, written and read back from its user-facing text.
    double rejection = PerCall(100000, [&] {
        std::vector<MurreRejectionDetail> details{
            {"response_type", "ERROR_RESPONSE"}, {"operation", "connection_cache"}, {"reason", "empty error response"}};
        MurreRejection written;
        written.present = true;
        written.rejection_class = 11;
        written.text = MurreFormatRejection(11, details);
        auto message = "IO Error: " + MurreFormatRejectionMessage(written);
        // Every round trip is checked, so the printed time cannot come from a text that was no
        // longer recognized as a rejection.
        if (!MurreExtractRejection(message).present) std::abort();
    });
    std::printf("%-44s %10.2f us %23s   <= 2 us\n", "rejection, 3 details, written and extracted", rejection * 1e6, "");
    return 0;
}
