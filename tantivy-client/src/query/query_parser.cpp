/*
 * Turns a query string into a tree of immutable Query nodes, resolved against a schema and without
 * reading any index. The text is first split into tokens ending in an End marker; a
 * recursive-descent parser then walks them with a single position, from alternatives down to AND
 * groups, prefixed clauses and single values, and back up to alternatives at a parenthesis. Plain
 * values become terms in value_query, through the field's tokenizer or its number encoding, while
 * JSON paths and ranges build their nodes in the parser. One depth counter and one clause counter
 * serve the whole parse and bound its nesting and size. The first error ends the parse, and no
 * partial query is returned.
 */
#include "tantivy-client/src/query/query_parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "tantivy-client/fts/tokenizer.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::query {

namespace {

using fts::LibResult;

// Typed as a QueryPtr result so that most parser methods can return it directly; functions with
// another result type take its .error() and wrap it in std::unexpected.
LibResult<QueryPtr> fail(const std::string& detail) {
    return fts::invalid_argument("query parse error: " + detail);
}

// AND, OR, NOT and TO have no kind of their own: they arrive as Word and the parser knows them by
// their text. In quotes they are a Phrase, and so an ordinary value.
enum class Tok { Word, Phrase, LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Caret, Plus, Minus, End };

// The text has its quotes and escapes already removed. The offset is in bytes of the query string;
// it serves error messages and also tells whether a minus touches the word after it.
struct Token {
    Tok kind;
    std::string text;
    std::size_t at;
};

// The characters that end a word wherever they stand. Plus and minus are left out on purpose: they
// are operators only where a token starts, so wi-fi stays one word while -fi is a Minus and a
// word.
bool special(char c) {
    return c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':' || c == '^' || c == '"';
}

// Splits the text in one pass. The result always ends in one End token, which the parser relies on
// to look ahead without a bounds check.
LibResult<std::vector<Token>> lex(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        std::size_t at = i;
        switch (c) {
            case '(':
                out.push_back({Tok::LParen, "(", at});
                ++i;
                continue;
            case ')':
                out.push_back({Tok::RParen, ")", at});
                ++i;
                continue;
            case '[':
                out.push_back({Tok::LBracket, "[", at});
                ++i;
                continue;
            case ']':
                out.push_back({Tok::RBracket, "]", at});
                ++i;
                continue;
            case '{':
                out.push_back({Tok::LBrace, "{", at});
                ++i;
                continue;
            case '}':
                out.push_back({Tok::RBrace, "}", at});
                ++i;
                continue;
            case ':':
                out.push_back({Tok::Colon, ":", at});
                ++i;
                continue;
            case '^':
                out.push_back({Tok::Caret, "^", at});
                ++i;
                continue;
            case '+':
                out.push_back({Tok::Plus, "+", at});
                ++i;
                continue;
            case '-':
                out.push_back({Tok::Minus, "-", at});
                ++i;
                continue;
            default:
                break;
        }
        if (c == '"') {
            std::string text;
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not close
                // the phrase. As the last character of the input it has nothing to escape and is
                // kept itself.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                text.push_back(s[i++]);
            }
            if (i >= s.size()) return std::unexpected(fail("unbalanced quote at " + std::to_string(at)).error());
            ++i;
            out.push_back({Tok::Phrase, std::move(text), at});
            continue;
        }
        // Only a slash at the start of a token is refused: a/b is one word, and an escaped leading
        // slash starts a word too, because the first character seen here is then the backslash.
        if (c == '/')
            return std::unexpected(
                fail("regular expressions are not supported (at " + std::to_string(at) + ")").error());
        std::string word;
        // Takes at least one character, since whitespace, the special characters and leading
        // operators were all handled above; the outer loop therefore always advances.
        while (i < s.size() && !special(s[i]) && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
            if (s[i] == '\\' && i + 1 < s.size()) ++i;
            word.push_back(s[i++]);
        }
        // A lone * is let through: the parser reads it as all documents, or as an open end inside
        // a range.
        if (word.find_first_of("*?~") != std::string::npos && word != "*")
            return std::unexpected(fail("wildcard and fuzzy terms are not supported: '" + word + "'").error());
        out.push_back({Tok::Word, std::move(word), at});
    }
    out.push_back({Tok::End, "", s.size()});
    return out;
}

