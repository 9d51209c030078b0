#pragma once
// The asynchronous outcome of a Raft command (an append, a membership change): a value, an
// error, a result code and whether the command was accepted. One ready handler per result.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

enum cmd_result_code : std::int32_t {
    OK = 0,
    CANCELLED = -1,
    TIMEOUT = -2,
    NOT_LEADER = -3,
    BAD_REQUEST = -4,
    CONFIG_CHANGING = -5,
    SERVER_ALREADY_EXISTS = -6,
    SERVER_NOT_FOUND = -7,
    CANNOT_REMOVE_LEADER = -8,
    RESULT_NOT_EXIST_YET = -9,
    FAILED = -10,
};

// The fixed text of a code; codes this build does not name read "unknown result code".
const char* cmd_result_code_text(cmd_result_code code);

template <typename T, typename TE = ptr<std::exception>>
class cmd_result {
   public:
    using handler_type = std::function<void(T& result, TE& err)>;

    cmd_result() = default;
    cmd_result(const cmd_result&) = delete;
    cmd_result& operator=(const cmd_result&) = delete;

    // Stores the outcome, wakes every waiter and then runs the ready handler, outside the
    // lock so that the handler may read the result.
    void set_result(const T& result, const TE& err, cmd_result_code code = OK) {
        handler_type h;
        {
            std::lock_guard lk(mu_);
            result_ = result;
            err_ = err;
            code_ = code;
            has_result_ = true;
            h = std::move(handler_);
            handler_ = nullptr;
        }
        cv_.notify_all();
        if (h) h(result_, err_);
    }

    // Runs at once on this thread when the result is there. A second handler while one is
    // still pending would leave the first one's waiter hanging, so it is refused.
    void when_ready(handler_type handler) {
        {
            std::lock_guard lk(mu_);
            if (!has_result_) {
                if (handler_) throw std::logic_error("cmd_result already has a ready handler");
                handler_ = std::move(handler);
                return;
            }
        }
        if (handler) handler(result_, err_);
    }

    bool has_result() const {
        std::lock_guard lk(mu_);
        return has_result_;
    }

    // Blocks until the result is set.
    T& get() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return has_result_; });
        return result_;
    }

    TE& get_exception() {
        std::lock_guard lk(mu_);
        return err_;
    }

    // RESULT_NOT_EXIST_YET while pending.
    cmd_result_code get_result_code() const {
        std::lock_guard lk(mu_);
        return has_result_ ? code_ : RESULT_NOT_EXIST_YET;
    }
    std::string get_result_str() const { return cmd_result_code_text(get_result_code()); }

    void accept() {
        std::lock_guard lk(mu_);
        accepted_ = true;
    }
    bool get_accepted() const {
        std::lock_guard lk(mu_);
        return accepted_;
    }

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    T result_{};
    TE err_{};
    cmd_result_code code_ = OK;
    bool has_result_ = false;
    bool accepted_ = false;
    handler_type handler_;
};

template <typename T>
using async_result = cmd_result<T, ptr<std::exception>>;

}  // namespace nuraft
