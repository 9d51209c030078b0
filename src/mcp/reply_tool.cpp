// The reply tool stores into notebook sessions, which this build does not have yet.
#include "src/mcp/tools.hpp"

namespace mcp {

std::string reply_tool(const nlohmann::json&, app::AppHandle*, const std::filesystem::path&) {
    return "Reply failed: notebook sessions are not available in this build.";
}

}  // namespace mcp
