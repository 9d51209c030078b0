/*
 * Holds the fixed table of commands that the page may call, each with its run mode and argument
 * list, and checks a call's JSON arguments against it. A caller finds the entry with find_command
 * and passes it to check_args, which returns nothing or a complete error text. That text is put
 * together from describe, mismatch and arg_error. The table is constant, so lookups need no
 * locking.
 */
#include "src/shell/command_table.hpp"

#include <array>
#include <cstdint>

namespace shell {
namespace {

using enum RunMode;
constexpr ArgType T = ArgType::text, B = ArgType::boolean, J = ArgType::json, U = ArgType::u32;

// Each list gives the keys of a command's argument object. A trailing true marks a key as
// optional: check_args lets it be absent or null. The order counts too, as the first key that
// fails is the one reported.
constexpr ArgSpec a_dark[] = {{"dark", B}};
constexpr ArgSpec a_query[] = {{"sql", T}, {"params", ArgType::text_or_null_list, true}, {"runId", T, true}};
constexpr ArgSpec a_run[] = {{"runId", T}};
constexpr ArgSpec a_sql[] = {{"sql", T}};
constexpr ArgSpec a_id[] = {{"id", T}};
constexpr ArgSpec a_save_view[] = {{"id", T}, {"config", J}};
constexpr ArgSpec a_config[] = {{"config", J}};
constexpr ArgSpec a_filters[] = {{"filters", J}};
constexpr ArgSpec a_title[] = {{"title", T, true}};
constexpr ArgSpec a_ask[] = {{"sessionId", T},         {"question", T},
                             {"activeView", J, true},  {"displayContent", T, true},
                             {"componentId", T, true}, {"componentTitle", T, true},
                             {"engine", T, true}};
constexpr ArgSpec a_session[] = {{"sessionId", T}};
constexpr ArgSpec a_url[] = {{"url", T}};
constexpr ArgSpec a_credentials[] = {{"email", T}, {"password", T}, {"csrfToken", T}};
constexpr ArgSpec a_verify[] = {{"email", T}, {"code", T}, {"csrfToken", T}};
constexpr ArgSpec a_code[] = {{"code", T}};
constexpr ArgSpec a_secret[] = {{"email", T}, {"secret", T}};
constexpr ArgSpec a_email[] = {{"email", T}};
constexpr ArgSpec a_resend[] = {{"email", T}, {"csrfToken", T}};
constexpr ArgSpec a_password[] = {{"email", T}, {"password", T}};
constexpr ArgSpec a_mint[] = {{"purpose", T, true}, {"topicId", U, true}, {"hours", U, true}, {"name", T, true}};

// The size must match the number of rows. A smaller one does not compile, and a larger one would
// add blank entries that all_commands hands out as well.
constexpr std::array<CommandSpec, 47> kCommands{{
    {"get_data_dir", inline_call, {}},
    {"set_window_theme", inline_call, a_dark},
    {"open_data_folder", inline_call, {}},
    {"request_database_reset", inline_call, {}},
    {"query", task, a_query},
    {"cancel_query", task, a_run},
    {"validate_query", task, a_sql},
    {"bootstrap_progress", task, {}},
    {"retry_database_open", task, {}},
    {"sync_data", task, {}},
    {"get_status", task, {}},
    {"available_engines", task, {}},
    {"list_views", task, {}},
    {"get_view", task, a_id},
    {"save_view", task, a_save_view},
    {"reset_view", task, a_id},
    {"delete_view", task, a_id},
    {"get_nav", task, {}},
    {"save_nav", task, a_config},
    {"set_filters", task, a_filters},
    {"create_session", task, a_title},
    {"list_sessions", task, {}},
    {"get_session", task, a_id},
    {"delete_session", task, a_id},
    {"ask_question", task, a_ask},
    {"cancel_question", task, a_session},
    {"account_get_status", task, {}},
    {"account_set_server_url", task, a_url},
    {"account_signup", task, a_credentials},
    {"account_login", task, a_credentials},
    {"account_silent_relogin", task, {}},
    {"account_verify", task, a_verify},
    {"account_mfa_verify", task, a_code},
    {"account_mfa_silent_verify", task, {}},
    {"account_mfa_enroll", task, {}},
    {"account_mfa_save_secret", task, a_secret},
    {"account_mfa_has_secret", task, a_email},
    {"account_resend", task, a_resend},
    {"account_save_password", task, a_password},
    {"account_logout", task, {}},
    {"account_forget", task, a_email},
    {"account_get_csrf", task, {}},
    {"streaming_mint_token", task, a_mint},
    {"streaming_install_config", task, {}},
    {"streaming_start", task, {}},
    {"streaming_stop", task, {}},
    {"streaming_status", task, {}},
}};

// How the reader describes a value it did not expect.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string:
            // dump() adds the JSON quotes and escapes, so the text abc reads as string "abc".
            return "string " + v.dump();
        case nlohmann::json::value_t::boolean:
            return "boolean `" + v.dump() + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "null";
    }
}

