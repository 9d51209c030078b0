#pragma once
// Threads owned by one place that end on request. Each one gets a stop token and a
// descriptor that turns readable once a stop is requested, for loops that block in poll()
// on a descriptor of their own (standard input, say).
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/oneshot.hpp"
#include "common/unique_fd.hpp"

namespace qm {

struct StopSignal {
    std::stop_token token;
    int fd;  // readable once a stop is requested; never read it
};

class ThreadGroup {
   public:
    ThreadGroup();
    ~ThreadGroup();  // requests a stop and joins every thread
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts `fn` on a thread of its own; false when the thread cannot start or the group
    // is stopping.
    bool spawn(std::function<void(const StopSignal&)> fn);

    // Requests a stop and joins the threads that end within `bound`; true when all did.
    // A thread still running afterwards stays in the group.
    bool stop_and_join(std::chrono::milliseconds bound);

   private:
    struct Member {
        Completion<void> done;
        std::jthread thread;
    };
    void reap_finished();  // under mu_

    UniqueFd stop_fd_;
    std::mutex mu_;
    bool stopping_ = false;
    std::list<Member> members_;
};

}  // namespace qm
