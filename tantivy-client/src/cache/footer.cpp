/*
 * Turns the footer block at the end of a bundle into a table from member name to byte range.
 * read_bundle_footer fetches the block, and parse_footer_block cuts its text at the first zero
 * byte, parses it, checks version and names, and fills the table. The JSON parser is a recursive
 * descent over a single cursor. It reports a syntax error by throwing, and parse_footer_json turns
 * the throw into an error result, so callers see no ParseError.
 */
#include "tantivy-client/src/cache/footer.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "common/utf8.hpp"

namespace tantivy_client::cache {

namespace {

using bundle::BundleFileEntry;
using bundle::BundleFooter;

// Carries a finished message, position included, from any depth of the parser to
// parse_footer_json.
struct ParseError {
    std::string message;
};

// Reads one footer from a view it does not own, so the text must outlive the parser. A function
// that parses a value leaves the cursor just past it, and peek() skips the white space before the
// next token.
class FooterParser {
   public:
    explicit FooterParser(std::string_view s) : s_(s) {}

    BundleFooter parse() {
        BundleFooter f = footer();
        ws();
        // Only white space may follow the footer value; anything else is refused.
        if (i_ < s_.size()) fail("trailing characters");
        return f;
    }

   private:
    // Bounds the recursion of skip_value, which follows nesting chosen by the input. The known
    // fields have a fixed depth and need no limit.
    static constexpr int kMaxDepth = 128;

    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, col = 0;
        for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        throw ParseError{what + " at line " + std::to_string(line) + " column " + std::to_string(col)};
    }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    int peek() {
        ws();
        // The cast keeps bytes from 0x80 up positive, so none of them can be taken for -1, the end
        // of the text.
        return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
    }
    void expect(char c, const char* what) {
        if (peek() != c) {
            // peek() has already skipped white space, so the cursor at the end means that the text
            // ran out rather than that another character was found.
            if (i_ >= s_.size()) fail(std::string("EOF while parsing ") + what);
            fail(std::string("expected `") + c + "`");
        }
        ++i_;
    }

    // The unexpected value at the cursor, described for an "invalid type" error.
    [[noreturn]] void wrong_type(const std::string& expected) {
        int c = peek();
        if (c < 0) fail("EOF while parsing a value");
        std::string got;
        if (c == '"') {
            // The value is read to quote it, then the cursor goes back so that the error points at
            // its start. A malformed string fails inside string() with its own message.
            std::size_t at = i_;
            got = "string \"" + string() + "\"";
            i_ = at;
        } else if (c == '{') {
            got = "map";
        } else if (c == '[') {
            got = "sequence";
        } else if (c == 't' || c == 'f') {
            got = std::string("boolean `") + (c == 't' ? "true" : "false") + "`";
        } else if (c == 'n') {
            got = "null";
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t at = i_;
            skip_number();
            got = "number `" + std::string(s_.substr(at, i_ - at)) + "`";
            i_ = at;
        } else {
            fail("expected value");
        }
        fail("invalid type: " + got + ", expected " + expected);
    }

