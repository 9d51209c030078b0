#pragma once
// The harness's stand-in for the window's event channel.
#include <cstdio>
#include <string_view>

#include "common/json_strict.hpp"
#include "src/app_handle.hpp"

namespace harness {

// Events of the running piece, as `EVENT name json` lines on standard error.
class StderrAppHandle : public app::AppHandle {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::fprintf(stderr, "EVENT %.*s %s\n", static_cast<int>(event.size()), event.data(),
                     qm::json::dump(payload).c_str());
    }
};

}  // namespace harness
