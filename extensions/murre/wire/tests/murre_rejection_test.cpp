/*
 * Tests the text form of a rejection in both directions: a class and its key/value details become
 * one comma-separated line, and that line is read back either alone or from inside a user-facing
 * error message. The writer throws on input it cannot represent, while the reader does not throw
 * in these tests and returns a rejection whose present flag is false. The reader accepts just the
 * form the writer would produce, so a limit or an escaping rule has to change on both sides
 * together. The last tests cover the helpers that sort failures by their rejection or message
 * text.
 */
#include <gtest/gtest.h>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/tests/murre_wire_test_util.hpp"

using namespace duckdb;

namespace {

using Details = std::vector<MurreRejectionDetail>;

// Takes the details by value, so tests can pass braced lists in any order and keep their own copy
// unchanged.
std::string Format(uint8_t cls, Details details) {
    return MurreFormatRejection(cls, details);
}

// Hands over pointer and length, so the reader works from an explicit size.
MurreRejection Decode(const std::string& text) {
    return MurreDecodeRejection(text.data(), text.size());
}

// The canonical text of class 11, with its details in key order. The writer test has to produce
// it, and the extraction test starts from it.
const char* kExample =
    "murre_rejection_v1,forward_protocol_failed,fail_fast,operation=connection_cache,reason=empty_error_response,"
    "response_type=ERROR_RESPONSE";

}  // namespace

TEST(MurreRejection, WriterSortsEncodesAndCuts) {
    // The details go in with response_type first and must come out sorted by key, so equal
    // rejections give equal text.
    EXPECT_EQ(Format(11, {{"response_type", "ERROR_RESPONSE"},
                          {"operation", "connection_cache"},
                          {"reason", "empty_error_response"}}),
              kExample);
    // The class decides the third word, and the caller has no say in it: class 0 gives retry_later
    // and class 3 fail_fast.
    EXPECT_EQ(Format(0, {}), "murre_rejection_v1,not_leader,retry_later");
    EXPECT_EQ(Format(3, {}), "murre_rejection_v1,proposal_overloaded,fail_fast");
    // Bytes outside the plain set become % and two upper-case hex digits. The explicit length 2 is
    // needed, as a string built from the bare literal would stop at its null byte.
    EXPECT_EQ(Format(6, {{"a", "x y/z"}, {"b", ""}, {"c", std::string("\0\xff", 2)}}),
              "murre_rejection_v1,request_rejected,fail_fast,a=x%20y%2Fz,b=,c=%00%FF");
    std::string exact(1024, 'v'), over(1025, 'v');
    EXPECT_EQ(Format(6, {{"k", exact}}), "murre_rejection_v1,request_rejected,fail_fast,k=" + exact);
    // Values are cut before encoding to 1024 bytes, marker included: 1012 bytes of the value plus
    // the 12 of "...truncated". Exactly 1024 bytes pass uncut.
    EXPECT_EQ(Format(6, {{"k", over}}),
              "murre_rejection_v1,request_rejected,fail_fast,k=" + std::string(1012, 'v') + "...truncated");
    // A marker inside a value is encoded, so it cannot be mistaken for the embedded form.
    auto marker = Format(0, {{"detail", "[murre_rejection=x]"}});
    EXPECT_EQ(marker, "murre_rejection_v1,not_leader,retry_later,detail=%5Bmurre_rejection%3Dx%5D");
    // Goes the whole way round: text, user message, extraction and lookup, where the lookup
    // returns the value with its escapes undone.
    auto back = MurreExtractRejection(MurreFormatRejectionMessage(Decode(marker)));
    EXPECT_TRUE(back.present);
    EXPECT_EQ(MurreFindRejectionDetail(back, "detail"), "[murre_rejection=x]");
    // The pointer-and-count entry point has to sort in the same way.
    MurreRejectionDetail raw[] = {{"z", "1"}, {"a", "2"}};
    EXPECT_EQ(MurreEncodeRejection(1, raw, 2), "murre_rejection_v1,forward_overloaded,retry_later,a=2,z=1");
}

