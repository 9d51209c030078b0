/*
 * Pins down how a parsed JSON list of message blocks becomes typed values, and which error text a
 * malformed list gives. A literal is parsed first and then passed to MessageBlock::deserialize, so
 * the errors compared here come from the decoder and not from the JSON parser. Blocks are tried
 * both as objects with a type key and as positional arrays that start with the type. The last test
 * also encodes two decoded blocks again to show what is written back.
 */
#include <gtest/gtest.h>

#include "common/json_strict.hpp"
#include "src/notebook/session_store.hpp"

using session_store::MessageBlock;

namespace {

// A list that decodes after all is recorded as a failure and gives an empty string, which matches
// no expected text, so the row fails while the loop goes on to the next one.
std::string decode_error(const std::string& json) {
    auto v = qm::json::parse(json);
    EXPECT_TRUE(v) << json;
    auto r = MessageBlock::deserialize(*v);
    EXPECT_FALSE(r) << json;
    return r ? "" : r.error();
}

// Some rows put good blocks before the bad one: the error speaks of the first defect met, so the
// list ending in 2 reports integer `2`. Lengths in a positional block leave out the type:
// ["action","t",{}] has length 2 of 3. A config array has no such tag and counts whole, so ["k",1]
// is also length 2. Too few elements name the struct, too many name just the sequence.
TEST(MessageBlockDecode, ErrorTextsOneRowPerDefect) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"a":1})", "invalid type: map, expected a sequence"},
        {R"("x")", "invalid type: string \"x\", expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected internally tagged enum MessageBlock"},
        {R"([null])", "invalid type: unit value, expected internally tagged enum MessageBlock"},
        {R"([{"content":"x"}])", "missing field `type`"},
        {R"([[]])", "missing field `type`"},
        {R"([{"type":true}])", "invalid type: boolean `true`, expected variant identifier"},
        {R"([[1.5,"x"]])", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"([{"type":"chart"}])", "unknown variant `chart`, expected one of `text`, `widget`, `action`"},
        {R"([{"type":"text"}])", "missing field `content`"},
        {R"([{"type":"widget"}])", "missing field `config`"},
        {R"([{"type":"action","args":{}}])", "missing field `tool`"},
        {R"([{"type":"action","tool":"t"}])", "missing field `args`"},
        {R"([{"type":"widget","config":{"props":1,"data":2}}])", "missing field `type`"},
        {R"([{"type":"widget","config":{"type":"k","data":2}}])", "missing field `props`"},
        {R"([{"type":"widget","config":{"type":"k","props":2}}])", "missing field `data`"},
        {R"([{"type":"text","content":-3}])", "invalid type: integer `-3`, expected a string"},
        {R"([{"type":"action","tool":"t","args":1,"result":5}])", "invalid type: integer `5`, expected a string"},
        {R"([{"type":"text","content":"a\"\n"}, {"type":"action","tool":"a\u0001","args":1,"result":"a\u0001"}, 2])",
         "invalid type: integer `2`, expected internally tagged enum MessageBlock"},
        {R"([{"type":"widget","config":"k"}])", "invalid type: string \"k\", expected struct ComponentConfig"},
        {R"([{"type":"widget","config":{"type":2.0,"props":1,"data":1}}])",
         "invalid type: floating point `2.0`, expected a string"},
        {R"([["text"]])", "invalid length 0, expected struct variant MessageBlock::Text with 1 element"},
        {R"([["widget"]])", "invalid length 0, expected struct variant MessageBlock::Widget with 1 element"},
        {R"([["action","t",{}]])", "invalid length 2, expected struct variant MessageBlock::Action with 3 elements"},
        {R"([{"type":"widget","config":["k",1]}])",
         "invalid length 2, expected struct ComponentConfig with 3 elements"},
        {R"([["text","a","b"]])", "invalid length 2, expected 1 element in sequence"},
        {R"([["action","t",{},null,1]])", "invalid length 4, expected 3 elements in sequence"},
        {R"([{"type":"widget","config":["k",1,2,3]}])", "invalid length 4, expected 3 elements in sequence"},
        {R"([{"type":"text","content":"q\"\\\t"},{"type":"x\"y"}])",
         "unknown variant `x\"y`, expected one of `text`, `widget`, `action`"},
        {R"([["text",false]])", "invalid type: boolean `false`, expected a string"},
        {R"([["widget",[3,1,2]]])", "invalid type: integer `3`, expected a string"},
        {R"([{"type":"text","content":18446744073709551615}])",
         "invalid type: integer `18446744073709551615`, expected a string"},
        {R"([{"type":"action","tool":"\u0007\"x","args":1,"result":["a"]}])",
         "invalid type: sequence, expected a string"},
        {R"([{"type":"text","content":"\n\u0007"}, ["text", "\u0000\u001f"], {"type":"text","content":{"a":1}}])",
         "invalid type: map, expected a string"},
    };
    // The rows share this one check, so the JSON is printed to tell which of them failed.
    for (const auto& [json, want] : cases) EXPECT_EQ(decode_error(json), want) << json;
}

TEST(MessageBlockDecode, StringKindEscapesQuotesAndControls) {
    EXPECT_EQ(decode_error(R"([{"type":"text","content":"ok"}, "a\"b\n\u0001\\"])"),
              "invalid type: string \"a\\\"b\\n\\u{1}\\\\\", expected internally tagged enum MessageBlock");
}

TEST(MessageBlockDecode, BothFormsDecode) {
    // Keys may come in any order, and unknown ones such as extra and x are ignored. Null is a
    // value for props and data, whereas leaving the key out is an error in the table above.
    auto v = qm::json::parse(R"([
        {"content":"hi","type":"text","extra":1},
        ["text","arr"],
        {"type":"widget","config":{"type":"KPI","props":null,"data":null,"x":1}},
        ["widget",["Table",{},{}]],
        {"type":"action","tool":"run_query","args":{"query":"SELECT 1"}},
        {"type":"action","tool":"t","args":[],"result":null},
        ["action","t",{"a":1},"done"]
    ])");
    auto r = MessageBlock::deserialize(*v);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 7u);
    EXPECT_EQ(std::get<MessageBlock::Text>((*r)[0].value).content, "hi");
    EXPECT_EQ(std::get<MessageBlock::Text>((*r)[1].value).content, "arr");
    auto& w = std::get<MessageBlock::Widget>((*r)[2].value);
    EXPECT_EQ(w.config.type, "KPI");
    EXPECT_TRUE(w.config.props.is_null());
    EXPECT_EQ(std::get<MessageBlock::Widget>((*r)[3].value).config.type, "Table");
    // A result that is absent and one that is null both decode to no value. The positional form
    // can't leave it out, since it needs all three elements.
    EXPECT_FALSE(std::get<MessageBlock::Action>((*r)[4].value).result);
    EXPECT_FALSE(std::get<MessageBlock::Action>((*r)[5].value).result);
    EXPECT_EQ(std::get<MessageBlock::Action>((*r)[6].value).result, "done");
    // A missing result stays out of the output instead of being written as null.
    EXPECT_EQ(session_store::to_json((*r)[4]).dump(),
              R"({"type":"action","tool":"run_query","args":{"query":"SELECT 1"}})");
    // The unknown key x is gone after the round trip, but the null props and data are kept,
    // because the decoder requires both keys.
    EXPECT_EQ(session_store::to_json((*r)[2]).dump(),
              R"({"type":"widget","config":{"type":"KPI","props":null,"data":null}})");
    // An empty list is a valid value here, not an error.
    EXPECT_TRUE(MessageBlock::deserialize(nlohmann::json::array())->empty());
}

}  // namespace
