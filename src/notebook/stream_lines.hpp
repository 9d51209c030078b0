#pragma once
// Splits a byte stream into lines for a handler. A line longer than the bound is dropped
// whole, and a line that is not UTF-8 is skipped, so that neither ends the reading.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace agent_runner {

class StreamLines {
   public:
    static constexpr std::size_t kMaxLine = 16u << 20;
    explicit StreamLines(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!too_long_) {
                if (buf_.size() + part.size() > kMaxLine) {
                    too_long_ = true;
                    buf_.clear();
                } else {
                    buf_.append(part);
                }
            }
            if (nl == std::string_view::npos) return;
            end_line();
            chunk.remove_prefix(nl + 1);
        }
    }
    // The last line, when the stream did not end with a line feed.
    void finish() {
        if (!buf_.empty() || too_long_) end_line();
    }

   private:
    void end_line() {
        if (!too_long_ && qm::utf8::is_valid(buf_)) on_line_(buf_);
        buf_.clear();
        too_long_ = false;
    }
    std::function<void(std::string_view)> on_line_;
    std::string buf_;
    bool too_long_ = false;
};

}  // namespace agent_runner