TEST(MurreRejection, WriterRefusalsAreInvalidInput) {
    Details seventeen;
    // The keys k100 to k116 are valid and distinct, so the count is the one rule broken.
    for (int i = 0; i < 17; i++) seventeen.emplace_back("k" + std::to_string(100 + i), "v");
    struct Case {
        const char* name;
        uint8_t cls;
        Details details;
        const char* failure;
    };
    // Cases that break two rules fix the order of the checks: first the number of details, then
    // the class, then the keys. The classes end at 13.
    Case cases[] = {
        {"17 details", 0, seventeen, "murre rejection has too many details"},
        {"17 details and an unknown class", 200, seventeen, "murre rejection has too many details"},
        {"class 14", 14, {}, "unknown murre rejection class"},
        {"an unknown class before a bad key", 14, {{"", "v"}}, "unknown murre rejection class"},
        {"an empty key", 0, {{"", "v"}}, "invalid or duplicate murre rejection detail key"},
        {"a key starting with a digit", 0, {{"1a", "v"}}, "invalid or duplicate murre rejection detail key"},
        {"an upper-case key", 0, {{"aB", "v"}}, "invalid or duplicate murre rejection detail key"},
        {"a key of 65 bytes", 0, {{std::string(65, 'a'), "v"}}, "invalid or duplicate murre rejection detail key"},
        {"a repeated key", 0, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, "invalid or duplicate murre rejection detail key"},
    };
    for (auto& c : cases) {
        auto failure = murre_test::FailureOf([&] { Format(c.cls, c.details); });
        EXPECT_EQ(failure.type, ExceptionType::INVALID_INPUT) << c.name;
        EXPECT_EQ(failure.message, c.failure) << c.name;
    }
    // The largest rejection there can be (16 details, 64-byte keys, values that encode to 3072
    // bytes) stays below the 65,536-byte bound.
    Details largest;
    // A space encodes to three bytes, so 1024 of them become 3072, and the keys are 61 + 3 = 64
    // bytes. Sixteen details of 1 + 64 + 1 + 3072 bytes come to 50,208, which leaves room for the
    // prefix.
    for (int i = 0; i < 16; i++)
        largest.emplace_back(std::string(61, 'a') + std::to_string(100 + i), std::string(1024, ' '));
    auto text = Format(13, largest);
    EXPECT_LT(text.size(), 65536u);
    EXPECT_EQ(Decode(text).details.size(), 16u);
}

TEST(MurreRejection, ReaderInvertsTheWriter) {
    // Listed out of order, so the index checks below rely on sorting: group, group_in_flight,
    // max_per_group, reason.
    Details details{{"reason", "a b"}, {"group", "g/1"}, {"group_in_flight", ""}, {"max_per_group", "4"}};
    auto text = Format(2, details);
    auto r = Decode(text);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.rejection_class, 2);
    EXPECT_TRUE(r.retry_later);
    EXPECT_EQ(r.text, text);
    ASSERT_EQ(r.details.size(), 4u);
    EXPECT_EQ(r.details[0], (MurreRejectionDetail{"group", "g/1"}));
    EXPECT_EQ(r.details[3], (MurreRejectionDetail{"reason", "a b"}));
    EXPECT_EQ(MurreFindRejectionDetail(r, "max_per_group"), "4");
    EXPECT_EQ(MurreFindRejectionDetail(r, "grouq"), "");  // sorts between two present keys
    EXPECT_EQ(MurreFindRejectionDetail(r, "zz"), "");
    auto fail_fast = Decode("murre_rejection_v1,proposal_overloaded,fail_fast");
    EXPECT_EQ(fail_fast.rejection_class, 3);
    EXPECT_FALSE(fail_fast.retry_later);
    // Sixteen details is the largest accepted number. The next test adds a seventeenth.
    std::string sixteen = "murre_rejection_v1,not_leader,retry_later";
    for (int i = 0; i < 16; i++) sixteen += ",k" + std::to_string(10 + i) + "=v";
    EXPECT_TRUE(Decode(sixteen).present);
}

