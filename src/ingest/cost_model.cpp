/*
 * Holds the price of each known model as SQL literals and builds the statements that turn token
 * counts into dollars. Nothing here runs a query: the functions return SQL text or a count.
 * model_prices_sql fills the model_prices table, and denormalize_costs_sql joins conversations and
 * Codex usage events to it by normalised model name, so the table has to exist before that UPDATE
 * runs. Two pricing rules live side by side: a message is split at 200000 tokens for each kind of
 * token, while a usage event moves as a whole to the higher rates. The cost expressions use fixed
 * table aliases that the enclosing query must provide.
 */
#include "src/ingest/cost_model.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "src/ingest/sql_insert.hpp"

namespace ingest::orchestrator {
namespace {

// Models with identical prices share a line. The values are SQL literals in column order
// after `model`, written exactly as the published prices so the stored doubles never drift.
struct PriceLine {
    // Each name becomes a row of its own with the shared values. A name may stand in one line
    // only: model_prices has no key, and a second row for the same model would make the join in
    // denormalize_costs_sql sum its usage events twice.
    std::initializer_list<std::string_view> models;
    // Twelve literals in the order input, output, cache read, cache write, one-hour cache write,
    // the same without the one-hour rate for long context, fast multiplier, cache_read_explicit,
    // long_context_threshold. The INSERT is positional, so two swapped numbers would be accepted
    // silently. NULL in a long-context rate makes the expressions fall back to the base rate.
    std::string_view values;
};

// Editing a price does not by itself reprice stored rows: denormalize_costs_sql looks at the
// version, the model name and a missing cost, not at a changed cost, so PRICE_VERSION has to
// change with it. Names are looked up after normalisation, which strips an eight-digit date but
// not a dashed one. That is why gpt-5.5-2026-04-23 has its own entry, and it can carry the
// multiplier 1 where gpt-5.5 has 2.5.
const std::initializer_list<PriceLine> kPriceLines = {
    {{"claude-3-7-sonnet-20250219", "claude-sonnet-4-6"},
     "0.000003, 0.000015, 3e-7, 0.00000375, 0.000006, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-3-haiku-20240307"}, "2.5e-7, 0.00000125, 3e-8, 3e-7, 5e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-3-opus-20240229", "claude-4-opus-20250514", "claude-opus-4-1", "claude-opus-4-1-20250805",
      "claude-opus-4-20250514"},
     "0.000015, 0.000075, 0.0000015, 0.00001875, 0.00003, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-4-sonnet-20250514", "claude-sonnet-4-20250514", "claude-sonnet-4-5", "claude-sonnet-4-5-20250929",
      "claude-sonnet-4-5-20250929-v1:0"},
     "0.000003, 0.000015, 3e-7, 0.00000375, 0.000006, 0.000006, 0.0000225, 6e-7, 0.0000075, 1, TRUE, NULL"},
    {{"claude-fable-5"}, "0.00001, 0.00005, 0.000001, 0.0000125, 0.00002, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-haiku-4-5", "claude-haiku-4-5-20251001"},
     "0.000001, 0.000005, 1e-7, 0.00000125, 0.000002, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-opus-4-5", "claude-opus-4-5-20251101"},
     "0.000005, 0.000025, 5e-7, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"claude-opus-4-6", "claude-opus-4-6-20260205", "claude-opus-4-7", "claude-opus-4-7-20260416"},
     "0.000005, 0.000025, 5e-7, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 6, TRUE, NULL"},
    {{"claude-opus-4-8"}, "0.000005, 0.000025, 5e-7, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 2, TRUE, NULL"},
    {{"claude-sonnet-5"}, "0.000002, 0.00001, 2e-7, 0.0000025, 0.000004, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-3.5-turbo", "gpt-3.5-turbo-0125"},
     "5e-7, 0.0000015, 5e-8, 6.249999999999999e-7, 0.000001, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-3.5-turbo-1106"},
     "0.000001, 0.000002, 1e-7, 0.0000012499999999999999, 0.000002, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-3.5-turbo-16k"},
     "0.000003, 0.000004, 3.0000000000000004e-7, 0.00000375, 0.000006, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-3.5-turbo-instruct", "gpt-3.5-turbo-instruct-0914"},
     "0.0000015, 0.000002, 1.5000000000000002e-7, 0.000001875, 0.000003, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4", "gpt-4-0314", "gpt-4-0613"},
     "0.00003, 0.00006, 0.000003, 0.000037500000000000003, 0.00006, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4-0125-preview", "gpt-4-1106-preview", "gpt-4-turbo", "gpt-4-turbo-2024-04-09", "gpt-4-turbo-preview"},
     "0.00001, 0.00003, 0.0000010000000000000002, 0.0000125, 0.00002, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4.1", "gpt-4.1-2025-04-14"},
     "0.000002, 0.000008, 5e-7, 0.0000024999999999999998, 0.000004, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4.1-mini", "gpt-4.1-mini-2025-04-14"},
     "4e-7, 0.0000016, 1e-7, 5e-7, 8e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4.1-nano", "gpt-4.1-nano-2025-04-14"},
     "1e-7, 4e-7, 2.5e-8, 1.25e-7, 2e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4o", "gpt-4o-2024-08-06", "gpt-4o-2024-11-20", "gpt-4o-search-preview", "gpt-4o-search-preview-2025-03-11"},
     "0.0000025, 0.00001, 0.00000125, 0.000003125, 0.000005, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4o-2024-05-13"},
     "0.000005, 0.000015, 5.000000000000001e-7, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4o-audio-preview", "gpt-4o-audio-preview-2024-12-17", "gpt-4o-audio-preview-2025-06-03", "gpt-4o-mini-tts",
      "gpt-4o-mini-tts-2025-03-20", "gpt-4o-mini-tts-2025-12-15", "gpt-4o-transcribe", "gpt-4o-transcribe-diarize",
      "gpt-audio", "gpt-audio-1.5", "gpt-audio-2025-08-28"},
     "0.0000025, 0.00001, 2.5000000000000004e-7, 0.000003125, 0.000005, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4o-mini", "gpt-4o-mini-2024-07-18", "gpt-4o-mini-search-preview", "gpt-4o-mini-search-preview-2025-03-11"},
     "1.5e-7, 6e-7, 7.5e-8, 1.875e-7, 3e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4o-mini-audio-preview", "gpt-4o-mini-audio-preview-2024-12-17"},
     "1.5e-7, 6e-7, 1.5e-8, 1.875e-7, 3e-7, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4o-mini-realtime-preview", "gpt-4o-mini-realtime-preview-2024-12-17"},
     "6e-7, 0.0000024, 3e-7, 7.5e-7, 0.0000012, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-4o-mini-transcribe", "gpt-4o-mini-transcribe-2025-03-20", "gpt-4o-mini-transcribe-2025-12-15"},
     "0.00000125, 0.000005, 1.2500000000000002e-7, 0.0000015625, 0.0000025, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-4o-realtime-preview", "gpt-4o-realtime-preview-2024-12-17", "gpt-4o-realtime-preview-2025-06-03"},
     "0.000005, 0.00002, 0.0000025, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5", "gpt-5-2025-08-07", "gpt-5-chat", "gpt-5-chat-latest", "gpt-5-codex", "gpt-5-search-api",
      "gpt-5-search-api-2025-10-14", "gpt-5.1", "gpt-5.1-2025-11-13", "gpt-5.1-chat-latest", "gpt-5.1-codex",
      "gpt-5.1-codex-max"},
     "0.00000125, 0.00001, 1.25e-7, 0.0000015625, 0.0000025, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5-mini", "gpt-5-mini-2025-08-07", "gpt-5.1-codex-mini"},
     "2.5e-7, 0.000002, 2.5e-8, 3.1249999999999997e-7, 5e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5-nano", "gpt-5-nano-2025-08-07"}, "5e-8, 4e-7, 5e-9, 6.25e-8, 1e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5-pro", "gpt-5-pro-2025-10-06"},
     "0.000015, 0.00012, 0.0000015, 0.000018750000000000002, 0.00003, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-5.2", "gpt-5.2-2025-12-11", "gpt-5.2-chat-latest", "gpt-5.2-codex", "gpt-5.3-chat-latest"},
     "0.00000175, 0.000014, 1.75e-7, 0.0000021875, 0.0000035, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5.2-pro", "gpt-5.2-pro-2025-12-11"},
     "0.000021, 0.000168, 0.0000021, 0.000026249999999999998, 0.000042, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-5.3-codex"},
     "0.00000175, 0.000014, 1.75e-7, 0.0000021875, 0.0000035, NULL, NULL, NULL, NULL, 2, TRUE, NULL"},
    {{"gpt-5.4"},
     "0.0000025, 0.000015, 2.5e-7, 0.000003125, 0.000005, 0.000005, 0.0000225, 5e-7, 0.000005, 2, TRUE, 272000"},
    {{"gpt-5.4-2026-03-05"},
     "0.0000025, 0.000015, 2.5e-7, 0.000003125, 0.000005, 0.000005, 0.0000225, 5e-7, 0.000005, 1, TRUE, 272000"},
    {{"gpt-5.4-mini", "gpt-5.4-mini-2026-03-17"},
     "7.5e-7, 0.0000045, 7.5e-8, 9.375e-7, 0.0000015, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5.4-nano", "gpt-5.4-nano-2026-03-17"},
     "2e-7, 0.00000125, 2e-8, 2.5e-7, 4e-7, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-5.4-pro", "gpt-5.4-pro-2026-03-05", "gpt-5.5-pro", "gpt-5.5-pro-2026-04-23"},
     "0.00003, 0.00018, 0.000003, 0.000037500000000000003, 0.00006, 0.00006, 0.00027, NULL, NULL, 1, TRUE, 272000"},
    {{"gpt-5.5", "gpt-5.5-codex"},
     "0.000005, 0.00003, 5e-7, 0.00000625, 0.00001, 0.00001, 0.000045, 0.000001, 0.00001, 2.5, TRUE, 272000"},
    {{"gpt-5.5-2026-04-23"},
     "0.000005, 0.00003, 5e-7, 0.00000625, 0.00001, 0.00001, 0.000045, 0.000001, 0.00001, 1, TRUE, 272000"},
    {{"gpt-5.6", "gpt-5.6-sol"},
     "0.000005, 0.00003, 5e-7, 0.00000625, 0.00001, 0.00001, 0.000045, 0.000001, 0.0000125, 2, TRUE, 272000"},
    {{"gpt-5.6-luna"},
     "0.000001, 0.000006, 1e-7, 0.00000125, 0.000002, 0.000002, 0.000009, 2e-7, 0.0000025, 2, TRUE, 272000"},
    {{"gpt-5.6-terra"},
     "0.0000025, 0.000015, 2.5e-7, 0.000003125, 0.000005, 0.000005, 0.0000225, 5e-7, 0.00000625, 2, TRUE, 272000"},
    {{"gpt-audio-mini", "gpt-audio-mini-2025-10-06", "gpt-audio-mini-2025-12-15", "gpt-realtime-mini"},
     "6e-7, 0.0000024, 6e-8, 7.5e-7, 0.0000012, NULL, NULL, NULL, NULL, 1, FALSE, NULL"},
    {{"gpt-image-1.5", "gpt-image-1.5-2025-12-16", "gpt-image-2", "gpt-image-2-2026-04-21"},
     "0.000005, 0.00001, 0.00000125, 0.00000625, 0.00001, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-realtime", "gpt-realtime-1.5", "gpt-realtime-2", "gpt-realtime-2025-08-28"},
     "0.000004, 0.000016, 4e-7, 0.0000049999999999999996, 0.000008, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-realtime-2.1"},
     "0.000004, 0.000024, 4e-7, 0.0000049999999999999996, 0.000008, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
    {{"gpt-realtime-2.1-mini", "gpt-realtime-mini-2025-10-06", "gpt-realtime-mini-2025-12-15"},
     "6e-7, 0.0000024, 6e-8, 7.5e-7, 0.0000012, NULL, NULL, NULL, NULL, 1, TRUE, NULL"},
};

