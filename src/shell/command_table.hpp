#pragma once
// The web view's 47 commands: how each runs and which arguments it takes. Every call is
// checked against this table before any handler sees it.
#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {

enum class RunMode { inline_call, task };
enum class ArgType { text, boolean, json, u32, text_or_null_list };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
};

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::span<const ArgSpec> args;
};

// Exact, case-sensitive lookup; nullptr for a name outside the table.
const CommandSpec* find_command(std::string_view name);
std::span<const CommandSpec> all_commands();

// Checks the call's arguments against the command's entry. `raw` marks a binary payload where a JSON
// object was expected. The error names the command and the key.
std::expected<void, std::string> check_args(const CommandSpec& spec, const nlohmann::json& args, bool raw);

}  // namespace shell
