// The reply tool: the client's blocks become an assistant message of a notebook session.
#include "common/uuid.hpp"
#include "src/mcp/tools.hpp"
#include "src/notebook/session_store.hpp"

namespace mcp {

using nlohmann::json;

std::string reply_tool(const json& args, app::AppHandle* app, const std::filesystem::path& data_dir) {
    auto member = [&](const char* key) -> const json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };
    const json* sid = member("session_id");
    const std::string session_id = sid && sid->is_string() ? sid->get<std::string>() : std::string();
    const json* given = member("blocks");
    // Blocks the client sent that are no list are an error, not a reply of none.
    if (given && !given->is_null() && !given->is_array())
        return std::string("Invalid reply blocks: blocks must be an array, found ") + given->type_name();
    const json blocks = given && given->is_array() ? *given : json::array();
    auto decoded = session_store::MessageBlock::deserialize(blocks);
    if (!decoded) return "Invalid reply blocks: " + decoded.error();
    // No event for a session the window does not have: it would show a reply that is stored nowhere.
    if (!session_store::load_session(data_dir, session_id)) return "Session " + session_id + " not found.";
    for (const auto& b : blocks)
        if (app) app->emit("reply-block", {{"block", b}, {"session_id", session_id}});

    session_store::ChatMessage message;
    message.id = qm::random_uuid_v4();
    message.role = "assistant";
    message.ts = session_store::now_rfc3339();
    message.blocks = std::move(*decoded);
    auto stored = session_store::append_message(data_dir, session_id, message);
    const std::string n = std::to_string(blocks.size());
    // A reply that could not be written is not reported as delivered, nor shown as stored.
    if (!stored) {
        if (app) {
            app->emit("chat-error",
                      {{"message", "Failed to store reply: " + stored.error().message}, {"session_id", session_id}});
            app->emit("status-changed", {{"session_id", session_id}, {"status", "done"}});
        }
        return "Sent " + n + " blocks, but saving them to session " + session_id + " failed: " + stored.error().message;
    }
    if (app)
        app->emit("status-changed", {{"message", json::parse(session_store::to_json(message).dump())},
                                     {"session_id", session_id},
                                     {"status", "done"}});
    return "Sent " + n + " blocks to session " + session_id;
}

}  // namespace mcp