// Empty when the value fits; else the reader's reason.
std::string mismatch(ArgType type, const nlohmann::json& v) {
    switch (type) {
        case ArgType::json:
            // Any JSON shape is accepted; checking it further is left to the command.
            return {};
        case ArgType::text:
            return v.is_string() ? std::string{} : "invalid type: " + describe(v) + ", expected a string";
        case ArgType::boolean:
            return v.is_boolean() ? std::string{} : "invalid type: " + describe(v) + ", expected a boolean";
        case ArgType::u32:
            // The JSON library keeps unsigned and signed integers as separate kinds. Its parser
            // stores non-negative numbers as unsigned, while a value built from a C++ int is
            // signed, so both kinds are tested.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX) return {};
            if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0) return {};
            // is_number_integer() holds for unsigned values too, so a parsed -1 and a parsed
            // 4294967296 both end here as an invalid value. A number such as 1.5 falls through to
            // the invalid type below.
            if (v.is_number_integer()) return "invalid value: integer `" + v.dump() + "`, expected u32";
            return "invalid type: " + describe(v) + ", expected u32";
        case ArgType::text_or_null_list:
            if (!v.is_array()) return "invalid type: " + describe(v) + ", expected a sequence";
            // Null entries are allowed inside the list. The first entry of another kind decides
            // the message, which describes it but does not give its position.
            for (const auto& e : v)
                if (!e.is_string() && !e.is_null())
                    return "invalid type: " + describe(e) + ", expected a string or null";
            return {};
    }
    return {};
}

std::string arg_error(const CommandSpec& spec, std::string_view key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(spec.name) + "`: " + reason;
}

}  // namespace

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// for the life of the program; an unknown name gives null, which the caller must test.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::span<const CommandSpec> all_commands() {
    return kCommands;
}

std::expected<void, std::string> check_args(const CommandSpec& spec, const nlohmann::json& args, bool raw) {
    // A command without arguments takes whatever was sent, raw bytes included. This return also
    // guarantees that front() below has an element.
    if (spec.args.empty()) return {};
    const ArgSpec& first = spec.args.front();
    // Errors about the payload as a whole have no key of their own, so they are reported under the
    // first one.
    if (raw) return std::unexpected(arg_error(spec, first.key, "expected a JSON value, found a raw bytes payload"));
    // Null passes as an object without keys: "create_session" accepts it because its title is
    // optional, while "get_view" goes on to report a missing id.
    if (!args.is_object() && !args.is_null())
        return std::unexpected(arg_error(spec, first.key, "invalid type: " + describe(args) + ", expected a map"));
    for (const auto& a : spec.args) {
        const nlohmann::json* v = nullptr;
        if (args.is_object()) {
            auto it = args.find(std::string(a.key));
            // An explicit null counts as absent, so {"sql": null} for "query" gives "command query
            // missing required key sql". Keys that the list does not name are not looked at.
            if (it != args.end() && !it->is_null()) v = &*it;
        }
        if (!v) {
            if (a.optional) continue;
            return std::unexpected(arg_error(
                spec, a.key, "command " + std::string(spec.name) + " missing required key " + std::string(a.key)));
        }
        if (auto why = mismatch(a.type, *v); !why.empty()) return std::unexpected(arg_error(spec, a.key, why));
    }
    return {};
}

}  // namespace shell
