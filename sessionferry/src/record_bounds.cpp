#include "sessionferry/src/record_bounds.hpp"

#include "common/utf8.hpp"
#include "sessionferry/src/parser/session.hpp"
#include "sessionferry/src/record_columns.hpp"

namespace sessionferry::records {

std::size_t field_bound(std::string_view column) {
    if (column == "tool_input_json") return parser::kMaxToolInputBytes;
    if (column == "tool_result_content") return parser::kMaxToolResultBytes;
    return kMaxFieldBytes;
}

namespace {

bool cut(std::string& s, std::size_t bound) {
    if (s.size() <= bound) return false;
    s.resize(qm::utf8::truncate_bytes(s, bound).size());
    // A record may wait a long time: it keeps only what it holds.
    s.shrink_to_fit();
    return true;
}

}  // namespace

bool bound_text_fields(ParsedRecord& record) {
    return std::visit(
        [](auto& r) {
            using R = std::decay_t<decltype(r)>;
            bool any = false;
            for_each_column<R>([&](const auto& c) {
                auto& v = r.*(c.member);
                using M = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<M, std::string>)
                    any = cut(v, field_bound(c.name)) || any;
                else if constexpr (std::is_same_v<M, OptText>)
                    if (v) any = cut(*v, field_bound(c.name)) || any;
            });
            return any;
        },
        record.value());
}

}  // namespace sessionferry::records
