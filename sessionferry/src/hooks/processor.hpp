#pragma once
// The standard hook processor: one hook call becomes zero or one record.
#include "sessionferry/src/hooks/hook_event.hpp"

namespace sessionferry::hooks {

class DefaultHookProcessor final : public HookProcessor {
   public:
    std::vector<records::ParsedRecord> process(HookEvent event, const HookContext& context) override;
};

// A random version-4 UUID, lower-case and hyphenated.
std::string fresh_id();

}  // namespace sessionferry::hooks