TEST(MurreRejection, ReaderRefusesAnythingNotCanonical) {
    std::string base = "murre_rejection_v1,not_leader,retry_later";
    std::string seventeen = base;
    for (int i = 0; i < 17; i++) seventeen += ",k" + std::to_string(10 + i) + "=v";
    // The comma, key and equals sign take 3 bytes, and the extra 1 brings the total to 65,537, one
    // above the bound.
    std::string too_long = base + ",k=" + std::string(65536 - base.size() - 3 + 1, 'v');
    // Escapes must be the very ones the writer would choose: %2f has a lower-case digit, %41
    // stands for a letter that needs no escape and %4 is cut off. Unsorted or repeated keys, stray
    // commas, a retry word that does not match the class and an encoded value of 3073 bytes are
    // refused too.
    const std::string cases[] = {
        "murre_rejection_v1,proposal_overloaded,maybe",
        "murre_rejection_v1,not_leader,fail_fast",
        "murre_rejection_v1,not_leader",
        "murre_rejection_v1,",
        base + ",k=%2f",
        base + ",k=%41",
        base + ",k=%4",
        base + ",k=a b",
        base + ",k=a/b",
        base + ",k=a=b",
        base + ",=v",
        base + ",k",
        base + ",b=1,a=2",
        base + ",a=1,a=2",
        seventeen,
        base + ",a=1,",
        base + ",,a=1",
        base + ",k=" + std::string(3073, 'v'),
        too_long,
        "murre_rejection_v2,not_leader,retry_later",
        "prefix murre_rejection_v1,not_leader,retry_later",
    };
    for (auto& text : cases) EXPECT_FALSE(Decode(text).present) << text.substr(0, 80);
    EXPECT_EQ(too_long.size(), 65537u);
    // At 65,536 bytes the total length is no longer the reason. The single value is still far
    // above 3072 bytes.
    EXPECT_FALSE(Decode(too_long.substr(0, 65536)).present);
}

TEST(MurreRejection, ExtractionFromErrorMessages) {
    auto r = Decode(kExample);
    auto user = MurreFormatRejectionMessage(r);
    // The message is a sentence chosen by the class, followed by the canonical text in a bracketed
    // marker.
    EXPECT_EQ(user,
              std::string("The forwarded request received an invalid peer response; inspect cluster configuration "
                          "and peer health. [murre_rejection=") +
                  kExample + "]");
    auto leader =
        "IO Error: The cluster leader changed; retry the request. "
        "[murre_rejection=murre_rejection_v1,not_leader,retry_later]";
    auto extracted = MurreExtractRejection(leader);
    EXPECT_TRUE(extracted.present);
    EXPECT_EQ(extracted.rejection_class, 0);
    EXPECT_EQ(extracted.text, "murre_rejection_v1,not_leader,retry_later");

    struct Case {
        std::string message;
        bool present;
    };
    // The marker must close the message, appear once and follow the sentence of its own class. The
    // bare text is accepted too. Some exception prefixes may come first, but "Parser Error: " may
    // not. The padded case puts spaces in front to reach 131,073 bytes.
    Case cases[] = {
        {user, true},
        {kExample, true},
        {"Invalid Input Error: " + user, true},
        {"TransactionContext Error: " + user, true},
        {"Parser Error: " + user, false},
        {"The cluster leader changed; retry the request. [murre_rejection=" + std::string(kExample) + "]", false},
        {user + " [murre_rejection=murre_rejection_v1,not_leader,retry_later]", false},
        {user + " ", false},
        {user.substr(0, user.size() - 1), false},
        {"x [murre_rejection=]", false},
        {std::string(131073 - user.size(), ' ') + user, false},
        {"short", false},
    };
    for (auto& c : cases) EXPECT_EQ(MurreExtractRejection(c.message).present, c.present) << c.message.substr(0, 90);
    // A DuckDB exception carries the text with its kind prefix and JSON; the raw message counts.
    IOException error(user);
    EXPECT_EQ(MurreRejectionFromException(error).rejection_class, 11);
    EXPECT_FALSE(MurreRejectionFromException(std::runtime_error("plain")).present);
    EXPECT_EQ(MurreFormatRejectionMessage(MurreRejection()), "");
    // Filled in by hand with a class the writer would refuse. The formatter falls back to a
    // general sentence and copies the text as it is, without checking it.
    MurreRejection other;
    other.present = true;
    other.rejection_class = 40;
    other.text = "t";
    EXPECT_EQ(MurreFormatRejectionMessage(other),
              "The cluster rejected the request; inspect the structured detail. [murre_rejection=t]");
}

