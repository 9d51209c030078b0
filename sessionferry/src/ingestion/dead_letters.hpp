#pragma once
// Records the destination cannot take however they are sent (a message larger than the
// server accepts) are set aside in dead_letters.jsonl beside state.json, one JSON line each
// with its topic, source file and offset, so that nothing waits behind them and nothing is
// silently gone. The file is the owner's only and bounded: past kMaxBytes it moves to
// dead_letters.jsonl.1, replacing the one before.
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "sessionferry/src/ingestion/writer.hpp"

namespace sessionferry::ingestion {

class DeadLetters {
   public:
    static constexpr std::uint64_t kMaxBytes = 16ull << 20;

    explicit DeadLetters(const std::filesystem::path& state_path);
    static std::filesystem::path path_for(const std::filesystem::path& state_path);

    // Appends the record and warns once, naming its source and offset.
    void put(const records::ParsedRecord& record, const Origin& origin, const DeliveryError& why);

    std::uint64_t count() const { return count_; }
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_;
    std::mutex mu_;
    std::uint64_t count_ = 0;
};

// The record as a JSON object of its columns (times in microseconds since the epoch).
std::string record_json(const records::ParsedRecord& record);

}  // namespace sessionferry::ingestion
