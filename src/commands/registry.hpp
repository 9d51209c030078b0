#pragma once
// Web-view commands by name: each takes the call's JSON arguments and answers a JSON value
// or an error, whose message is the text the web view shows.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include "common/error.hpp"

#include "src/app_handle.hpp"
#include "src/db.hpp"

namespace shell {
class WindowOps;
}

namespace commands {

namespace account {
class AccountClient;
}
namespace streaming {
class StreamingSupervisor;
}

// What a command may use besides its arguments (the shell's managed state).
struct Context {
    db::DbSender db;
    app::AppHandle* app = nullptr;
    db::Bootstrap bootstrap;
    std::shared_ptr<account::AccountClient> account{};
    std::shared_ptr<streaming::StreamingSupervisor> streaming{};
    shell::WindowOps* window = nullptr;  // the calling window; none outside the web view
    db::Explorer explorer{};             // the SQL explorer's connection; none opened: the worker's
};

// A command's answer: a JSON value, or the JSON text of one already written (a query's rows,
// which would cost a tree of values to build). dump() gives the compact text of either; a
// written one is a discarded value, so reading into it as a tree throws rather than finding
// nothing (parse its dump() for that).
class Reply : public nlohmann::json {
   public:
    Reply() = default;
    // Whatever makes a JSON value makes a reply.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Reply> && std::is_constructible_v<nlohmann::json, T>)
        Reply(T&& value)
        : nlohmann::json(std::forward<T>(value)) {}
    static Reply written(std::string text) {
        Reply r(nlohmann::json::value_t::discarded);
        r.text_ = std::move(text);
        return r;
    }
    bool is_written() const { return text_.has_value(); }
    // Invalid UTF-8 in a value is replaced by U+FFFD rather than throwing.
    std::string dump() const;

   private:
    std::optional<std::string> text_;
};

using CommandResult = qm::Result<Reply>;
using Handler = std::function<CommandResult(const nlohmann::json& args, Context& ctx)>;

// Registers a handler (a later one of the same name replaces it). Modules register their
// commands from one function, `register_<module>_commands()`, which register_all calls.
void register_command(const std::string& name, Handler handler);

// Every command of the program: the one list in all_commands.cpp. Idempotent; programs call
// it once at start-up, before the first invoke.
void register_all();

// Kept while modules still register from a static object of their own; their register
// function goes into register_all's list instead.
struct Registrar {
    Registrar(const std::string& name, Handler handler) { register_command(name, std::move(handler)); }
};

bool has_command(const std::string& name);

// Runs the named command; an unknown name is an error.
CommandResult invoke(const std::string& name, const nlohmann::json& args, Context& ctx);

// Argument readers with the shell's error texts.
qm::Result<std::string> string_arg(const nlohmann::json& args, const std::string& key, const std::string& command);

}  // namespace commands