// Kept as text because it is spliced into the SQL. Only the message cost reads it; usage events
// compare with the threshold of their price row and have their own default of 200000.
constexpr std::string_view kLongContext = "200000";

// tier(count, base, above) of the message cost.
std::string tier(std::string_view count, std::string_view base, std::string_view above) {
    // Only the tokens beyond the limit pay the higher rate. For 250000 input tokens of
    // claude-sonnet-4-5 this gives 200000 * 0.000003 + 50000 * 0.000006 = 0.9 dollars. A count of
    // exactly 200000, or a NULL higher rate, takes the ELSE branch with the base rate throughout.
    // The count is pasted in several times and subtracted from, so callers pass a single function
    // call or a bracketed term.
    return fmt::format(
        "(CASE WHEN {0} > {3} AND {2} IS NOT NULL THEN {3} * {1} + ({0} - {3}) * {2} ELSE {0} * {1} END)", count, base,
        above, kLongContext);
}

// Cost of the usage event aliased `e` at the price row aliased `event_price`.
std::string codex_event_cost_expression() {
    // Decided once from the event's whole input, cached tokens included, and then applied to the
    // input, cached and output rates alike. With a threshold of 272000, an event of 272000 input
    // tokens still pays base rates and one of 272001 pays the higher ones for all its tokens.
    const std::string is_long = "COALESCE(e.input_tokens, 0) > COALESCE(event_price.long_context_threshold, 200000)";
    // The inner COALESCE keeps a model without a long-context rate at its base rate; a NULL price
    // would otherwise turn the event's whole cost into NULL.
    const std::string input_price = fmt::format(
        "(CASE WHEN {} THEN COALESCE(event_price.input_above_200k_cost_per_token, event_price.input_cost_per_token) "
        "ELSE event_price.input_cost_per_token END)",
        is_long);
    const std::string output_price = fmt::format(
        "(CASE WHEN {} THEN COALESCE(event_price.output_above_200k_cost_per_token, event_price.output_cost_per_token) "
        "ELSE event_price.output_cost_per_token END)",
        is_long);
    // A row whose cache_read_explicit is FALSE charges cached tokens as ordinary input, whatever
    // cache read price it lists: gpt-5-pro uses 0.000015, not 0.0000015. An explicit row without a
    // higher cache read rate, such as gpt-5.4-pro, stays at its base cache rate in long context.
    const std::string cached_price = fmt::format(
        "(CASE WHEN COALESCE(event_price.cache_read_explicit, FALSE) THEN (CASE WHEN {} THEN "
        "COALESCE(event_price.cache_read_above_200k_cost_per_token, event_price.cache_read_cost_per_token) "
        "ELSE event_price.cache_read_cost_per_token END) ELSE {} END)",
        is_long, input_price);
    // Cached tokens are part of the input count, so they are taken out before the input rate
    // applies, and GREATEST stops a cached count above the input from giving a negative cost. For
    // gpt-5.5 with 300000 input, 100000 of them cached, and 1000 output tokens, the long rates
    // give 200000 * 0.00001 + 100000 * 0.000001 + 1000 * 0.000045 = 2.145 dollars, or 5.3625 on
    // the fast tier. An event without a price row adds 0, so the sum over a conversation still
    // holds the events that have one.
    return fmt::format(
        "(CASE WHEN event_price.model IS NULL THEN 0 ELSE "
        "(GREATEST(COALESCE(e.input_tokens, 0) - COALESCE(e.cached_input_tokens, 0), 0) * {} "
        "+ COALESCE(e.cached_input_tokens, 0) * {} + COALESCE(e.output_tokens, 0) * {}) * "
        "(CASE WHEN lower(COALESCE(e.service_tier, '')) IN ('fast', 'priority') "
        "THEN COALESCE(event_price.fast_multiplier, 1) ELSE 1 END) END)",
        input_price, cached_price, output_price);
}

}  // namespace

