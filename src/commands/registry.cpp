/*
 * Keeps the process-wide table from command name to handler, with a mutex around each access.
 * Table and mutex are function-local statics, built on first use, so static objects in other
 * source files can register before main whatever their order of construction. invoke copies the
 * handler under the lock and calls it after release, so a slow command does not hold up others and
 * a handler may itself call invoke or register_command.
 */
#include "src/commands/registry.hpp"

#include <map>
#include <mutex>

#include "common/json_strict.hpp"

namespace commands {
namespace {

std::map<std::string, Handler>& table() {
    static std::map<std::string, Handler> t;
    return t;
}
std::mutex& table_mu() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string Reply::dump() const {
    if (text_) return *text_;
    return qm::json::dump(*this);
}

void register_command(const std::string& name, Handler handler) {
    std::lock_guard lk(table_mu());
    table()[name] = std::move(handler);
}

bool has_command(const std::string& name) {
    std::lock_guard lk(table_mu());
    return table().contains(name);
}

CommandResult invoke(const std::string& name, const nlohmann::json& args, Context& ctx) {
    Handler h;
    {
        std::lock_guard lk(table_mu());
        auto it = table().find(name);
        if (it == table().end()) return qm::fail("Command " + name + " not found");
        h = it->second;
    }
    return h(args, ctx);
}

qm::Result<std::string> string_arg(const nlohmann::json& args, const std::string& key, const std::string& command) {
    auto invalid = [&](const std::string& why) {
        return qm::fail("invalid args `" + key + "` for command `" + command + "`: " + why);
    };
    // Arguments that are not an object count as lacking the key, and so does a null value: {"sql":
    // null} is reported as a missing required key, not as a wrong type.
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return invalid("command " + command + " missing required key " + key);
    if (!it->is_string()) return invalid("invalid type: expected a string");
    return it->get<std::string>();
}

}  // namespace commands
