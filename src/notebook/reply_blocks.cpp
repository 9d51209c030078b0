/*
 * Turns a CLI's final text into message blocks. Claude's text is read leniently, so bad blocks are
 * dropped and the rest kept; Codex's is read strictly, so one defect rejects the whole candidate.
 * Both paths try several places in the text where the JSON may sit and end with a plain text block
 * when none of them yields a block list. No state is kept between calls.
 */
#include "src/notebook/reply_blocks.hpp"

#include "common/json_strict.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace agent_runner {

namespace {

using Json = nlohmann::json;

std::optional<Json> parse_reply_json(std::string_view text) {
    // The constant is the first depth that is refused, while the parser takes the deepest one
    // allowed, so 128 becomes 127.
    auto v = qm::json::parse_bounded(text, kReplyDepthLimit - 1);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Checks just enough to build a config: a text type, with props and data present in any form, null
// included. It gives no reason on failure, since the caller merely drops the widget.
std::optional<session_store::ComponentConfig> lenient_config(const Json& c) {
    if (c.is_object()) {
        auto t = c.find("type");
        if (t == c.end() || !t->is_string() || !c.contains("props") || !c.contains("data")) return std::nullopt;
        return session_store::ComponentConfig{t->get<std::string>(), c["props"], c["data"]};
    }
    if (c.is_array() && c.size() == 3 && c[0].is_string())
        return session_store::ComponentConfig{c[0].get<std::string>(), c[1], c[2]};
    return std::nullopt;
}

// Only tagged objects are taken here. The array form of a block, which the strict decoder accepts,
// is dropped.
std::optional<MessageBlock> lenient_block(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    auto t = e.find("type");
    if (t == e.end() || !t->is_string()) return std::nullopt;
    const auto& type = t->get_ref<const std::string&>();
    if (type == "widget") {
        auto c = e.find("config");
        if (c == e.end()) return std::nullopt;
        auto cfg = lenient_config(*c);
        if (!cfg) return std::nullopt;
        return MessageBlock{MessageBlock::Widget{std::move(*cfg)}};
    }
    if (type == "action") {
        auto tool = e.find("tool");
        if (tool == e.end() || !tool->is_string()) return std::nullopt;
        // Absent args become {}, but args of another kind, null included, drop the block. The
        // strict decoder does the opposite: it insists on the key and takes any value.
        Json args = Json::object();
        if (auto a = e.find("args"); a != e.end()) {
            if (!a->is_object()) return std::nullopt;
            args = *a;
        }
        // A result in the reply is ignored, so an action from this path starts without one.
        return MessageBlock{MessageBlock::Action{tool->get<std::string>(), std::move(args), std::nullopt}};
    }
    if (type == "text") {
        auto c = e.find("content");
        if (c == e.end() || !c->is_string()) return std::nullopt;
        return MessageBlock::text(c->get<std::string>());
    }
    return std::nullopt;
}

// The strict form: a whole {"blocks": [...]} that decodes without a defect.
std::optional<std::vector<MessageBlock>> strict_candidate(std::string_view text) {
    auto v = parse_reply_json(qm::text::trim(text));
    if (!v || !v->is_object()) return std::nullopt;
    auto b = v->find("blocks");
    if (b == v->end()) return std::nullopt;
    // An empty list decodes without a defect, so {"blocks": []} is accepted as a reply without
    // blocks; the lenient path refuses it.
    auto blocks = MessageBlock::deserialize(*b);
    if (!blocks) return std::nullopt;
    return std::move(*blocks);
}

// The last `n` characters (code points) of a text, all of it when shorter.
std::string_view last_chars(std::string_view s, std::size_t n) {
    // For "aéb" and n = 2, i goes from 4 to 3 for "b", then over the second byte of "é" to 1, and
    // "éb" is returned. The cut never falls inside a character of valid UTF-8.
    std::size_t i = s.size(), count = 0;
    while (i > 0 && count < n) {
        --i;
        // Step back over continuation bytes to the start of the character.
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        ++count;
    }
    return s.substr(i);
}

}  // namespace

std::optional<std::vector<MessageBlock>> validate_reply_blocks(std::string_view candidate) {
    auto v = parse_reply_json(candidate);
    if (!v || !v->is_object()) return std::nullopt;
    auto b = v->find("blocks");
    if (b == v->end() || !b->is_array()) return std::nullopt;
    std::vector<MessageBlock> out;
    for (const auto& e : *b)
        if (auto block = lenient_block(e)) out.push_back(std::move(*block));
    // No usable block counts as a failure, so that choose_claude_blocks goes on to its next
    // attempt.
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<MessageBlock> choose_claude_blocks(std::string_view r, std::vector<MessageBlock> streamed) {
    // Only a truly empty result falls back to the streamed blocks; one of blanks goes on and ends
    // as a text block.
    if (r.empty()) {
        if (!streamed.empty()) return streamed;
        return {MessageBlock::text("No response from Claude.")};
    }
    constexpr std::string_view open = "```json", close = "```";
    // Tries the first json fence up to the next closing one. If the JSON itself contains three
    // backticks, the piece is cut short and does not parse, and the brace search below gets its
    // turn.
    if (auto o = r.find(open); o != std::string_view::npos) {
        auto start = o + open.size();
        if (auto c = r.find(close, start); c != std::string_view::npos)
            if (auto blocks = validate_reply_blocks(qm::text::trim(r.substr(start, c - start)))) return *blocks;
    }
    if (auto k = r.find("\"blocks\""); k != std::string_view::npos) {
        if (auto brace = r.rfind('{', k); brace != std::string_view::npos) {
            // In {"blocks":[{"type":"text","content":"a"}]} depth rises to 2 at the inner brace
            // and falls back to 1 at its end. The next closing brace is met at depth 1, so it
            // closes the object and the slice up to it is parsed.
            int depth = 0;
            for (std::size_t i = brace; i < r.size(); ++i) {
                if (r[i] == '{') {
                    ++depth;
                } else if (r[i] == '}') {
                    if (depth == 1) {
                        if (auto blocks = validate_reply_blocks(r.substr(brace, i - brace + 1))) return *blocks;
                        break;
                    }
                    --depth;
                }
            }
        }
    }
    if (auto blocks = validate_reply_blocks(r)) return *blocks;
    return {MessageBlock::text(std::string(r))};
}

// Tries the whole message, then each line that starts like an object, from the top down, and last
// the widest span of braces. Lines come before the span because two objects on separate lines
// would make a span that is not one JSON value.
std::vector<MessageBlock> parse_codex_reply(std::string_view message) {
    if (auto b = strict_candidate(message)) return *b;
    std::size_t pos = 0;
    // pos may equal the size after a final newline, which gives one last empty line; the break
    // then ends the loop before pos can go past the end.
    while (pos <= message.size()) {
        auto nl = message.find('\n', pos);
        std::string_view line = message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto trimmed = qm::text::trim_start(line);
        if (trimmed.starts_with('{'))
            if (auto b = strict_candidate(line)) return *b;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    // Catches an object spread over several lines with prose before or after it.
    auto first = message.find('{');
    auto last = message.rfind('}');
    if (first != std::string_view::npos && last != std::string_view::npos && first < last)
        if (auto b = strict_candidate(message.substr(first, last - first + 1))) return *b;
    std::string text = "Codex returned an unstructured reply:\n\n";
    // Keeps the end of a long message, counted in characters and not bytes.
    text += last_chars(message, 2000);
    return {MessageBlock::text(std::move(text))};
}

}  // namespace agent_runner