// A group that is not serving refuses a write that may still apply, and a read that has nothing to
// apply: each says so, and each reads back from its message.
TEST(MurreRejection, AGroupNotServingTellsReadsFromWrites) {
    // Both cases have class 12 and the same reason. The operation=read detail alone switches the
    // sentence, which matters because a write may still take effect and a read can simply be
    // repeated.
    struct Case {
        Details details;
        const char* message;
    } cases[] = {
        {{{"group", "g"}, {"reason", "group_stopped"}}, "The consensus append did not complete; it may still apply."},
        {{{"group", "g"}, {"operation", "read"}, {"reason", "group_stopped"}},
         "The Raft group is not serving on this node (it is starting, or it stopped); retry the read."},
    };
    for (const auto& c : cases) {
        auto user = MurreFormatRejectionMessage(Decode(Format(12, c.details)));
        // Compares just the sentence, up to where the marker begins.
        EXPECT_EQ(user.substr(0, user.find(" [murre_rejection=")), c.message);
        // The reader has to know both sentences of this class, behind an exception prefix as well.
        auto back = MurreExtractRejection("Invalid Input Error: " + user);
        EXPECT_TRUE(back.present) << user;
        EXPECT_EQ(back.rejection_class, 12);
    }
}

TEST(MurreRejection, RetryTests) {
    // Sends the details through the writer and reader first, so the helper sees a rejection as it
    // would arrive from a peer.
    auto lane = [](uint8_t cls, Details d) { return MurreIsLaneAdmissionRejection(Decode(Format(cls, d))); };
    EXPECT_TRUE(lane(2, {{"admission_lane", "catalog_group"}}));
    EXPECT_TRUE(lane(3, {{"admission_lane", "tenant_catalog_lane"}}));
    // Without an admission_lane detail, a group together with max_per_group also counts. The next
    // two cases show that a group alone, or one with a blank value, does not.
    EXPECT_TRUE(lane(3, {{"group", "g"}, {"max_per_group", "4"}}));
    EXPECT_FALSE(lane(2, {{"group", "g"}}));
    EXPECT_FALSE(lane(2, {{"group", ""}, {"max_per_group", "4"}}));
    // Class 10 counts without details, while class 0 does not count even with a lane named.
    EXPECT_TRUE(lane(10, {}));
    EXPECT_FALSE(lane(0, {{"admission_lane", "catalog_group"}}));
    EXPECT_FALSE(MurreIsLaneAdmissionRejection(MurreRejection()));
    // Recognised by phrases in the message, with other text allowed around them. The bare words
    // "read barrier" are not enough.
    EXPECT_TRUE(MurreIsReadBarrierFailure("x: read-index via leader failed: y"));
    EXPECT_TRUE(MurreIsReadBarrierFailure("linearizable replicated read barrier failed"));
    EXPECT_TRUE(MurreIsReadBarrierFailure("local apply did not reach leader read-index"));
    EXPECT_FALSE(MurreIsReadBarrierFailure("read barrier"));
}
