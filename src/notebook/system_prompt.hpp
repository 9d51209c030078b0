#pragma once
// The system prompt of a notebook question.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace agent_runner {

struct PromptParts {
    std::string schema_document;
    std::string component_document;
    nlohmann::json filters = nlohmann::json::object();
    std::optional<nlohmann::json> active_view;  // the dashboard page in front of the user
};

std::string_view fixed_instructions();
std::string build_system_prompt(const PromptParts& parts);

}  // namespace agent_runner
