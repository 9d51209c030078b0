#pragma once
// Turning the CLIs' final texts into reply blocks.
#include <optional>
#include <string_view>
#include <vector>

#include "src/notebook/session_store.hpp"

namespace agent_runner {

using session_store::MessageBlock;

// Arrays and objects nested this deep or deeper make a reply text unreadable.
inline constexpr int kReplyDepthLimit = 128;

// Lenient: a {"blocks": [...]} text whose bad blocks are dropped; empty when no block is left
// or the text is not such an object.
std::optional<std::vector<MessageBlock>> validate_reply_blocks(std::string_view candidate);

// The Claude CLI's result text (or, when it is empty, the streamed texts) as blocks.
std::vector<MessageBlock> choose_claude_blocks(std::string_view result, std::vector<MessageBlock> streamed);

// The Codex CLI's final message as blocks; a text without a block list becomes one text block.
std::vector<MessageBlock> parse_codex_reply(std::string_view message);

}  // namespace agent_runner