// Counts names, not price lines, which equals the number of tuples model_prices_sql writes.
std::size_t model_price_row_count() {
    std::size_t n = 0;
    for (const auto& line : kPriceLines) n += line.models.size();
    return n;
}

// Replacing the table drops rows of models that are no longer listed, so running the text again
// leaves the same contents and no duplicates.
std::string model_prices_sql() {
    std::string sql =
        "CREATE OR REPLACE TABLE model_prices (model VARCHAR, input_cost_per_token DOUBLE, "
        "output_cost_per_token DOUBLE, cache_read_cost_per_token DOUBLE, cache_write_cost_per_token DOUBLE, "
        "cache_write_1h_cost_per_token DOUBLE, input_above_200k_cost_per_token DOUBLE, "
        "output_above_200k_cost_per_token DOUBLE, cache_read_above_200k_cost_per_token DOUBLE, "
        "cache_write_above_200k_cost_per_token DOUBLE, fast_multiplier DOUBLE, cache_read_explicit BOOLEAN, "
        "long_context_threshold BIGINT);\nINSERT INTO model_prices VALUES ";
    // Spans both loops, so the comma goes before every tuple but the very first, also where one
    // price line ends and the next begins.
    bool first = true;
    for (const auto& line : kPriceLines) {
        for (std::string_view model : line.models) {
            if (!first) sql += ",\n";
            first = false;
            // The name goes through the literal helper for quoting, while the values are already
            // SQL and are pasted as they stand.
            sql += fmt::format("({}, {})", qm::sql::literal(model, qm::sql::Nul::drop), line.values);
        }
    }
    sql += ";";
    return sql;
}