template <class T>
bool parse_int(std::string_view s, T& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole string must be the number: 12a stops early and fails, a value too large for T sets
    // an error code, and a minus sign is refused for unsigned types.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

bool parse_f64(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    // Trailing characters and NaN are refused, but infinity passes, so a caller that needs a
    // finite number has to test for it, as the boost does.
    return end == s.c_str() + s.size() && !std::isnan(out);
}

const fts::Tokenizer* tokenizer_of(const fts::FieldEntry& f) {
    // Built once, on first use, and shared by all parses; the language makes that initialisation
    // thread-safe. A field without text indexing yields null, which both callers test for.
    static const fts::TokenizerRegistry registry;
    return f.text_indexing ? registry.get(f.text_indexing->tokenizer) : nullptr;
}

}  // namespace

// The value bytes of a non-text field value, or an error naming the field.
static LibResult<std::string> number_bytes(const fts::FieldEntry& f, const std::string& v) {
    // Shared by every failing case, so that the message always names both the value and the field.
    auto bad = [&] {
        return std::unexpected(fail("'" + v + "' is not a valid value for field '" + f.name + "'").error());
    };
    switch (f.type) {
        case fts::FieldType::U64: {
            std::uint64_t x;
            if (!parse_int(v, x)) return bad();
            return be64(x);
        }
        case fts::FieldType::I64:
        // Dates are read as a plain signed integer, the same as I64; a calendar form such as
        // 2024-01-31 is rejected because parse_int stops at the first dash.
        case fts::FieldType::Date: {
            std::int64_t x;
            if (!parse_int(v, x)) return bad();
            return be64(fts::i64_to_sortable(x));
        }
        case fts::FieldType::F64: {
            double x;
            if (!parse_f64(v, x)) return bad();
            return be64(fts::f64_to_sortable(x));
        }
        case fts::FieldType::Bool:
            // Only these two lowercase spellings count; 1 or True is an error.
            if (v == "true") return be64(1);
            if (v == "false") return be64(0);
            return bad();
        default:
            return bad();
    }
}

// Makes the query for one value in one field; the index must be valid, as at() throws otherwise.
// The number of tokens decides the form for text: none gives EmptyQuery, one a term, several a
// phrase. This goes by what the tokenizer returns and not by quotes, so an unquoted word that it
// splits in two also becomes a phrase.
LibResult<QueryPtr> value_query(const fts::Schema& schema, std::uint32_t field, std::string_view value) {
    const auto& f = schema.fields.at(field);
    auto prefix = reader::field_prefix(field);
    if (f.type == fts::FieldType::Text) {
        if (!f.text_indexing) return fail("field '" + f.name + "' is not indexed");
        const auto* tok = tokenizer_of(f);
        if (!tok) return fail("field '" + f.name + "' has an unknown tokenizer");
        std::vector<fts::Token> toks;
        tok->tokenize(value, toks);
        if (toks.empty()) return make(EmptyQuery{});
        if (toks.size() == 1) return make(TermQuery{prefix + toks[0].text});
        if (f.record() == fts::IndexRecord::WithFreqsAndPositions) {
            PhraseQuery p;
            for (const auto& t : toks) {
                p.terms.push_back(prefix + t.text);
                // The tokenizer's own positions are kept, so tokens it dropped in between still
                // count as distance. With positions 0 and 2, the second term must not be taken as
                // directly following the first.
                p.positions.push_back(t.position);
            }
            return make(std::move(p));
        }
        // Without positions in the index a phrase cannot be checked, so every token is merely
        // required: "quick fox" becomes +quick +fox, which says nothing of their order or
        // distance.
        BooleanQuery b;
        for (const auto& t : toks) b.clauses.emplace_back(Occur::Must, make(TermQuery{prefix + t.text}));
        return make(std::move(b));
    }
    if (f.type == fts::FieldType::Json) return fail("field '" + f.name + "' is a JSON field; name a path inside it");
    // Either structure is enough to answer a non-text value: terms if the field is indexed, the
    // column if it is fast.
    if (!f.is_indexed() && !f.fast) return fail("field '" + f.name + "' is not indexed");
    auto bytes = number_bytes(f, std::string(value));
    if (!bytes) return std::unexpected(bytes.error());
    // Date terms hold seconds only, and a field that is fast but not indexed has no terms: the
    // fast column answers both exactly.
    if (f.type == fts::FieldType::Date || !f.is_indexed())
        return make(RangeQuery{field, RangeQuery::Bound{*bytes, true}, RangeQuery::Bound{*bytes, true}});
    return make(TermQuery{prefix + *bytes});
}

