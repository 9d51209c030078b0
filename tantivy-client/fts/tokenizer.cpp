/*
 * Turns text into lowercased word tokens with byte offsets and positions, and looks tokenizers up
 * by name. One scanning loop, split_words, serves both DefaultTokenizer methods, which differ in
 * the callback they pass: tokenize copies each token out of a scratch buffer, while tokenize_into
 * leaves the bytes in the caller's buffer and records spans. The base class's tokenize_into builds
 * its spans from tokenize, so RawTokenizer needs no version of its own.
 */
#include "tantivy-client/fts/tokenizer.hpp"

#include <utf8proc.h>

#include <array>

namespace tantivy_client::fts {

namespace {

// ASCII letters and digits lowercased; 0 for every other byte.
constexpr auto kAsciiLower = [] {
    std::array<char, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c + 32);
    return t;
}();

// Combining marks are not in the list, so a letter followed by a separate accent, such as e then
// U+0301, ends its word at the accent.
bool is_word_char(utf8proc_int32_t cp) {
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

void append_lower(std::string& s, std::string_view text, std::size_t at, std::size_t len, utf8proc_int32_t cp) {
    if (cp < 0x80) {
        char c = text[at];
        s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    utf8proc_int32_t lower = utf8proc_tolower(cp);
    if (lower == cp) {
        s.append(text.substr(at, len));
        return;
    }
    // The lowercase form may need a different number of bytes than `len`: U+212A takes three, its
    // lowercase k one.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(lower, buf);
    s.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Splits `text` into tokens built at the end of `buf`; `emit(start, from, to, position)` sees
// each kept token as buf[start..]. A token over the limit is taken back out of `buf`.
template <class Emit>
void split_words(std::string_view text, std::string& buf, Emit&& emit) {
    std::uint32_t position = 0;
    std::size_t i = 0, start = 0, from = 0;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    bool in_word = false;
    auto open = [&] {
        if (in_word) return;
        // An index rather than a pointer, since appending may reallocate `buf`.
        start = buf.size();
        from = i;
        in_word = true;
    };
    // The limit applies to the lowercased bytes, not the source's. With a 300-letter word between
    // a and b, the two kept tokens get positions 0 and 2.
    auto close = [&](std::size_t end) {
        // A long token still takes its position, so phrase distances stay true.
        if (buf.size() - start <= DefaultTokenizer::kMaxTokenBytes)
            emit(start, from, end, position);
        else
            buf.resize(start);
        ++position;
        in_word = false;
    };
    while (i < text.size()) {
        // ASCII needs no table lookup: letters and digits are the word characters.
        if (unsigned char c = bytes[i]; c < 0x80) {
            if (kAsciiLower[c]) {
                open();
                // The whole ASCII run at once; a non-ASCII letter after it continues the word.
                std::size_t end = i + 1;
                while (end < text.size() && bytes[end] < 0x80 && kAsciiLower[bytes[end]]) ++end;
                auto at = buf.size();
                buf.resize(at + (end - i));
                for (std::size_t k = i; k < end; ++k) buf[at + (k - i)] = kAsciiLower[bytes[k]];
                i = end;
            } else {
                if (in_word) close(i);
                ++i;
            }
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto len = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (len <= 0) {  // an invalid byte separates words
            if (in_word) close(i);
            ++i;
            continue;
        }
        auto n = static_cast<std::size_t>(len);
        if (is_word_char(cp)) {
            open();
            append_lower(buf, text, i, n, cp);
        } else if (in_word) {
            close(i);
        }
        i += n;
    }
    // Text that ends inside a word has no separator to close it.
    if (in_word) close(text.size());
}

}  // namespace

void Tokenizer::tokenize_into(std::string_view text, std::string& bytes, std::vector<TokenSpan>& out) const {
    thread_local std::vector<Token> tokens;
    tokenize(text, tokens);
    out.clear();
    for (const auto& t : tokens) {
        // The span is built before the append, while bytes.size() is still the token's start.
        // Offsets are 32-bit, so `bytes` must stay below 4 GiB.
        out.push_back(
            {static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(t.text.size()), t.position});
        bytes += t.text;
    }
}

void DefaultTokenizer::tokenize(std::string_view text, std::vector<Token>& out) const {
    out.clear();
    thread_local std::string buf;
    buf.clear();
    // Clearing after each token makes `start` 0 for the next one, and a dropped token shrinks the
    // buffer back to 0 as well.
    split_words(text, buf, [&](std::size_t start, std::size_t from, std::size_t to, std::uint32_t position) {
        out.push_back(Token{from, to, position, buf.substr(start)});
        buf.clear();
    });
}

void DefaultTokenizer::tokenize_into(std::string_view text, std::string& bytes, std::vector<TokenSpan>& out) const {
    out.clear();
    // `bytes` keeps what earlier calls put there, so `start` is an offset into the whole buffer:
    // with 10 bytes already held, the first token starts at 10.
    split_words(text, bytes, [&](std::size_t start, std::size_t, std::size_t, std::uint32_t position) {
        out.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(bytes.size() - start), position});
    });
}

void RawTokenizer::tokenize(std::string_view text, std::vector<Token>& out) const {
    out.clear();
    // Empty text still gives one token, with nothing in it.
    out.push_back(Token{0, text.size(), 0, std::string(text)});
}

TokenizerRegistry::TokenizerRegistry() {
    add("default", std::make_shared<DefaultTokenizer>());
    add("raw", std::make_shared<RawTokenizer>());
}

const Tokenizer* TokenizerRegistry::get(std::string_view name) const {
    // The returned pointer is owned by the registry's entry; replacing that name through add can
    // destroy the tokenizer behind it.
    for (const auto& [n, t] : entries_)
        if (n == name) return t.get();
    return nullptr;
}

void TokenizerRegistry::add(std::string name, std::shared_ptr<const Tokenizer> tokenizer) {
    for (auto& [n, t] : entries_)
        if (n == name) {
            t = std::move(tokenizer);
            return;
        }
    entries_.emplace_back(std::move(name), std::move(tokenizer));
}

}  // namespace tantivy_client::fts
