/*
 * Parses JSON text into nlohmann trees under limits on depth and repeated keys, and reads typed
 * members back out. The parse functions run the library's SAX reader into one builder, which
 * checks containers and keys before it forwards them to the DOM; an event that returns false ends
 * the parse, and the stored message becomes the caller's error. The scans for nesting, memory cost
 * and lone surrogates work on the raw text, so they can come before a parse. The member readers
 * share one lookup and differ in whether a wrong type is an error or just empty.
 */
#include "common/json_strict.hpp"

#include "common/json_located.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <unordered_set>
#include <vector>

namespace qm::json {
namespace {

// Builds the document through the library's own DOM builder and refuses, while it reads,
// nesting beyond a depth. Repeated keys are refused (`stop_at_repeat`) or only noted.
class GuardedBuilder {
   public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // With `taken` (the bytes read so far), faults name their byte offset and the offsets
    // of the outermost object's keys are kept in `key_offsets`.
    GuardedBuilder(Json& root, Repeats repeats, bool stop_at_repeat, std::size_t max_depth,
                   const std::size_t* taken = nullptr, std::map<std::string, std::size_t>* key_offsets = nullptr,
                   std::map<std::string, std::string>* float_texts = nullptr)
        : dom_(root, false),
          repeats_(std::move(repeats)),
          stop_at_repeat_(stop_at_repeat),
          max_depth_(max_depth),
          taken_(taken),
          key_offsets_(key_offsets),
          float_texts_(float_texts) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        // Keeps the number as it was written, which a double cannot give back: 1.10 stays "1.10".
        // In a root array depth_ is 1 as well, but there is no key to file the text under, hence
        // the object test.
        if (float_texts_ && depth_ == 1 && top_is_object_) (*float_texts_)[top_key_] = s;
        return dom_.number_float(v, s);
    }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        // Checked before anything is pushed or forwarded, so a refused container never reaches the
        // DOM. depth_ stays raised after a refusal, which is fine only because false ends the
        // parse: a builder serves one parse.
        if (!enter()) return false;
        if (depth_ == 1) top_is_object_ = true;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        // counts() runs first, so a key outside the scope is not stored and cannot later seem
        // repeated. Each open object has its own set: {"a":{"a":1}} passes, while in {"a":1,"a":2}
        // the second insert fails.
        if (counts(k) && !keys_.back().insert(k).second) {
            if (stop_at_repeat_) {
                error_ = "duplicate key \"" + k + "\"" + where();
                return false;
            }
            if (!repeated_) repeated_ = k;
        }
        // The library reports a key after its closing quote and before the colon, so the offset is
        // just past that quote: in {"a":1} the key gets 4.
        if (key_offsets_ && depth_ == 1) (*key_offsets_)[k] = *taken_;
        if (float_texts_ && depth_ == 1) top_key_ = k;
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();  // keeps one entry per level, so that the size is the depth
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        keys_.pop_back();
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
        error_ = ex.what();
        byte_ = at;
        if (taken_) {
            // "[json.exception...] parse error at line 1, column N: what" becomes "what at byte N-1".
            if (auto p = error_.find("column "); p != std::string::npos)
                if (auto q = error_.find(": ", p); q != std::string::npos) error_ = error_.substr(q + 2);
            // `at` counts the bytes read over all lines, so the last one has index at - 1; the
            // test keeps 0 from wrapping round. A message without "column ", such as the library's
            // number overflow, keeps its prefix and only gains the offset.
            error_ += " at byte " + std::to_string(at > 0 ? at - 1 : 0);
        }
        return dom_.parse_error(at, token, ex);
    }

    const std::string& error() const { return error_; }
    std::size_t byte() const { return byte_; }
    std::optional<std::string>& repeated() { return repeated_; }

   private:
    // Counts the new level before comparing: a limit of 2 admits [[1]] and refuses the third
    // bracket of [[[1]]]. A limit of 0 leaves only scalars.
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels" + where();
        return false;
    }
    std::string where() const { return taken_ ? " at byte " + std::to_string(*taken_) : std::string(); }
    // Runs while a key is read, so depth_ is the level of the object holding it. Under top_level a
    // root array has no counted keys, as its objects sit at level 2 or deeper.
    bool counts(const std::string& k) const {
        using S = Repeats::Scope;
        if (repeats_.scope == S::none || (repeats_.scope == S::top_level && depth_ != 1)) return false;
        return !repeats_.counted || repeats_.counted(k);
    }

    Dom dom_;
    Repeats repeats_;
    bool stop_at_repeat_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
    std::optional<std::string> repeated_;
    std::string error_;
    std::size_t byte_ = 0;
    const std::size_t* taken_;
    // Both maps belong to the caller and may be null. key_offsets_ needs taken_ as well, since
    // key() reads through it without a test.
    std::map<std::string, std::size_t>* key_offsets_;
    std::map<std::string, std::string>* float_texts_;
    bool top_is_object_ = false;
    std::string top_key_;
};

