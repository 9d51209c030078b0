#include "src/ingest/parse_ahead.hpp"

#include <malloc.h>

#include <exception>
#include <mutex>

namespace ingest::orchestrator {

ParseAhead::ParseAhead(std::vector<ParseJob> jobs, std::size_t threads, Parse parse)
    : jobs_(std::move(jobs)), parse_(std::move(parse)), results_(jobs_.size()) {
    std::size_t alone = 0;
    for (const auto& j : jobs_) alone += j.alone ? 1 : 0;
    if (threads < 2 || alone < 2) return;
    max_in_flight_ = threads + 2;
    // Each parsing thread would otherwise get a malloc arena of its own, and each arena keeps
    // the peak of the rows built in it: about 30 MB more at the peak of a 50 MB load.
    static std::once_flag arenas;
    std::call_once(arenas, [] { ::mallopt(M_ARENA_MAX, 2); });
    pool_ = std::make_unique<qm::ThreadPool>(threads);
    std::lock_guard lock(mu_);
    submit_more();
}

ParseAhead::~ParseAhead() {
    pool_.reset();
}

void ParseAhead::submit_more() {
    if (!pool_) return;
    for (; next_ < jobs_.size(); ++next_) {
        const ParseJob& job = jobs_[next_];
        if (!job.alone) continue;
        if (in_flight_ > 0 && (in_flight_ >= max_in_flight_ || bytes_in_flight_ + job.bytes > kByteBudget)) break;
        ++in_flight_;
        bytes_in_flight_ += job.bytes;
        pool_->submit([this, i = next_] {
            qm::Result<ParsedSource> result = qm::fail("Parser stopped");
            try {
                result = parse_(i);
            } catch (const std::exception& e) {
                result = qm::fail("Parser failed", e.what());
            }
            std::lock_guard lock(mu_);
            results_[i] = std::move(result);
            done_.notify_all();
        });
    }
}

qm::Result<ParsedSource> ParseAhead::take(std::size_t i) {
    std::unique_lock lock(mu_);
    if (!pool_ || !jobs_[i].alone) {
        lock.unlock();
        return parse_(i);
    }
    done_.wait(lock, [&] { return results_[i].has_value(); });
    qm::Result<ParsedSource> result = std::move(*results_[i]);
    results_[i].reset();
    --in_flight_;
    bytes_in_flight_ -= jobs_[i].bytes;
    submit_more();
    return result;
}

}  // namespace ingest::orchestrator