namespace {

// Recursive descent over the token list. The schema is held by reference and must outlive the
// parser, and the list must end in an End token. Counters and position are never reset, so one
// object serves one parse.
class Parser {
   public:
    Parser(std::vector<Token> toks, const fts::Schema& schema) : t_(std::move(toks)), schema_(schema) {
        for (std::uint32_t i = 0; i < schema.fields.size(); ++i)
            if (schema.fields[i].type == fts::FieldType::Text && schema.fields[i].text_indexing) defaults_.push_back(i);
    }

    LibResult<QueryPtr> parse_all() {
        if (peek().kind == Tok::End) return fail("empty query");
        auto q = parse_or(std::nullopt);
        if (!q) return q;
        // parse_or stops at a closing parenthesis as well as at the end, so a stray one, as in a),
        // is caught here.
        if (peek().kind != Tok::End) return fail("unexpected '" + peek().text + "' at " + std::to_string(peek().at));
        return q;
    }

   private:
    // No bounds check here or in next(): callers look at the kind before consuming, so End is
    // never passed.
    const Token& peek() const { return t_[pos_]; }
    const Token& next() { return t_[pos_++]; }
    bool is_word(const char* w) const { return peek().kind == Tok::Word && peek().text == w; }
    bool at_clause_end() const { return peek().kind == Tok::End || peek().kind == Tok::RParen; }

    using Clauses = std::vector<std::pair<Occur, QueryPtr>>;

    // Alternatives; AND groups bind tighter.
    LibResult<QueryPtr> parse_or(std::optional<std::uint32_t> field) {
        // Every parenthesis comes back through here, so this bounds the recursion and with it the
        // stack used. The counter goes down only on success, which is enough because an error ends
        // the whole parse.
        if (++depth_ > kMaxQueryDepth) return fail("query nested deeper than " + std::to_string(kMaxQueryDepth));
        std::vector<Clauses> groups;
        // True while an alternative is still owed: at the start and right after OR. It rejects OR
        // b, a OR and a OR OR b. Neighbours without an operator are simply further groups, so a b
        // parses the same as a OR b.
        bool need = true;
        while (!at_clause_end()) {
            if (is_word("OR")) {
                if (need) return fail("OR without a left-hand side at " + std::to_string(peek().at));
                next();
                need = true;
                continue;
            }
            auto group = parse_and(field);
            if (!group) return std::unexpected(group.error());
            groups.push_back(std::move(*group));
            need = false;
        }
        if (need)
            return fail(groups.empty() ? "expected a term at " + std::to_string(peek().at)
                                       : "OR without a right-hand side at " + std::to_string(peek().at));
        --depth_;
        // A lone group keeps its clauses flat; beside alternatives, an AND group is one
        // alternative of its own, so that its required clauses do not bind the others.
        BooleanQuery b;
        // For a AND b OR c the groups are [+a +b] and [c], giving (+a +b) c. For a AND b alone the
        // clauses stay at the top as +a +b. A group of one keeps its own sign, so +a b gives a
        // required a beside an optional b.
        for (auto& g : groups) {
            if (g.size() == 1 || groups.size() == 1) {
                for (auto& c : g) b.clauses.push_back(std::move(c));
                continue;
            }
            BooleanQuery all;
            all.clauses = std::move(g);
            b.clauses.emplace_back(Occur::Should, make(std::move(all)));
        }
        // A single optional clause is replaced by its query, so (a) adds no level. A lone +a or -a
        // keeps its BooleanQuery, since the sign would be lost otherwise.
        if (b.clauses.size() == 1 && b.clauses[0].first == Occur::Should) return b.clauses[0].second;
        return make(std::move(b));
    }

    // One clause, or several joined by AND (all made required unless negated).
    LibResult<Clauses> parse_and(std::optional<std::uint32_t> field) {
        Clauses out;
        auto first = parse_unary(field);
        if (!first) return std::unexpected(first.error());
        out.push_back(std::move(*first));
        bool joined = false;
        while (is_word("AND")) {
            next();
            // Checked before parse_unary so that the message speaks of the AND. NOT, plus and
            // minus may follow, as in a AND NOT b.
            if (at_clause_end() || is_word("AND") || is_word("OR"))
                return std::unexpected(fail("AND without a right-hand side at " + std::to_string(peek().at)).error());
            auto c = parse_unary(field);
            if (!c) return std::unexpected(c.error());
            out.push_back(std::move(*c));
            joined = true;
        }
        // Done after the loop because the first clause was parsed before any AND was seen. Negated
        // clauses stay negated: a AND -b becomes +a -b.
        if (joined)
            for (auto& c : out)
                if (c.first == Occur::Should) c.first = Occur::Must;
        return out;
    }

