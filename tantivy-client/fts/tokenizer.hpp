#pragma once
// Tokenizers by name. "default" splits text into runs of Unicode letters and digits, lowercases
// them and drops tokens longer than 255 bytes; "raw" keeps the whole text as one token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tantivy_client::fts {

struct Token {
    std::size_t offset_from = 0;  // byte offsets in the original text
    std::size_t offset_to = 0;
    std::uint32_t position = 0;
    std::string text;
};

// A token whose bytes were appended to a caller's buffer: where they start, how many, and the
// token's position.
struct TokenSpan {
    std::uint32_t at = 0;
    std::uint32_t len = 0;
    std::uint32_t position = 0;
};

class Tokenizer {
   public:
    virtual ~Tokenizer() = default;
    // Replaces the contents of `out`; its buffers are reused between calls.
    virtual void tokenize(std::string_view text, std::vector<Token>& out) const = 0;
    // The same tokens with their bytes appended to `bytes` and their spans to `out`, for
    // writers that keep many texts' tokens in one buffer.
    virtual void tokenize_into(std::string_view text, std::string& bytes, std::vector<TokenSpan>& out) const;
};

class DefaultTokenizer final : public Tokenizer {
   public:
    static constexpr std::size_t kMaxTokenBytes = 255;
    void tokenize(std::string_view text, std::vector<Token>& out) const override;
    void tokenize_into(std::string_view text, std::string& bytes, std::vector<TokenSpan>& out) const override;
};

class RawTokenizer final : public Tokenizer {
   public:
    void tokenize(std::string_view text, std::vector<Token>& out) const override;
};

class TokenizerRegistry {
   public:
    // Holds "default" and "raw".
    TokenizerRegistry();
    // Null when no tokenizer has that name.
    const Tokenizer* get(std::string_view name) const;
    void add(std::string name, std::shared_ptr<const Tokenizer> tokenizer);

   private:
    std::vector<std::pair<std::string, std::shared_ptr<const Tokenizer>>> entries_;
};

}  // namespace tantivy_client::fts