    // Accepts an object with its keys in any order or an array of the three values in field order.
    // Unknown keys of the object are parsed and dropped.
    BundleFooter footer() {
        int c = peek();
        BundleFooter f;
        if (c == '{') {
            ++i_;
            // The struct has defaults for version and footer_size, so the values alone could not
            // show that a field was missing or given twice.
            bool have_v = false, have_s = false, have_f = false;
            if (!members([&](const std::string& key) {
                    if (key == "version") {
                        if (have_v) fail("duplicate field `version`");
                        // number() has refused values above 32 bits, so the cast loses nothing.
                        f.version =
                            static_cast<std::uint32_t>(number(std::numeric_limits<std::uint32_t>::max(), "u32"));
                        have_v = true;
                    } else if (key == "footer_size") {
                        if (have_s) fail("duplicate field `footer_size`");
                        f.footer_size = number(std::numeric_limits<std::uint64_t>::max(), "u64");
                        have_s = true;
                    } else if (key == "files") {
                        if (have_f) fail("duplicate field `files`");
                        f.files = files();
                        have_f = true;
                    } else {
                        skip_value(1);
                    }
                }))
                return f;
            if (!have_v) fail("missing field `version`");
            if (!have_s) fail("missing field `footer_size`");
            if (!have_f) fail("missing field `files`");
            return f;
        }
        if (c == '[') {
            ++i_;
            std::size_t n = 0;
            // Without keys the position decides: version, footer_size, files.
            elements("struct BundleFooter with 3 elements", [&](std::size_t k) {
                if (k == 0)
                    f.version = static_cast<std::uint32_t>(number(std::numeric_limits<std::uint32_t>::max(), "u32"));
                if (k == 1) f.footer_size = number(std::numeric_limits<std::uint64_t>::max(), "u64");
                if (k == 2) f.files = files();
                n = k + 1;
            });
            (void)n;
            return f;
        }
        wrong_type("struct BundleFooter");
    }

    std::vector<BundleFileEntry> files() {
        if (peek() != '[') wrong_type("a sequence");
        ++i_;
        std::vector<BundleFileEntry> out;
        if (peek() == ']') {
            ++i_;
            return out;
        }
        for (;;) {
            // After a comma another entry must follow, so a closing bracket there fails in
            // entry().
            out.push_back(entry());
            int c = peek();
            if (c == ',') {
                ++i_;
                continue;
            }
            if (c == ']') {
                ++i_;
                return out;
            }
            if (c < 0) fail("EOF while parsing a list");
            fail("expected `,` or `]`");
        }
    }

    // One row of the table, as an object or as the array [name, offset, length], under the same
    // rules as footer().
    BundleFileEntry entry() {
        int c = peek();
        BundleFileEntry e;
        if (c == '{') {
            ++i_;
            // Zero is a valid offset and length, so presence needs flags of its own.
            bool have_n = false, have_o = false, have_l = false;
            members([&](const std::string& key) {
                if (key == "name") {
                    if (have_n) fail("duplicate field `name`");
                    if (peek() != '"') wrong_type("a string");
                    e.name = string();
                    have_n = true;
                } else if (key == "offset") {
                    if (have_o) fail("duplicate field `offset`");
                    e.offset = number(std::numeric_limits<std::uint64_t>::max(), "u64");
                    have_o = true;
                } else if (key == "length") {
                    if (have_l) fail("duplicate field `length`");
                    e.length = number(std::numeric_limits<std::uint64_t>::max(), "u64");
                    have_l = true;
                } else {
                    skip_value(2);
                }
            });
            if (!have_n) fail("missing field `name`");
            if (!have_o) fail("missing field `offset`");
            if (!have_l) fail("missing field `length`");
            return e;
        }
        if (c == '[') {
            ++i_;
            elements("struct BundleFileEntry with 3 elements", [&](std::size_t k) {
                if (k == 0) {
                    if (peek() != '"') wrong_type("a string");
                    e.name = string();
                }
                if (k == 1) e.offset = number(std::numeric_limits<std::uint64_t>::max(), "u64");
                if (k == 2) e.length = number(std::numeric_limits<std::uint64_t>::max(), "u64");
            });
            return e;
        }
        wrong_type("struct BundleFileEntry");
    }

    // The members of an object whose "{" was consumed; `on_key` reads the value.
    template <class F>
    bool members(F on_key) {
        // An empty object is accepted only here. After a comma a quoted key is required, so
        // {"a":1,} fails with "key must be a string".
        if (peek() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            int c = peek();
            if (c < 0) fail("EOF while parsing an object");
            if (c != '"') fail("key must be a string");
            std::string key = string();
            expect(':', "an object");
            // The callback must consume exactly one value, since the next character is expected to
            // be a comma or the closing brace.
            on_key(key);
            c = peek();
            if (c == ',') {
                ++i_;
                continue;
            }
            if (c == '}') {
                ++i_;
                return true;
            }
            if (c < 0) fail("EOF while parsing an object");
            fail("expected `,` or `}`");
        }
    }