    // Reads at most one sign, then a value or group, then at most one boost. A second sign, as in
    // +-a, is refused by parse_primary.
    LibResult<std::pair<Occur, QueryPtr>> parse_unary(std::optional<std::uint32_t> field) {
        Occur occur = Occur::Should;
        if (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
            occur = next().kind == Tok::Plus ? Occur::Must : Occur::MustNot;
        } else if (is_word("NOT")) {
            next();
            occur = Occur::MustNot;
        }
        if (at_clause_end() || is_word("AND") || is_word("OR"))
            return std::unexpected(fail("operator without a term at " + std::to_string(peek().at)).error());
        // Counted before parsing, and a group counts as well as its contents: (a b) makes three.
        if (++clauses_ > kMaxQueryClauses)
            return std::unexpected(fail("more than " + std::to_string(kMaxQueryClauses) + " clauses").error());
        auto q = parse_primary(field);
        if (!q) return std::unexpected(q.error());
        if (peek().kind == Tok::Caret) {
            next();
            double boost;
            if (peek().kind != Tok::Word || !parse_f64(peek().text, boost) || boost < 0 || std::isinf(boost))
                return std::unexpected(fail("expected a boost number at " + std::to_string(peek().at)).error());
            next();
            // Query nodes are shared and const, so the boost goes on a copy; the clauses below it
            // are still shared. Boosts multiply: (a^2)^3 carries 6, as the parentheses return the
            // inner query itself.
            Query boosted = **q;
            // The product is clamped, not only each factor: huge factors would overflow to
            // infinity, and a zero after it to NaN.
            boosted.boost = static_cast<float>(std::min<double>(double(boosted.boost) * boost, FLT_MAX));
            *q = std::make_shared<const Query>(std::move(boosted));
        }
        return std::pair{occur, *q};
    }

    // Chooses by the current token and, for a word, the one after it. The field is set inside a
    // field group or just after a field name, and then replaces the default fields. The reference
    // to the token stays valid while the position moves, because the token list is never resized.
    LibResult<QueryPtr> parse_primary(std::optional<std::uint32_t> field) {
        const Token& t = peek();
        if (t.kind == Tok::LParen) {
            next();
            auto q = parse_or(field);
            if (!q) return q;
            if (peek().kind != Tok::RParen) return fail("unbalanced parenthesis at " + std::to_string(t.at));
            next();
            return q;
        }
        // Looking one token ahead is within bounds, because a Word is never the last token.
        if (t.kind == Tok::Word && t_[pos_ + 1].kind == Tok::Colon) {
            // Refuses both title:(body:x) and a chain such as a:b:c, where b would be a second
            // field name.
            if (field) return fail("field inside a field group at " + std::to_string(t.at));
            std::string name = next().text;
            next();
            auto f = resolve_field(name);
            if (!f) return std::unexpected(f.error());
            if (peek().kind == Tok::LBracket || peek().kind == Tok::LBrace) return parse_range(f->first);
            if (at_clause_end() || peek().kind == Tok::Colon)
                return fail("expected a value after '" + name + ":' at " + std::to_string(peek().at));
            // A value with a leading minus (id:-1) is the value, not a negated clause.
            if (peek().kind == Tok::Minus && t_[pos_ + 1].kind == Tok::Word && t_[pos_ + 1].at == peek().at + 1) {
                // In id:-1 the minus is at offset 3 and the word at 4, so they touch and the word
                // becomes -1. In id:- 1 they do not, and the minus is reported as unexpected.
                next();
                t_[pos_].text.insert(0, "-");
            }
            if (!f->second.empty()) {
                auto q = json_value(f->first, f->second);
                if (!q) return q;
                // json_value does not pass through the counting at the end of this method, so its
                // words are counted here.
                if (auto counted = count_words(**q); !counted) return std::unexpected(counted.error());
                return q;
            }
            return parse_primary(f->first);
        }
        if (t.kind == Tok::Word || t.kind == Tok::Phrase) {
            std::string text = next().text;
            if (t.kind == Tok::Word && text == "*") return make(AllQuery{});
            auto q = field ? value_query(schema_, *field, text) : default_query(text);
            if (!q) return q;
            if (auto counted = count_words(**q); !counted) return std::unexpected(counted.error());
            return q;
        }
        if (t.kind == Tok::LBracket || t.kind == Tok::LBrace)
            return fail("range without a field at " + std::to_string(t.at));
        return fail("unexpected '" + t.text + "' at " + std::to_string(t.at));
    }

