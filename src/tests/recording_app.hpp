#pragma once
// An application handle for tests that keeps every event it is given.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "src/app_handle.hpp"

namespace qm_test {

struct RecordingApp : app::AppHandle {
    std::vector<std::pair<std::string, nlohmann::json>> events;
    void emit(std::string_view e, const nlohmann::json& p) override { events.emplace_back(std::string(e), p); }
};

}  // namespace qm_test
