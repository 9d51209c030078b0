/*
 * Turns finished blocks into an assistant message, appends it to the session file and only then
 * notifies the app, which gets either the stored message or an error followed by "done".
 */
#include "common/uuid.hpp"
#include "src/notebook/runners.hpp"

namespace agent_runner {

void store_reply(const RunInput& in, const std::filesystem::path& data_dir,
                 std::vector<session_store::MessageBlock> blocks, const char* engine) {
    namespace ss = session_store;
    ss::ChatMessage msg;
    msg.id = qm::random_uuid_v4();
    msg.role = "assistant";
    msg.ts = ss::now_rfc3339();
    msg.blocks = std::move(blocks);
    msg.engine = engine;
    // Passed without a move because the last event still serializes msg; the append runs even with
    // no app.
    auto stored = ss::append_message(data_dir, in.session_id, msg);
    if (!in.app) return;
    // A reply that is stored nowhere is not shown as one.
    if (!stored) {
        in.app->emit("chat-error",
                     {{"session_id", in.session_id}, {"message", "Failed to store reply: " + stored.error().message}});
        in.app->emit("status-changed", {{"session_id", in.session_id}, {"status", "done"}});
        return;
    }
    in.app->emit("status-changed",
                 {{"session_id", in.session_id}, {"status", "done"}, {"message", nlohmann::json(ss::to_json(msg))}});
}

}  // namespace agent_runner
