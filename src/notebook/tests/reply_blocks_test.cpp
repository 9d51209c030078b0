/*
 * Checks how the raw text of an engine's reply is turned into message blocks. The validator takes
 * a whole JSON document and drops bad blocks, while the Claude and Codex readers also look for
 * such a document inside prose and fall back to a text block when they find none. Results are
 * compared as compact JSON strings, so the order of the blocks, their keys and their values all
 * count.
 */
#include <gtest/gtest.h>

#include "src/notebook/reply_blocks.hpp"

using agent_runner::MessageBlock;
namespace ss = session_store;

namespace {

// Blocks as compact JSON, for comparing whole lists.
std::string dump(const std::vector<MessageBlock>& blocks) {
    // The semicolon after each block makes a missing, extra or swapped block show in the
    // comparison; an empty list gives an empty string.
    std::string out;
    for (const auto& b : blocks) out += ss::to_json(b).dump() + ";";
    return out;
}
// Builds the expected string with the same encoder, so quotes and line feeds in the text need no
// escaping by hand.
std::string text_block(const std::string& s) {
    return ss::to_json(MessageBlock::text(s)).dump() + ";";
}

// A null expectation means no result at all, which is also the outcome when no good block is left.
// Text after the document spoils it, but white space around it does not. An action without args
// gets an empty object, while args that are null or an array make the block bad. A result sent by
// the engine is dropped from the action.
TEST(ValidateReplyBlocks, KeepsGoodBlocksAndDropsBadOnes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"blocks":[]})", nullptr},
        {"not json", nullptr},
        {R"({"blocks":{}})", nullptr},
        {R"({"other":[]})", nullptr},
        {R"({"blocks":[{"type":"text","content":"x"}]}.)", nullptr},
        {R"( {"blocks":[{"type":"text","content":"x"}]} )", R"({"type":"text","content":"x"};)"},
        {R"({"blocks":[{"type":"text","content":"a"},{"type":"chart"}]})", R"({"type":"text","content":"a"};)"},
        {R"({"blocks":[{"type":"widget","config":{"type":"T","props":{}}}, 1]})", nullptr},
        {R"({"blocks":[{"type":"widget","config":{"type":"T","props":null,"data":null}}]})",
         R"({"type":"widget","config":{"type":"T","props":null,"data":null}};)"},
        {R"({"blocks":[{"type":"widget","config":["T",{},{}]},{"type":"widget","config":["T",{}]}]})",
         R"({"type":"widget","config":{"type":"T","props":{},"data":{}}};)"},
        {R"({"blocks":[{"type":"action","tool":"run_query"}]})", R"({"type":"action","tool":"run_query","args":{}};)"},
        {R"({"blocks":[{"type":"action","tool":"t","args":null},{"type":"action","tool":"t","args":[]}]})", nullptr},
        {R"({"blocks":[{"type":"action","tool":"t","args":{"a":1},"result":"r"}]})",
         R"({"type":"action","tool":"t","args":{"a":1}};)"},
        {R"({"blocks":[{"type":"action","tool":5}]})", nullptr},
        {R"({"blocks":["text", 3, {"type":"TEXT","content":"x"}]})", nullptr},
        {R"({"x":1,"blocks":[{"type":"text","content":"","extra":true}]})", R"({"type":"text","content":""};)"},
    };
    for (const auto& [in, want] : cases) {
        auto r = agent_runner::validate_reply_blocks(in);
        if (!want) {
            EXPECT_FALSE(r) << in;
        } else {
            ASSERT_TRUE(r) << in;
            EXPECT_EQ(dump(*r), want) << in;
        }
    }
}

TEST(ValidateReplyBlocks, DeepNestingFailsWithoutOverflow) {
    // Ten thousand open brackets have to be refused by the depth limit; a parser that recursed
    // without one could run out of stack.
    std::string deep =
        R"({"blocks":[{"type":"text","content":"x","n":)" + std::string(10000, '[') + std::string(10000, ']') + "}]}";
    EXPECT_FALSE(agent_runner::validate_reply_blocks(deep));
    // Codex's reader meets the same refusal and wraps the text as an unstructured reply.
    auto codex = agent_runner::parse_codex_reply(deep);
    ASSERT_EQ(codex.size(), 1u);
    EXPECT_TRUE(
        std::get<MessageBlock::Text>(codex[0].value).content.starts_with("Codex returned an unstructured reply:"));
    // 127 levels inside the limit, 128 at it.
    auto nested = [](int levels) {
        // The outer object, the blocks array and the block itself take three levels, so
        // nested(127) adds 124 brackets.
        return R"({"blocks":[{"type":"text","content":"x","n":)" + std::string(levels - 3, '[') +
               std::string(levels - 3, ']') + "}]}";
    };
    EXPECT_TRUE(agent_runner::validate_reply_blocks(nested(127)));
    EXPECT_FALSE(agent_runner::validate_reply_blocks(nested(128)));
}