    // A field name, or a JSON field followed by a dotted path.
    LibResult<std::pair<std::uint32_t, std::string>> resolve_field(const std::string& name) {
        // The full name is tried first, so a field whose own name contains a dot wins over a JSON
        // field with a path. After that the shortest prefix naming a JSON field is taken:
        // meta.user.name gives field meta and the path user, name, with byte 1 in place of the dot
        // between them.
        if (auto f = schema_.find(name)) return std::pair{*f, std::string()};
        for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
            auto f = schema_.find(name.substr(0, dot));
            if (f && schema_.fields[*f].type == fts::FieldType::Json) {
                std::string path = name.substr(dot + 1);
                for (auto& c : path)
                    if (c == '.') c = '\x01';
                return std::pair{*f, path};
            }
        }
        return std::unexpected(fail("unknown field '" + name + "'").error());
    }

    // Every word of a phrase is a clause of its own beyond the one counted for the phrase: what a
    // query costs grows with its words, not with its quotes.
    LibResult<void> count_words(const Query& q) {
        const std::size_t words = phrase_words(q);
        // One clause was already counted in parse_unary, so a five-word phrase adds four. The test
        // also keeps the unsigned subtraction from wrapping at zero.
        if (words > 1) clauses_ += words - 1;
        if (clauses_ > kMaxQueryClauses)
            return std::unexpected(fail("more than " + std::to_string(kMaxQueryClauses) + " clauses").error());
        return {};
    }
    // The words a value became: a phrase's, the sum of required words, the most of alternatives
    // (one per default field).
    static std::size_t phrase_words(const Query& q) {
        if (const auto* p = std::get_if<PhraseQuery>(&q.q)) return p->terms.size();
        const auto* b = std::get_if<BooleanQuery>(&q.q);
        if (!b) return 1;
        std::size_t sum = 0, most = 0;
        for (const auto& [occur, sub] : b->clauses) {
            const auto n = phrase_words(*sub);
            sum += n;
            most = std::max(most, n);
        }
        // With two default fields, a two-word phrase is an alternative of two phrases and counts
        // 2, not 4, so the limit does not depend on how many fields are searched. Required words,
        // made where positions are missing, are summed.
        const bool alternatives =
            std::all_of(b->clauses.begin(), b->clauses.end(), [](const auto& c) { return c.first == Occur::Should; });
        return alternatives ? most : sum;
    }

    // The type stored under a path is not known from the schema, so the value is tried as each
    // type it can be read as, joined as alternatives. 12 is tried as text, unsigned, signed and
    // float; -3 drops unsigned; true is tried as text and as a boolean.
    LibResult<QueryPtr> json_value(std::uint32_t field, const std::string& path) {
        const Token& t = peek();
        if (t.kind != Tok::Word && t.kind != Tok::Phrase)
            return fail("expected a value for a JSON path at " + std::to_string(t.at));
        std::string v = next().text;
        const auto& f = schema_.fields[field];
        // A term is the field prefix, the path, a zero byte, a type letter and the value. The zero
        // must be appended as a char: as a string literal it would count as empty and add nothing.
        std::string head = reader::field_prefix(field) + path + '\0';
        BooleanQuery any;
        std::vector<fts::Token> toks;
        // Without a tokenizer the text alternative is simply left out, and the number and boolean
        // forms can still match.
        if (const auto* tok = tokenizer_of(f)) tok->tokenize(v, toks);
        if (!toks.empty()) {
            if (toks.size() == 1) {
                any.clauses.emplace_back(Occur::Should, make(TermQuery{head + 's' + toks[0].text}));
            } else {
                PhraseQuery p;
                for (const auto& k : toks) p.terms.push_back(head + 's' + k.text);
                any.clauses.emplace_back(Occur::Should, make(std::move(p)));
            }
        }
        std::uint64_t u;
        std::int64_t i;
        double d;
        if (parse_int(v, u)) any.clauses.emplace_back(Occur::Should, make(TermQuery{head + 'u' + be64(u)}));
        if (parse_int(v, i))
            any.clauses.emplace_back(Occur::Should, make(TermQuery{head + 'i' + be64(fts::i64_to_sortable(i))}));
        if (parse_f64(v, d))
            any.clauses.emplace_back(Occur::Should, make(TermQuery{head + 'f' + be64(fts::f64_to_sortable(d))}));
        if (v == "true" || v == "false")
            any.clauses.emplace_back(Occur::Should, make(TermQuery{head + 'o' + be64(v == "true")}));
        if (any.clauses.empty()) return make(EmptyQuery{});
        return make(std::move(any));
    }

