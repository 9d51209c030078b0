// The trace pieces: splitting keeps every empty piece, numbers read as the C library's unsigned
// conversion reads them but must use the whole text, and commits go to the next index.
#include <gtest/gtest.h>

#include <limits>

#include "duckdb.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/probes/raft/trace_helpers.hpp"

namespace raft_probe_test {
namespace {

using Pieces = std::vector<std::string>;

// The rule behind the rows is that n separators give n + 1 pieces: ";;" has two and gives three
// empty pieces, while a text without the separator comes back whole as one piece.
TEST(raft_trace_helpers, SplittingKeepsEveryEmptyPiece) {
    const struct {
        std::string text;
        char separator;
        Pieces pieces;
    } rows[] = {
        {"", ';', {""}},
        {"1|2|3|r|5|6", ';', {"1|2|3|r|5|6"}},
        {"a;b", ';', {"a", "b"}},
        {"a;;b", ';', {"a", "", "b"}},
        {"a;", ';', {"a", ""}},
        {";a", ';', {"", "a"}},
        {";", ';', {"", ""}},
        {";;", ';', {"", "", ""}},
        {"1|2|3|r|5|6", '|', {"1", "2", "3", "r", "5", "6"}},
        {"1||", '|', {"1", "", ""}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(duckdb::MurreSplitTypedMutationTrace(row.text, row.separator), row.pieces) << "'" << row.text << "'";
    }
}

TEST(raft_trace_helpers, NumbersUseTheWholeTextAsTheUnsignedConversionReadsIt) {
    // 2^64 - 1, the largest value accepted. A minus sign negates modulo 2^64, so "-1" also gives
    // this value and "-18446744073709551615" gives 1.
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::string text;
        std::uint64_t value;
    } accepted[] = {
        {"7", 7},
        {" 7", 7},
        {"\t\n 7", 7},
        {"+7", 7},
        {"007", 7},
        {"0", 0},
        {"-0", 0},
        {"-1", kMax},
        {"18446744073709551615", kMax},
        {"-18446744073709551615", 1},
    };
    for (const auto& row : accepted) {
        std::uint64_t value = 0;
        // Going through ErrorOf turns an unexpected throw into a readable mismatch for this row,
        // and the loop goes on to the next one.
        EXPECT_EQ(ErrorOf([&] { value = duckdb::MurreCheckTypedMutationTrace(row.text, "group"); }), "") << row.text;
        EXPECT_EQ(value, row.value) << "'" << row.text << "'";
    }
    // Three reasons for refusal are mixed here. Texts such as "", "-" and "--1" have no digits to
    // convert; "7 ", "0x10" and "1e3" leave characters over after 7, 0 and 1; and 2^64 or more
    // overflows, with or without a minus sign, because the range applies to the digits before
    // negation.
    const std::string refused[] = {"",
                                   " ",
                                   "7 ",
                                   "7\n",
                                   "-",
                                   "+",
                                   "--1",
                                   "+-1",
                                   "18446744073709551616",
                                   "99999999999999999999999",
                                   "-18446744073709551616",
                                   "0x10",
                                   "7a",
                                   "1e3",
                                   "1.0"};
    for (const auto& text : refused) {
        const auto error = ErrorOf([&] { duckdb::MurreCheckTypedMutationTrace(text, "row_id"); });
        EXPECT_EQ(error, "typed mutation state-machine trace invalid row_id: " + text) << "'" << text << "'";
    }
    // A NUL ends the C conversion early, so the rest counts as left over; the message shows it escaped.
    for (const auto& text : {std::string(1, '7') + '\0', std::string(1, '\0') + '7'}) {
        // For '7' then NUL the conversion ends after one character of two; for NUL then '7' it
        // finds no digits at all. Only the fixed start of the message is compared.
        const auto error = ErrorOf([&] { duckdb::MurreCheckTypedMutationTrace(text, "row_id"); });
        EXPECT_EQ(error.rfind("typed mutation state-machine trace invalid row_id: ", 0), 0u) << error;
    }
    // Caught by hand because the exception's type is checked here, not its text.
    try {
        duckdb::MurreCheckTypedMutationTrace("x", "value");
        // Without this line a call that does not throw would pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(duckdb::ErrorData(e).Type(), duckdb::ExceptionType::INVALID_INPUT);
    }
}

// Records what each commit was handed; applies nothing.
class RecordsCommits : public duckdb::MurreMemoryStateMachine {
   public:
    explicit RecordsCommits(duckdb::DatabaseInstance& db) : MurreMemoryStateMachine(db, "", nullptr) {}
    nuraft::ptr<nuraft::buffer> commit(std::uint64_t index, nuraft::buffer& data) override {
        // Copied by pointer and size, so embedded NULs survive, and copied at once because the
        // commit helper's buffer is gone after the call.
        commits.emplace_back(index, std::string(reinterpret_cast<const char*>(data.data_begin()), data.size()));
        // The bytes are never filled in, since the commit helper ignores what commit returns.
        return nuraft::buffer::alloc(8);
    }
    std::vector<std::pair<std::uint64_t, std::string>> commits;
};

TEST(raft_trace_helpers, EachCommitGoesToTheNextIndexWithExactlyItsBytes) {
    duckdb::DuckDB db(nullptr);
    RecordsCommits machine(*db.instance);
    std::uint64_t counter = 0;
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL as "a".
    const std::string binary("a\0b", 3);
    duckdb::MurreCommitTypedMutationTracePayload(machine, counter, binary);
    EXPECT_EQ(counter, 1u);
    // An empty payload still uses up an index, taking the counter from 1 to 2.
    duckdb::MurreCommitTypedMutationTracePayload(machine, counter, "");
    // The counter belongs to the caller, so moving it to 41 sends the next commit to 42 whatever
    // the machine has seen before.
    counter = 41;
    duckdb::MurreCommitTypedMutationTracePayload(machine, counter, "x");
    EXPECT_EQ(counter, 42u);
    const std::vector<std::pair<std::uint64_t, std::string>> expected{{1, binary}, {2, ""}, {42, "x"}};
    EXPECT_EQ(machine.commits, expected);
}

}  // namespace
}  // namespace raft_probe_test
