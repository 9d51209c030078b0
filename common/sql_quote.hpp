#pragma once
// SQL literals and identifiers for statements built as text. Quoting is what keeps a value
// from changing the statement, so every value spliced into SQL goes through here.
#include <string>
#include <string_view>

namespace qm::sql {

// What a literal does with NUL characters. The engine refuses a statement that holds one,
// so code that must never fail on odd input drops them; elsewhere the refusal is the answer.
// `splice` keeps every byte: each NUL becomes `' || chr(0) || '` and the whole is parenthesised.
enum class Nul { keep, drop, splice };

// The text between single quotes, every single quote doubled: 'it''s'.
std::string literal(std::string_view text, Nul nul = Nul::keep);
void append_literal(std::string& out, std::string_view text, Nul nul = Nul::keep);

// The name between double quotes, every double quote doubled: "a""b".
std::string identifier(std::string_view name);

}  // namespace qm::sql
