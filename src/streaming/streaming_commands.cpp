/*
 * Registers the streaming functions as named commands. A handler fetches the supervisor or the
 * account client from the Context, calls into it and turns the outcome into JSON or an error text.
 * Both objects are made on first use and kept in the Context, so later commands on it meet the
 * same child process and the same client.
 */
#include <nlohmann/json.hpp>

#include "src/account/account_state.hpp"
#include "src/commands/registry.hpp"
#include "src/streaming/sidecar_config.hpp"
#include "src/streaming/supervisor.hpp"
#include "src/streaming/web_tokens.hpp"

namespace commands::streaming {

namespace {

using Json = nlohmann::json;

std::string bad_arg(const std::string& key, const std::string& command, const std::string& why) {
    return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

// Gives an error for a wrong type and an empty optional when the key is missing or null, or when
// args is no object. Callers must test the outer result before they use the inner one.
std::expected<std::optional<std::string>, std::string> opt_string_arg(const Json& args, const std::string& key,
                                                                      const std::string& command) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(bad_arg(key, command, "invalid type: expected a string"));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32_arg(const Json& args, const std::string& key,
                                                                     const std::string& command) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return std::optional<std::uint32_t>{};
    if (!it->is_number_integer()) return std::unexpected(bad_arg(key, command, "invalid type: expected u32"));
    // -1 is a whole number but not an unsigned one, so it is refused here with its value in the
    // message; 1.5 was already refused as a wrong type.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
        return std::unexpected(bad_arg(key, command, "invalid value: " + it->dump() + ", expected u32"));
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
}

Json plain(const nlohmann::ordered_json& o) {
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default handler would throw. The order of the keys is lost, since Json sorts them.
    return Json::parse(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

StreamingSupervisor& supervisor_of(Context& ctx) {
    if (!ctx.streaming) ctx.streaming = std::make_shared<StreamingSupervisor>();
    return *ctx.streaming;
}

account::AccountClient* client_of(Context& ctx) {
    // When create gives nothing, ctx.account stays empty and the next command tries again. The
    // Context owns the client; callers borrow the pointer and must test it for null.
    if (!ctx.account) ctx.account = account::AccountClient::create();
    return ctx.account.get();
}

}  // namespace

void register_streaming_commands() {
    register_command("streaming_start", [](const Json&, Context& ctx) -> CommandResult {
        if (auto r = supervisor_of(ctx).start(); !r) return std::unexpected(r.error());
        return Json();
    });
    register_command("streaming_stop", [](const Json&, Context& ctx) -> CommandResult {
        // Returns once the child has ended or the grace periods have run out. With no child
        // running this is still a success.
        stop_sidecar(supervisor_of(ctx));
        return Json();
    });
    register_command("streaming_status",
                     [](const Json&, Context& ctx) -> CommandResult { return plain(supervisor_of(ctx).status()); });
    register_command("streaming_install_config", [](const Json&, Context& ctx) -> CommandResult {
        auto* c = client_of(ctx);
        if (!c) return std::unexpected(std::string("account client unavailable"));
        auto r = write_sidecar_config(*c);
        if (!r) return std::unexpected(r.error());
        return *r;
    });
    register_command("streaming_mint_token", [](const Json& args, Context& ctx) -> CommandResult {
        const std::string name = "streaming_mint_token";
        MintArgs m;
        // Arguments are read one after another, and the first bad one is reported. The client is
        // fetched only after them, so a bad argument is told even when no client can be made.
        auto purpose = opt_string_arg(args, "purpose", name);
        if (!purpose) return std::unexpected(purpose.error());
        auto topic = opt_u32_arg(args, "topicId", name);
        if (!topic) return std::unexpected(topic.error());
        auto hours = opt_u32_arg(args, "hours", name);
        if (!hours) return std::unexpected(hours.error());
        auto token_name = opt_string_arg(args, "name", name);
        if (!token_name) return std::unexpected(token_name.error());
        m.purpose = *purpose;
        m.topic_id = *topic;
        m.hours = *hours;
        m.name = *token_name;
        auto* c = client_of(ctx);
        if (!c) return std::unexpected(std::string("account client unavailable"));
        auto r = streaming_mint_token(*c, m);
        if (!r) return std::unexpected(r.error());
        return *r;
    });
}

}  // namespace commands::streaming
