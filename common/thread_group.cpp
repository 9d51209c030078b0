/*
 * Runs threads that share one eventfd as their wake-up signal. Each thread marks its Completion as
 * its last step, which lets the group tell finished members from running ones without blocking.
 * The mutex covers the list and the stopping flag, so no thread can join the group once a stop has
 * begun.
 */
#include "common/thread_group.hpp"

#include <sys/eventfd.h>

#include <cstdint>
#include <system_error>

namespace qm {

ThreadGroup::ThreadGroup() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ThreadGroup::~ThreadGroup() {
    stop_and_join(std::chrono::milliseconds(0));
    members_.clear();  // each thread joins as it goes
}

void ThreadGroup::reap_finished() {
    // Removing a member joins its thread, which is quick here because only the return is left.
    members_.remove_if([](Member& m) { return m.done.is_complete(); });
}

bool ThreadGroup::spawn(std::function<void(const StopSignal&)> fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    reap_finished();
    Member& m = members_.emplace_back();
    try {
        m.thread = std::jthread([fn = std::move(fn), done = m.done, fd = stop_fd_.get()](std::stop_token token) {
            fn(StopSignal{std::move(token), fd});
            done.complete();
        });
    } catch (const std::system_error&) {
        members_.pop_back();
        return false;
    }
    return true;
}

bool ThreadGroup::stop_and_join(std::chrono::milliseconds bound) {
    std::lock_guard lk(mu_);
    if (!stopping_) {
        stopping_ = true;
        // Tokens first: a thread the descriptor wakes must find its stop requested.
        for (auto& m : members_) m.thread.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool all = true;
    // The wait stands left of && so that it still runs for later members after one has missed the
    // deadline.
    for (auto& m : members_) all = m.done.wait_until(deadline) && all;
    reap_finished();
    return all;
}

}  // namespace qm