// Counts the bytes the reader has taken.
class CountingIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        // Copies of the iterator add to one total through the pointer. That is right only for a
        // single pass: two copies stepping over the same byte would count it twice.
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

   private:
    const char* p_ = nullptr;
    std::size_t* taken_ = nullptr;
};

// The value, or the reason it was refused.
std::expected<Json, std::string> parse_guarded(std::string_view text, bool reject_duplicates,
                                               std::size_t max_depth = kMaxDepth) {
    Json root;
    // Scope none makes counts() turn down every key, so the stop flag passed below never acts and
    // the last value wins.
    Repeats repeats{reject_duplicates ? Repeats::Scope::any : Repeats::Scope::none, {}};
    GuardedBuilder builder(root, std::move(repeats), true, max_depth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(builder.error().empty() ? std::string("parse error") : builder.error());
    return root;
}

}  // namespace

Result<LocatedJson> parse_located(std::string_view text, int max_depth) {
    LocatedJson out;
    std::size_t taken = 0;
    // The builder and the iterators share `taken`, so at each event it holds the bytes read up to
    // then. `out` is filled in place and returned only if the whole text parsed.
    GuardedBuilder builder(out.value, Repeats{Repeats::Scope::any, {}}, true,
                           static_cast<std::size_t>(std::max(max_depth, 0)), &taken, &out.key_offsets,
                           &out.float_texts);
    CountingIterator begin(text.data(), &taken), end(text.data() + text.size(), &taken);
    bool ok = false;
    try {
        ok = Json::sax_parse(begin, end, &builder);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (!ok) return fail(builder.error().empty() ? std::string("parse error") : builder.error());
    return out;
}

Result<Json> parse(std::string_view text) {
    auto j = parse_guarded(text, true);
    if (!j) return fail("invalid JSON", j.error());
    return std::move(*j);
}

Result<Json> parse_bounded(std::string_view text, int max_depth) {
    // A negative limit becomes 0 before the cast; cast directly, -1 would be the largest size_t
    // and lift the limit altogether.
    auto j = parse_guarded(text, true, static_cast<std::size_t>(std::max(max_depth, 0)));
    if (!j) return fail("invalid JSON", j.error());
    return std::move(*j);
}

std::optional<Json> try_parse(std::string_view text) {
    auto j = parse_guarded(text, false);
    if (!j) return std::nullopt;
    return std::move(*j);
}

std::expected<Reported, ParseFailure> parse_reporting(std::string_view text, const Repeats& repeats) {
    Reported out;
    GuardedBuilder builder(out.value, repeats, false, kMaxDepth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception& e) {
        return std::unexpected(ParseFailure{e.what(), builder.byte()});
    }
    if (!ok)
        return std::unexpected(ParseFailure{builder.error().empty() ? "parse error" : builder.error(), builder.byte()});
    out.repeated_key = std::move(builder.repeated());
    return out;
}

namespace {

// Bytes that are '[' or '{', eight at a time: ORing 0x20 maps exactly these two onto '{'.
std::size_t opener_bytes(std::string_view text) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t kBrace = 0x7B7B7B7B7B7B7B7Bull;
    constexpr std::uint64_t kCase = 0x2020202020202020ull;
    std::size_t n = 0, i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t x = (w | kCase) ^ kBrace;  // zero bytes where an opener was
        // Leaves 0x80 for each zero byte of x and 0 for the others, so popcount adds one per
        // opener. Adding 0x7F to the low seven bits sets the top bit unless they are zero; the sum
        // is at most 0xFE, so nothing carries into the next byte. 0x00 gives 0x7F, inverted 0x80;
        // 0x01 gives 0xFF, inverted 0.
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        n += static_cast<std::size_t>(std::popcount(zero));
    }
    for (; i < text.size(); ++i) n += (text[i] == '[' || text[i] == '{') ? 1 : 0;
    return n;
}

}  // namespace