TEST(ChooseClaudeBlocks, CandidateSteps) {
    const std::string two = R"({"blocks":[{"type":"text","content":"a"},{"type":"text","content":"b"}]})";
    const std::string ab = R"({"type":"text","content":"a"};{"type":"text","content":"b"};)";
    const std::string x = R"({"type":"text","content":"x"};)";
    // Candidates are tried in turn: the fenced JSON, the object around the first "blocks", then
    // the whole text. If none gives a block, the reply itself is shown as one text block.
    const std::pair<std::string, std::string> cases[] = {
        {"Here:\n```json\n" + two + "\n```\nDone.", ab},
        {R"(Sure. {"blocks":[{"type":"text","content":"x"}]} Bye)", x},
        // The fenced JSON yields nothing; the object step starts from the first "blocks".
        {"```json\n{\"blocks\":[]}\n``` then " + two, text_block("```json\n{\"blocks\":[]}\n``` then " + two)},
        {"```json\n" + two, ab},  // no closing fence: the object step finds it
        {"Just prose.", text_block("Just prose.")},
        // A brace inside a string ends the object early; the whole text is not JSON either.
        {R"(x {"blocks":[{"type":"text","content":"}"}]})",
         text_block(R"(x {"blocks":[{"type":"text","content":"}"}]})")},
        {two, ab},
    };
    for (const auto& [r, want] : cases) EXPECT_EQ(dump(agent_runner::choose_claude_blocks(r, {})), want) << r;
    // Streamed texts stand in just for an empty reply. Prose in the reply wins over them, and with
    // neither there is a fixed notice.
    EXPECT_EQ(dump(agent_runner::choose_claude_blocks("", {MessageBlock::text("s1"), MessageBlock::text("s2")})),
              text_block("s1") + text_block("s2"));
    EXPECT_EQ(dump(agent_runner::choose_claude_blocks("", {})), text_block("No response from Claude."));
    EXPECT_EQ(dump(agent_runner::choose_claude_blocks("prose", {MessageBlock::text("s1")})), text_block("prose"));
}

TEST(ParseCodexReply, CandidateStepsAndFallback) {
    const std::string ab = R"({"type":"text","content":"a"};)";
    // An empty blocks list is a valid, empty answer here, unlike in the validator, whereas a list
    // whose blocks are all bad falls back to text. The trimmed white space includes the no-break
    // and ideographic spaces. When one line's document yields nothing, a later line is still
    // tried.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"blocks":[]})", ""},
        {"\u00a0 {\"blocks\":[{\"type\":\"text\",\"content\":\"a\"}]}\u3000\n", ab},
        {"I looked at it.\r\n{\"blocks\":[{\"type\":\"text\",\"content\":\"a\"}]}\r\nThanks", ab},
        {"{\"blocks\":[{\"type\":\"chart\"}]}\n{\"blocks\":[{\"type\":\"text\",\"content\":\"a\"}]}", ab},
        {"Prose first\n{\n  \"blocks\": [{\"type\": \"text\", \"content\": \"a\"}]\n}\nend", ab},
        {R"({"blocks":[{"type":"action","tool":"t","args":{},"result":null}]})",
         R"({"type":"action","tool":"t","args":{}};)"},
        {"", text_block("Codex returned an unstructured reply:\n\n")},
        {R"({"blocks":[{"type":"chart"}]})",
         text_block("Codex returned an unstructured reply:\n\n{\"blocks\":[{\"type\":\"chart\"}]}")},
    };
    for (const auto& [msg, want] : cases) EXPECT_EQ(dump(agent_runner::parse_codex_reply(msg)), want) << msg;

    // The last 2000 characters, counted in code points.
    std::string long_msg = std::string(500, 'x') + [] {
        std::string s;
        // This letter takes two bytes in UTF-8, so the message is 4500 bytes long but 2500
        // characters.
        for (int i = 0; i < 2000; ++i) s += "\xc3\xa9";
        return s;
    }();
    auto blocks = agent_runner::parse_codex_reply(long_msg);
    ASSERT_EQ(blocks.size(), 1u);
    // Keeping 2000 characters drops exactly the 500 x's. A cut at 2000 bytes would keep 1000 of
    // the accented letters instead.
    EXPECT_EQ(std::get<MessageBlock::Text>(blocks[0].value).content,
              "Codex returned an unstructured reply:\n\n" + long_msg.substr(500));
}

}  // namespace
