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
    max_in_flight_ = threads * 16;
    // Allocations from 128 KB on (the engine's blocks, long texts) get mappings of their own,
    // which go back to the system when freed; the allocator's adaptive threshold would keep
    // them in its arenas and raise a large load's peak by tens of megabytes. The parsing
    // threads keep arenas of their own: sharing two cost a quarter of the load's time in locks.
    static std::once_flag mappings;
    std::call_once(mappings, [] { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); });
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