bool nesting_exceeds(std::string_view text, std::size_t max_depth) {
    // No more openers than the limit in all of the text, strings included: it cannot exceed it.
    if (opener_bytes(text) <= max_depth) return false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                // Skip the string, escapes included; an unterminated one ends the look.
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // Closers are not matched by kind, and a surplus one is ignored, as the unsigned
                // depth would wrap below 0.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

// Charges a container when it opens, a member at its colon and an array element where its value
// starts. {"a":[1,2]} comes to 64 for the object, 96 for the member, 32 for the array and 32 for
// each number: 256.
std::size_t tree_bytes(std::string_view text) {
    // What the allocations of nlohmann::json over libstdc++ come to, allocator headers included.
    constexpr std::size_t kArraySlot = 32;  // a value in an array, its vector grown twice over
    constexpr std::size_t kObject = 64;     // the map of an object
    constexpr std::size_t kArray = 32;      // the vector of an array
    constexpr std::size_t kMember = 96;     // a map node: its key and its value
    constexpr std::size_t kString = 48;     // a string value's string
    constexpr std::size_t kShortString = 15;
    // Up to 15 bytes fit inside the string object and cost nothing more; 16 bytes cost 33. Lengths
    // are taken from the raw text, so the escape \n counts as two.
    auto text_bytes = [&](std::size_t len) { return len > kShortString ? len + 17 : 0; };
    // Per open container: whether it is an object, and whether its next string is a key.
    std::vector<std::pair<bool, bool>> open;
    std::size_t bytes = 0;
    // Only a direct child of an array takes a slot; the value of an object member is already paid
    // for with its node.
    auto value_starts = [&] {
        if (!open.empty() && !open.back().first) bytes += kArraySlot;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"': {
                const std::size_t start = i;
                for (++i; i < text.size() && text[i] != '"'; ++i)
                    if (text[i] == '\\') ++i;
                const std::size_t len = i - start - 1;
                // Tells a key from a value: an opening brace and each comma in an object set the
                // flag, and the key clears it, so the string after the colon is charged as a
                // value.
                if (!open.empty() && open.back().first && open.back().second) {
                    open.back().second = false;
                    bytes += text_bytes(len);
                } else {
                    value_starts();
                    bytes += kString + text_bytes(len);
                }
                break;
            }
            case '{':
                value_starts();
                bytes += kObject;
                open.push_back({true, true});
                break;
            case '[':
                value_starts();
                bytes += kArray;
                open.push_back({false, false});
                break;
            case '}':
            case ']':
                if (!open.empty()) open.pop_back();
                break;
            case ':':
                bytes += kMember;
                break;
            case ',':
                if (!open.empty() && open.back().first) open.back().second = true;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            // The byte before decides, so 123 is counted at its 1 and not again at 2 and 3.
            default:
                // A number or a literal: its first byte starts a value held inline.
                if (i == 0 || std::string_view(" \t\n\r,:[", 7).find(text[i - 1]) != std::string_view::npos)
                    value_starts();
                break;
        }
    }
    return bytes;
}

// The result points into `obj` and is no copy, so it holds only while that member stays in place.
const Json* get(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

static Error type_error(std::string_view key, std::string_view want) {
    return Error("invalid type for \"" + std::string(key) + "\": expected " + std::string(want));
}

Result<std::optional<std::string>> opt_string(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(type_error(key, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>> opt_int(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    // Tested first because is_number_integer is also true for unsigned values, the form in which
    // the library parses non-negative integers. Without the range test 9223372036854775808 would
    // turn negative; one less still passes. A float such as 1.0 fails both type tests.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(type_error(key, "an integer"));
        return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
    if (!v->is_number_integer()) return std::unexpected(type_error(key, "an integer"));
    return std::optional<std::int64_t>(v->get<std::int64_t>());
}

Result<std::optional<bool>> opt_bool(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(type_error(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

Result<std::string> req_string(const Json& obj, std::string_view key) {
    auto r = opt_string(obj, key);
    if (!r) return std::unexpected(r.error());
    // opt_string gives empty for an absent and for a null member, so {"k":null} is reported as
    // missing too.
    if (!*r) return fail("missing field \"" + std::string(key) + "\"");
    return std::move(**r);
}

std::optional<std::string> get_string(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> get_int(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<double> get_number(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    // Integers pass as well; one beyond 2^53 may be rounded in the conversion.
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
    const Json* v = get(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::string dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm::json

namespace qm::json {
namespace {

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, std::size_t at) {
    // The length test comes first, so `at` may lie at the end of the text, as when the caller
    // looks for a second escape after the last one.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::string out;
    bool changed = false;
    // Text before this offset is already dealt with, so unchanged stretches are copied whole and a
    // text without lone surrogates copies nothing.
    std::size_t copied = 0;
    auto is_high = [](int u) { return u >= 0xD800 && u <= 0xDBFF; };
    auto is_low = [](int u) { return u >= 0xDC00 && u <= 0xDFFF; };
    // A backslash always opens a two-character escape (or a \u one), inside strings or not.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            i += 2;
            continue;
        }
        if (is_high(unit) && is_low(escaped_unit(text, i + 6))) {
            i += 12;
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            out.append(text.substr(copied, i - copied)).append("\\ufffd");
            changed = true;
            copied = i + 6;
        }
        i += 6;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace qm::json