    // Exactly three elements of an array whose "[" was consumed.
    template <class F>
    void elements(const char* expected, F on_element) {
        for (std::size_t k = 0; k < 3; ++k) {
            // [1,65536] fails at k = 2 with "invalid length 2", while [1,65536,] gets past this
            // test and fails as a trailing comma.
            if (peek() == ']') fail("invalid length " + std::to_string(k) + ", expected " + expected);
            if (k > 0) expect(',', "a list");
            if (k > 0 && peek() == ']') fail("trailing comma");
            on_element(k);
        }
        int c = peek();
        if (c == ']') {
            ++i_;
            return;
        }
        if (c < 0) fail("EOF while parsing a list");
        fail("trailing characters in array, expected " + std::string(expected));
    }

    void skip_number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        // Takes any run of number characters without checking their order. number() uses it to
        // quote a refused value in full.
        while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == 'e' ||
                                  s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
            ++i_;
    }

    // Reads an unsigned integer of at most `max`; `type` only names the expected type in errors. A
    // refused sign, fraction or size is reported at the start of the number.
    std::uint64_t number(std::uint64_t max, const char* type) {
        int c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) wrong_type(type);
        const std::size_t start = i_;
        bool negative = c == '-';
        if (negative) ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail("invalid number");
        // JSON allows no leading zeros: 0 passes, 07 does not.
        if (s_[i_] == '0' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))
            fail("invalid number");
        std::uint64_t v = 0;
        bool overflow = false;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            unsigned d = static_cast<unsigned>(s_[i_] - '0');
            // Tests whether v * 10 + d would pass 2^64-1 before computing it. With v =
            // 1844674407370955161 the digit 5 still fits and 6 does not.
            if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            // After an overflow `v` stands still, but the loop goes on so that the error can quote
            // all the digits.
            v = overflow ? v : v * 10 + d;
            ++i_;
        }
        // A fraction or exponent is refused even when the value is whole, as in 1.0 or 1e3.
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
            i_ = start;
            skip_number();
            std::string text(s_.substr(start, i_ - start));
            i_ = start;
            fail("invalid type: floating point `" + text + "`, expected " + type);
        }
        std::string text(s_.substr(start, i_ - start));
        // Any minus sign is refused, so -0 fails too.
        if (negative || overflow || v > max) {
            i_ = start;
            fail("invalid value: integer `" + text + "`, expected " + type);
        }
        return v;
    }

    // Appends one code point as one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F
    // 98 80. The caller has already ruled out surrogates, which have no UTF-8 form.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::uint32_t hex4() {
        if (i_ + 4 > s_.size()) {
            // The cursor moves to the end so that the error names the place where the text ran
            // out.
            i_ = s_.size();
            fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                fail("invalid escape");
        }
        return v;
    }

    // A string at the cursor ("""), decoded.
    std::string string() {
        // Skips the opening quote without a test, so callers have to see it with peek() first.
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            // JSON wants control characters written as escapes. A raw line break inside a name is
            // an error.
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) fail("EOF while parsing a string");
                char e = s_[i_++];
                switch (e) {
                    case '"':
                    case '\\':
                    case '/':
                        out.push_back(e);
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        std::uint32_t cp = hex4();
                        // Code points above 0xFFFF are written as two escapes, a leading and a
                        // trailing surrogate. Neither half may stand alone.
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                fail("unexpected end of hex escape");
                            i_ += 2;
                            std::uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            fail("lone trailing surrogate in hex escape");
                        }
                        put_utf8(out, cp);
                        break;
                    }
                    default:
                        fail("invalid escape");
                }
                continue;
            }
            // Whole UTF-8 sequences are copied and a length of 0 is refused, so with the escapes
            // checked above the decoded string is valid UTF-8.
            std::size_t n = qm::utf8::sequence_length(s_, i_);
            if (n == 0) fail("invalid unicode code point");
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }

    void literal(std::string_view word) {
        // Compares just the word. In "truex" the x is left for the caller, which finds no comma or
        // bracket there and fails.
        if (s_.substr(i_, word.size()) != word) fail("expected value");
        i_ += word.size();
    }

    // Walks over the value of an unknown key. Strings are fully decoded and nested brackets
    // matched, so a broken value fails even though its content is dropped.
    void skip_value(int depth) {
        // Each nested array or object adds one to the depth; a value at depth 128 is still read
        // and one at 129 fails.
        if (depth > kMaxDepth) fail("recursion limit exceeded");
        int c = peek();
        if (c < 0) fail("EOF while parsing a value");
        if (c == '"') {
            string();
        } else if (c == '{') {
            ++i_;
            members([&](const std::string&) { skip_value(depth + 1); });
        } else if (c == '[') {
            ++i_;
            if (peek() == ']') {
                ++i_;
                return;
            }
            for (;;) {
                skip_value(depth + 1);
                int d = peek();
                if (d == ',') {
                    ++i_;
                    continue;
                }
                if (d == ']') {
                    ++i_;
                    return;
                }
                if (d < 0) fail("EOF while parsing a list");
                fail("expected `,` or `]`");
            }
        } else if (c == 't') {
            literal("true");
        } else if (c == 'f') {
            literal("false");
        } else if (c == 'n') {
            literal("null");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = i_;
            if (s_[i_] == '-') ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail("invalid number");
            // Back to the start, since skip_number() takes the minus sign itself.
            i_ = start;
            skip_number();
        } else {
            fail("expected value");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// A name fit for an error text: control characters escaped, invalid UTF-8 replaced.
std::string printable(std::string_view name) {
    std::string out;
    for (unsigned char c : qm::utf8::lossy(name)) {
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::expected<BundleFooter, std::string> parse_footer_json(std::string_view text) {
    try {
        return FooterParser(text).parse();
    } catch (const ParseError& e) {
        return std::unexpected(e.message);
    }
}

bool is_valid_member_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

IoResult<FooterResult> read_bundle_footer(ByteSourcePtr source) {
    using bundle::BUNDLE_FOOTER_SIZE;
    const std::uint64_t n = source->len();
    // Checked first because the subtraction below is unsigned and would wrap for a smaller source.
    if (n < BUNDLE_FOOTER_SIZE)
        return io_fail(IoErrorKind::InvalidData, "bundle too small (" + std::to_string(n) + " bytes), need at least " +
                                                     std::to_string(BUNDLE_FOOTER_SIZE) + " for footer");
    auto block = source->read_range(n - BUNDLE_FOOTER_SIZE, n);
    if (!block) return std::unexpected(block.error());
    // The source is moved into the result, which keeps it alive together with the table.
    return parse_footer_block(std::move(source), *block);
}

// Takes a block from the bundle or from a cached copy. `source` is not read here, only passed on
// in the result.
IoResult<FooterResult> parse_footer_block(ByteSourcePtr source, const Bytes& block) {
    std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
    // A raw zero byte cannot occur in valid JSON, so the first one marks the padding. A block
    // without one is parsed whole.
    if (auto z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    auto footer = parse_footer_json(text);
    if (!footer) return io_fail(IoErrorKind::InvalidData, "invalid footer: " + footer.error());
    // Compared only after a full parse, so a footer of another version with a different shape
    // fails as invalid rather than as unsupported.
    if (footer->version != bundle::BUNDLE_FORMAT_VERSION)
        return io_fail(IoErrorKind::InvalidData, "unsupported bundle version: " + std::to_string(footer->version));
    auto table = std::make_shared<BundleFileTable>();
    for (auto& e : footer->files) {
        if (!is_valid_member_name(e.name))
            return io_fail(IoErrorKind::InvalidData, "invalid footer: bad file name '" + printable(e.name) + "'");
        (*table)[std::move(e.name)] = FileRange{e.offset, e.length};
    }
    return FooterResult{std::move(source), std::move(table)};
}

}  // namespace tantivy_client::cache
