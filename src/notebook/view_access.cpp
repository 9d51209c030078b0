/*
 * Keeps the one ViewAccess of the process and gives it fallback answers until other functions are
 * assigned to it.
 */
#include "src/notebook/view_access.hpp"

namespace agent_runner {

ViewAccess& view_access() {
    // The lambdas fill the members by position, so their order must follow the struct. Callers get
    // a reference to this object, so later assignments reach them.
    static ViewAccess v{
        [](const auto&, std::string_view) -> std::optional<nlohmann::json> { return std::nullopt; },
        [](const auto&, std::string_view, nlohmann::json) -> qm::Result<std::string> {
            return qm::fail("the view store is not available");
        },
        [](const auto&, std::string_view) { return false; },
        [](const auto&, const nlohmann::json&) -> qm::Result<void> {
            return qm::fail("the view store is not available");
        },
        [](std::string_view) { return false; },
        [](std::string_view sql) { return std::string(sql); },
        [] { return nlohmann::json::object(); },
        [] { return std::string(); },
        [] { return std::string(); },
    };
    return v;
}

}  // namespace agent_runner