// Both sides of a price join depend on this: a stored name finds its row only if the result is
// spelled exactly like a name in the price table. The column text is inserted several times, so it
// should be a plain column reference.
std::string normalized_model_expression(std::string_view column) {
    // The date is cut last, after dots in Claude names have become dashes:
    // claude-sonnet-4.5-20250929 turns into claude-sonnet-4-5. The pattern needs eight digits in a
    // row at the end, so gpt-5-2025-08-07 is left whole. The doubled braces are fmt escapes and
    // reach the SQL as single ones. A NULL name stays NULL and matches no price.
    return fmt::format(
        "regexp_replace(CASE WHEN {0} = 'gpt-5.6' THEN 'gpt-5.6-sol' WHEN {0} LIKE 'claude-%' "
        "THEN replace({0}, '.', '-') ELSE {0} END, '-\\d{{8}}$', '')",
        column);
}

// Adds five separately tiered parts, so each kind of token is measured against the 200000 limit on
// its own: 150000 input and 150000 cache read tokens both stay at base rates.
std::string cost_case_expression(std::string_view a) {
    auto col = [&](std::string_view name) { return fmt::format("{}.{}", a, name); };
    const std::string input =
        tier("COALESCE(c.input_tokens, 0)", col("input_cost_per_token"), col("input_above_200k_cost_per_token"));
    const std::string output =
        tier("COALESCE(c.output_tokens, 0)", col("output_cost_per_token"), col("output_above_200k_cost_per_token"));
    // A missing cache read price is taken as a tenth of the input price. Unlike the usage event
    // cost, this does not look at cache_read_explicit.
    const std::string cache_read =
        tier("COALESCE(c.cache_read_tokens, 0)",
             fmt::format("COALESCE({}, {} * 0.1)", col("cache_read_cost_per_token"), col("input_cost_per_token")),
             col("cache_read_above_200k_cost_per_token"));
    // The one-hour tokens are contained in cache_write_tokens, so they are subtracted here and
    // priced below. With 10000 written, 4000 of them for one hour, claude-sonnet-4-6 pays 6000 *
    // 0.00000375 = 0.0225 here and 4000 * 0.000006 = 0.024 there.
    const std::string cache_write_5m =
        tier("GREATEST(COALESCE(c.cache_write_tokens, 0) - COALESCE(c.cache_1h_input_tokens, 0), 0)",
             fmt::format("COALESCE({}, {} * 1.25)", col("cache_write_cost_per_token"), col("input_cost_per_token")),
             col("cache_write_above_200k_cost_per_token"));
    // Derived as twice the input price. Twice a NULL long-context price is still NULL, so tier
    // falls back to the base rate as intended.
    const std::string cache_write_1h =
        tier("COALESCE(c.cache_1h_input_tokens, 0)", fmt::format("{} * 2", col("input_cost_per_token")),
             fmt::format("{} * 2", col("input_above_200k_cost_per_token")));
    // The first non-NULL of speed and service_tier decides alone: a speed of 'standard' hides a
    // service_tier of 'priority'.
    const std::string multiplier = fmt::format(
        "(CASE WHEN lower(COALESCE(c.speed, c.service_tier, '')) IN ('fast', 'priority') "
        "THEN COALESCE({}, 1) ELSE 1 END)",
        col("fast_multiplier"));
    return fmt::format("(CASE WHEN {} IS NULL THEN 0 ELSE ({} + {} + {} + {} + {}) * {} END)", col("model"), input,
                       output, cache_read, cache_write_5m, cache_write_1h, multiplier);
}

