#pragma once
// Fixtures shared by the storage tests: bundles in memory, a counting byte source, and the
// s3rver peer.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tantivy-client/src/byte_source.hpp"

namespace tc_test {

using tantivy_client::Bytes;

Bytes bytes(const std::string& s);
std::string text(const Bytes& b);

// A bundle of the given members, built by the library's writer.
Bytes make_bundle(const std::vector<std::pair<std::string, std::string>>& files);
// A 65,536-byte footer block holding `json` (zero-filled), after `data`.
Bytes bundle_with_footer(const std::string& json, const std::string& data = "");
void write_file(const std::filesystem::path& p, const Bytes& data);

// Bytes in memory that count and can script their reads.
class CountingSource final : public tantivy_client::ByteSource {
   public:
    explicit CountingSource(Bytes data) : data_(std::move(data)) {}
    std::string debug() const override { return "CountingSource"; }
    tantivy_client::IoResult<Bytes> read_range(std::uint64_t start, std::uint64_t end) const override;
    std::uint64_t len() const override { return data_.size(); }

    std::atomic<int> reads{0};
    std::atomic<int> max_in_flight{0};
    std::atomic<int> short_by{0};   // bytes to leave off each read
    std::atomic<bool> fail{false};  // every read fails
    std::atomic<int> delay_ms{0};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() const;

   private:
    Bytes data_;
    mutable std::atomic<int> in_flight_{0};
    mutable std::mutex mu_;
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// The s3rver peer on a free loopback port; stopped when destroyed.
class S3rver {
   public:
    S3rver();
    ~S3rver();
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Puts a file with boto3; gives "<etag> <length>" as boto3 reads it back.
    std::string boto_put(const std::string& key, const std::filesystem::path& file) const;

   private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace tc_test
