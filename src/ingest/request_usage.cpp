/*
 * Builds query text only: grouped maxima for rows with a request id, joined by UNION ALL to the
 * rows without one.
 */
#include "src/ingest/request_usage.hpp"

#include <fmt/format.h>

namespace ingest::request_usage {

std::string per_request_rows(std::string_view source, std::string_view key,
                             std::initializer_list<std::string_view> columns) {
    // Columns a and b give ", max(a) AS a, max(b) AS b" and ", a, b".
    std::string maxima, plain;
    for (std::string_view c : columns) {
        maxima += fmt::format(", max({0}) AS {0}", c);
        plain += fmt::format(", {}", c);
    }
    return fmt::format(
        "SELECT {0}{1} FROM {2} WHERE request_id IS NOT NULL GROUP BY {0}, request_id "
        "UNION ALL SELECT {0}{3} FROM {2} WHERE request_id IS NULL",
        key, maxima, source, plain);
}

}  // namespace ingest::request_usage
