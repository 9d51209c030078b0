/*
 * Estimates a record's size in its batch by visiting the variant and walking the column table of
 * the type it holds.
 */
#include "sessionferry/src/arrow_convert.hpp"

#include <variant>

namespace sessionferry::arrow_convert {

std::size_t column_bytes(const records::ParsedRecord& record) {
    return std::visit(
        [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            std::size_t bytes = 0;
            records::for_each_column<R>([&](const auto& c) {
                const auto& v = r.*(c.member);
                using M = std::decay_t<decltype(v)>;
                // Text costs its length plus a 4-byte offset: "abc" counts 7, a null text 4. Other
                // columns count 8, even when narrower or null.
                if constexpr (std::is_same_v<M, std::string>)
                    bytes += v.size() + 4;
                else if constexpr (std::is_same_v<M, records::OptText>)
                    bytes += (v ? v->size() : 0) + 4;
                else
                    bytes += 8;
            });
            return bytes;
        },
        record.value());
}

}  // namespace sessionferry::arrow_convert
