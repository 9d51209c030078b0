#pragma once
// The questions being answered, one per session, each with the signal that stops it.
#include <memory>
#include <string>

#include "common/stop_token.hpp"

namespace agent_runner {

// A one-shot stop: firing it before anyone waits is remembered.
class CancelSignal {
   public:
    void fire() { source_.request_stop(); }
    bool fired() const { return source_.stop_requested(); }
    qm::StopToken token() const { return source_.get_token(); }

   private:
    qm::StopSource source_;
};

using CancelHandle = std::shared_ptr<CancelSignal>;

// Enters a question; an entry already there for the session is replaced without firing it.
CancelHandle register_active_question(const std::string& session_id);
// Removes the session's entry only when it still holds `signal`.
void clear_active_question(const std::string& session_id, const CancelHandle& signal);
// Removes the session's entry and fires it; false when there was none.
bool cancel_active_question(const std::string& session_id);
// Stops every running question, so that no CLI outlives the application; for its exit.
void cancel_all_questions();

}  // namespace agent_runner
