#pragma once
// Parses the sources of a pass ahead of the writer on a few threads. The writer takes the
// results in discovery order; sources whose parser reads the database are parsed when they
// are taken, after everything before them is written. At most a bounded number of bytes of
// sources is parsed and not yet taken, so memory stays flat however large the corpus is.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/thread_pool.hpp"
#include "src/ingest/source_reader.hpp"

namespace ingest::orchestrator {

struct ParseJob {
    bool alone = false;       // its parser reads nothing but its file
    std::uint64_t bytes = 0;  // what it will read
};

class ParseAhead {
   public:
    using Parse = std::function<qm::Result<ParsedSource>(std::size_t job)>;
    static constexpr std::uint64_t kByteBudget = 24ull << 20;

    // `threads` below 2 parses every job when it is taken.
    ParseAhead(std::vector<ParseJob> jobs, std::size_t threads, Parse parse);
    ~ParseAhead();

    // The parse of job `i`; jobs are taken in order, each once.
    qm::Result<ParsedSource> take(std::size_t i);

   private:
    void submit_more();  // with mu_ held

    std::vector<ParseJob> jobs_;
    Parse parse_;
    std::size_t max_in_flight_ = 0;
    std::mutex mu_;
    std::condition_variable done_;
    std::vector<std::optional<qm::Result<ParsedSource>>> results_;
    std::size_t next_ = 0;  // the next job to consider for submission
    std::size_t in_flight_ = 0;
    std::uint64_t bytes_in_flight_ = 0;
    std::unique_ptr<qm::ThreadPool> pool_;  // last: joined before the rest goes
};

}  // namespace ingest::orchestrator
