/*
 * Checks the two parsers that turn one line of text and a user id into an optional row: telemetry
 * events and Codex prompt history. The tests fix which lines give no row, which bad fields are
 * merely dropped or defaulted, and how long prompts are cut. Times are compared as SQL literals,
 * so their conversion to UTC shows in the expected text.
 */
#include "src/ingest/telemetry_parser.hpp"

#include <gtest/gtest.h>

#include "src/ingest/sql_insert.hpp"

namespace ingest::telemetry_parser {
namespace {

using sql_insert::sql_timestamp;

TEST(TelemetryParser, EventRow) {
    auto row = parse_telemetry_line(
        R"(  {"event_data":{"event_name":"tengu_start","client_timestamp":"2025-01-02T03:04:05.678+02:00",
            "model":"m","is_interactive":true,"env":{"platform":"darwin"},"betas":["a"],
            "additional_metadata":"{\"k\": 1}"}}  )",
        "alice");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->session_id, "unknown");
    EXPECT_EQ(row->event_name, "tengu_start");
    // 03:04:05.678 at +02:00 is 01:04:05.678 in UTC, and the fraction is padded to six digits.
    EXPECT_EQ(sql_timestamp(row->ts), "'2025-01-02 01:04:05.678000+00'::TIMESTAMPTZ");
    EXPECT_EQ(row->is_interactive, true);
    EXPECT_FALSE(row->cc_version);
    EXPECT_EQ(row->platform, "darwin");
    // Given as an array instead of text, so the field is left empty and the row is kept.
    EXPECT_FALSE(row->betas);
    EXPECT_EQ(row->metadata_json, "{\"k\": 1}");  // the text as written, not re-encoded
    EXPECT_EQ(row->user_id, "alice");
}

TEST(TelemetryParser, LinesWithoutARow) {
    // In order: empty, not JSON, no fields, no name, a time without a zone, a numeric time, and
    // event data that is not an object.
    for (const char* line : {
             "",
             "not json",
             R"({"event_data":{}})",
             R"({"event_data":{"client_timestamp":"2025-01-02T03:04:05Z"}})",
             R"({"event_data":{"event_name":"e","client_timestamp":"2025-01-02T03:04:05"}})",
             R"({"event_data":{"event_name":"e","client_timestamp":5}})",
             R"({"event_data":"x"})",
         }) {
        EXPECT_FALSE(parse_telemetry_line(line, "u")) << line;
    }
    auto z = parse_telemetry_line(
        R"({"event_data":{"event_name":"e","session_id":"s","client_timestamp":"2025-01-02T03:04:05Z","additional_metadata":{"a":1}}})",
        "u");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->session_id, "s");
    // Metadata given as an object is dropped; only text is taken.
    EXPECT_FALSE(z->metadata_json);
}

TEST(CodexHistoryParser, PromptRows) {
    std::string long_text(40000, 'a');
    auto row = parse_codex_history_line(R"({"session_id":"s1","ts":1700000000,"text":")" + long_text + "\"}\n", "u");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->prompt_text.size(), 32768u);
    // The length is that of the whole prompt, although the stored text stops at 32768 bytes.
    EXPECT_EQ(row->prompt_length, 40000);
    EXPECT_EQ(row->session_id, "s1");
    EXPECT_EQ(sql_timestamp(row->ts), "'2023-11-14 22:13:20.000000+00'::TIMESTAMPTZ");
    EXPECT_EQ(row->agent_source.text, "codex");
    EXPECT_FALSE(row->project_path);
    EXPECT_FALSE(row->has_pasted_content);

    // A character across the byte limit is left out whole.
    std::string cut = std::string(32767, 'b') + "\xc3\xa9";
    // 32767 letters and a two-byte character make 32769 bytes. The limit of 32768 falls inside
    // that character, so 32767 bytes remain.
    auto utf = parse_codex_history_line(R"({"text":")" + cut + "\"}", "u");
    EXPECT_EQ(utf->prompt_text.size(), 32767u);

    // A fraction, a quoted number and a value beyond the signed 64-bit range each lose the time
    // but keep the prompt. An empty session id reads as none.
    for (const char* ts : {"1.5", "\"100\"", "18446744073709551615"}) {
        auto r = parse_codex_history_line(std::string(R"({"session_id":"","text":"hi","ts":)") + ts + "}", "u");
        ASSERT_TRUE(r) << ts;
        EXPECT_EQ(r->ts, Timestamp{}) << ts;
        EXPECT_FALSE(r->session_id) << ts;
    }
    EXPECT_FALSE(parse_codex_history_line(R"({"text":""})", "u"));
    EXPECT_FALSE(parse_codex_history_line(R"({"text":1})", "u"));
    EXPECT_FALSE(parse_codex_history_line("[1]", "u"));
}

}  // namespace
}  // namespace ingest::telemetry_parser
