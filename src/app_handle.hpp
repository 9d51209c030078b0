#pragma once
// The handle through which background work reaches the running application: events to
// every window of the web view.
#include <nlohmann/json.hpp>

#include <string_view>

namespace app {

class AppHandle {
   public:
    virtual ~AppHandle() = default;
    // Failures are the emitter's to ignore.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace app
