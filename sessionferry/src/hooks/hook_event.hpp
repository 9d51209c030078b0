#pragma once
// What a Claude Code hook call carries (its JSON body and X-Claude-* headers) and the
// processor interface that turns one call into records.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sessionferry/src/records.hpp"

namespace sessionferry::hooks {

struct HookEvent {
    std::string hook_event_name;
    std::optional<std::string> session_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_use_id;
    std::optional<nlohmann::json> tool_input;
    std::optional<std::string> tool_output;
    std::optional<std::string> last_assistant_message;
    std::optional<std::string> stop_reason;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_type;
};

struct HookContext {
    std::string session_id;
    std::string project_dir;
    std::optional<std::string> user_email;
    std::optional<std::string> account_uuid;
    std::optional<std::string> org_uuid;
};

// Called from many requests at once: implementations must be thread-safe.
class HookProcessor {
   public:
    virtual ~HookProcessor() = default;
    virtual std::vector<records::ParsedRecord> process(HookEvent event, const HookContext& context) = 0;
};
using ProcessorHandle = std::shared_ptr<HookProcessor>;

}  // namespace sessionferry::hooks