// A Codex row with usage events under its message_uuid takes the sum of their costs; any other
// row, including a Codex one without events, is priced from its own token columns. Rows are
// selected by a NULL cost, another version or another normalised name, with IS DISTINCT FROM so
// that NULLs compare as values. New usage events alone therefore do not refresh a row that already
// has a cost; its estimated_cost_usd must be NULL for that.
std::string denormalize_costs_sql() {
    const std::string normal = qm::sql::literal(PRICE_VERSION, qm::sql::Nul::drop);
    // Marks a cost that rests on a missing price. One unpriced event is enough for a Codex
    // conversation: events worth 0.30 and an unknown model store 0.30 with this version. Once the
    // model gets a price, the computed version differs from the stored one and the row is priced
    // again.
    const std::string fallback = qm::sql::literal(PRICE_VERSION_FALLBACK, qm::sql::Nul::drop);
    // The normalised name is computed once per row (column norm_model) and reused for the
    // price join and the comparison with the stored value.
    return fmt::format(
        "UPDATE claude_conversations SET model_normalized = u.new_model_normalized, "
        "estimated_cost_usd = u.new_estimated_cost_usd, cost_price_version = u.new_cost_price_version FROM (\n"
        "WITH codex_costs AS (\n"
        "  SELECT e.conversation_uuid, sum({codex_cost}) AS estimated_cost_usd,\n"
        "    bool_or(event_price.model IS NULL) AS has_missing_pricing\n"
        "  FROM _codex_usage_events e LEFT JOIN model_prices event_price ON event_price.model = {event_norm}\n"
        "  WHERE e.conversation_uuid IS NOT NULL GROUP BY e.conversation_uuid\n"
        "), computed AS (\n"
        "  SELECT c.row_id, c.norm_model AS new_model_normalized,\n"
        "    CASE WHEN c.agent_source = 'codex' AND codex_costs.conversation_uuid IS NOT NULL\n"
        "      THEN (CASE WHEN codex_costs.has_missing_pricing THEN {fallback} ELSE {normal} END)\n"
        "      WHEN p.model IS NULL THEN {fallback} ELSE {normal} END AS new_cost_price_version,\n"
        "    CASE WHEN c.agent_source = 'codex' AND codex_costs.conversation_uuid IS NOT NULL\n"
        "      THEN codex_costs.estimated_cost_usd ELSE {message_cost} END AS new_estimated_cost_usd,\n"
        "    c.estimated_cost_usd AS old_estimated_cost_usd, c.cost_price_version AS old_cost_price_version,\n"
        "    c.model_normalized AS old_model_normalized\n"
        "  FROM (SELECT rowid AS row_id, *, {conv_norm} AS norm_model FROM claude_conversations) c\n"
        "  LEFT JOIN model_prices p ON p.model = c.norm_model\n"
        "  LEFT JOIN codex_costs ON codex_costs.conversation_uuid = c.message_uuid\n"
        ")\n"
        "SELECT row_id, new_model_normalized, new_estimated_cost_usd, new_cost_price_version FROM computed\n"
        "WHERE old_estimated_cost_usd IS NULL OR old_cost_price_version IS DISTINCT FROM new_cost_price_version\n"
        "  OR old_model_normalized IS DISTINCT FROM new_model_normalized\n"
        ") u WHERE claude_conversations.rowid = u.row_id",
        fmt::arg("codex_cost", codex_event_cost_expression()),
        fmt::arg("event_norm", normalized_model_expression("e.model")), fmt::arg("fallback", fallback),
        fmt::arg("normal", normal), fmt::arg("message_cost", cost_case_expression("p")),
        fmt::arg("conv_norm", normalized_model_expression("model")));
}

}  // namespace ingest::orchestrator
