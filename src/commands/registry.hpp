#pragma once
// Web-view commands by name: each takes the call's JSON arguments and answers a JSON value
// or a plain error text.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

#include "src/app_handle.hpp"
#include "src/db.hpp"

namespace shell {
class WindowOps;
}

namespace commands {

// What a command may use besides its arguments (the shell's managed state).
struct Context {
    db::DbSender db;
    app::AppHandle* app = nullptr;
    shell::WindowOps* window = nullptr;  // the calling window; none outside the web view
};

using CommandResult = std::expected<nlohmann::json, std::string>;
using Handler = std::function<CommandResult(const nlohmann::json& args, Context& ctx)>;

// Registers a handler; commands register themselves at start-up through `Registrar`.
void register_command(const std::string& name, Handler handler);

struct Registrar {
    Registrar(const std::string& name, Handler handler) { register_command(name, std::move(handler)); }
};

bool has_command(const std::string& name);

// Runs the named command; an unknown name is an error.
CommandResult invoke(const std::string& name, const nlohmann::json& args, Context& ctx);

// Argument readers with the shell's error texts.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const std::string& key,
                                                   const std::string& command);

}  // namespace commands