    // Called on the opening bracket. Each end has its own bracket, so they may be mixed: [1 TO 5}
    // includes 1 and excludes 5.
    LibResult<QueryPtr> parse_range(std::uint32_t field) {
        bool lower_inc = next().kind == Tok::LBracket;
        auto lo = bound_text();
        if (!lo) return std::unexpected(lo.error());
        if (!is_word("TO")) return fail("expected TO in a range at " + std::to_string(peek().at));
        next();
        auto hi = bound_text();
        if (!hi) return std::unexpected(hi.error());
        if (peek().kind != Tok::RBracket && peek().kind != Tok::RBrace)
            return fail("unbalanced range bracket at " + std::to_string(peek().at));
        bool upper_inc = next().kind == Tok::RBracket;
        const auto& f = schema_.fields[field];
        RangeQuery r{field, {}, {}};
        auto bytes = [&](const std::string& v) -> LibResult<std::string> {
            // Text bounds are used byte for byte and do not go through the tokenizer, so letter
            // case matters when they are compared with terms.
            if (f.type == fts::FieldType::Text) return v;
            if (f.type == fts::FieldType::Json)
                return std::unexpected(fail("range on JSON field '" + f.name + "'").error());
            return number_bytes(f, v);
        };
        // A * leaves the bound unset, which means open on that side: [10 TO *] has a lower bound
        // only.
        if (*lo != "*") {
            auto b = bytes(*lo);
            if (!b) return std::unexpected(b.error());
            r.lower = RangeQuery::Bound{*b, lower_inc};
        }
        if (*hi != "*") {
            auto b = bytes(*hi);
            if (!b) return std::unexpected(b.error());
            r.upper = RangeQuery::Bound{*b, upper_inc};
        }
        return make(std::move(r));
    }

    // The lexer splits a leading minus from its number, so it is joined again here for ranges such
    // as [-5 TO 5]. Quoted bounds are accepted too, which lets a bound contain spaces or colons.
    LibResult<std::string> bound_text() {
        std::string sign;
        if (peek().kind == Tok::Minus) {
            next();
            sign = "-";
        }
        if (peek().kind != Tok::Word && peek().kind != Tok::Phrase)
            return std::unexpected(fail("expected a range bound at " + std::to_string(peek().at)).error());
        return sign + next().text;
    }

    LibResult<QueryPtr> default_query(const std::string& text) {
        if (defaults_.empty()) return fts::invalid_argument("no indexed text fields found for default search");
        if (defaults_.size() == 1) return value_query(schema_, defaults_[0], text);
        BooleanQuery b;
        // Each field runs the text through its own tokenizer, so the alternatives may hold
        // different terms. An error in one field fails the whole query.
        for (auto f : defaults_) {
            auto q = value_query(schema_, f, text);
            if (!q) return q;
            b.clauses.emplace_back(Occur::Should, *q);
        }
        return make(std::move(b));
    }

    std::vector<Token> t_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t clauses_ = 0;
    const fts::Schema& schema_;
    // Indexes of the text fields that have text indexing, in schema order; a value without a field
    // name searches these.
    std::vector<std::uint32_t> defaults_;
};

}  // namespace

// The returned tree owns its strings and refers to neither the text nor the schema, so both may go
// away afterwards.
LibResult<QueryPtr> parse_query(std::string_view text, const fts::Schema& schema) {
    auto toks = lex(text);
    if (!toks) return std::unexpected(toks.error());
    Parser p(std::move(*toks), schema);
    return p.parse_all();
}

}  // namespace tantivy_client::query
