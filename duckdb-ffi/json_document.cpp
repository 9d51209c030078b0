#include "duckdb-ffi/json_document.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "duckdb-ffi/batch_threads.hpp"
#include "duckdb-ffi/json_rows.hpp"

namespace duckdb_ffi {

namespace {

constexpr std::size_t kTail = 2;  // "]}"

// Puts the texts of pieces of the result in order into a document sized by an estimate. A
// piece's text is copied to its place as soon as the places of all pieces before it are
// known; one that is done before them waits in its buffer. A text that would go beyond the estimate waits too,
// and so does every text after it: they are appended once the document has room.
class Assembly {
   public:
    Assembly(std::size_t pieces, char* out, std::size_t capacity, std::size_t start)
        : out_(out), capacity_(capacity), end_(start), done_(pieces, false), waiting_(pieces) {}

    // Called with the text of piece b; gives the caller back a buffer to write the next piece
    // into (empty, with whatever room it has).
    void place(std::size_t b, TextBuffer& text) {
        std::optional<std::size_t> own;
        std::vector<std::pair<std::size_t, TextBuffer>> copies;  // waiting texts placed here
        {
            std::lock_guard lock(mutex_);
            done_[b] = true;
            if (b != next_ || overflowed_) {
                if (!text.empty()) park(b, text);
                if (b == next_) next_++;
                return;
            }
            if (!text.empty()) {
                own = claim(text.size());
                if (!own) park(b, text);
            }
            for (next_ = b + 1; next_ < done_.size() && done_[next_] && !overflowed_; next_++) {
                TextBuffer& waiting = waiting_[next_];
                if (waiting.empty()) continue;
                if (auto at = claim(waiting.size())) copies.emplace_back(*at, std::move(waiting));
            }
        }
        if (own) std::memcpy(out_ + *own, text.data(), text.size());
        text.clear();
        for (auto& [at, waiting] : copies) std::memcpy(out_ + at, waiting.data(), waiting.size());
        if (copies.empty()) return;
        std::lock_guard lock(mutex_);
        for (auto& copy : copies) {
            copy.second.clear();
            spare_.push_back(std::move(copy.second));
        }
    }

    // Once every piece is done: the document's size, with its end written when it all fit.
    std::size_t finish() {
        if (overflowed_) return end_;
        std::memcpy(out_ + end_, "]}", kTail);
        return end_ + kTail;
    }

    bool overflowed() const { return overflowed_; }

    // The texts that did not fit, with their commas, and the end.
    void append_rest(std::string& text) {
        std::size_t size = text.size() + kTail;
        for (const auto& waiting : waiting_) size += waiting.empty() ? 0 : waiting.size() + 1;
        text.reserve(size);
        bool comma = any_;
        for (const auto& waiting : waiting_) {
            if (waiting.empty()) continue;
            if (comma) text.push_back(',');
            text.append(waiting.data(), waiting.size());
            comma = true;
        }
        text.append("]}");
    }

   private:
    // Where a text of `size` bytes goes, after its comma; none when it does not fit.
    std::optional<std::size_t> claim(std::size_t size) {
        std::size_t comma = any_ ? 1 : 0;
        if (end_ + comma + size + kTail > capacity_) {
            overflowed_ = true;
            return std::nullopt;
        }
        if (comma) out_[end_] = ',';
        std::size_t at = end_ + comma;
        end_ = at + size;
        any_ = true;
        return at;
    }

    // Keeps a text for later and hands the caller a spare buffer in its place.
    void park(std::size_t b, TextBuffer& text) {
        waiting_[b] = std::move(text);
        if (!spare_.empty()) {
            text = std::move(spare_.back());
            spare_.pop_back();
        }
    }

    std::mutex mutex_;
    char* const out_;
    const std::size_t capacity_;
    std::size_t end_;   // where the next text goes
    bool any_ = false;  // whether a text is placed: the next one takes a comma
    bool overflowed_ = false;
    std::size_t next_ = 0;  // the first piece not placed
    std::vector<bool> done_;
    std::vector<TextBuffer> waiting_;
    std::vector<TextBuffer> spare_;  // buffers of placed texts, for the next pieces
};

}  // namespace

JsonDocument write_json_document(const std::vector<std::string>& columns, std::vector<RecordBatch> batches) {
    std::string head = "{\"columns\":[";
    for (std::size_t c = 0; c < columns.size(); c++) {
        if (c) head.push_back(',');
        append_json_string(head, columns[c]);
    }
    head.append("],\"rows\":[");
    // Batches are written in pieces, so that the threads run out of work at nearly the same
    // time; a batch goes once its last piece is written.
    constexpr int64_t kPieceRows = 2500;
    struct Piece {
        std::size_t batch;
        int64_t begin, end;
    };
    std::vector<Piece> pieces;
    auto unwritten = std::make_unique<std::atomic<int64_t>[]>(batches.size());
    std::size_t rows = 0;
    // Room for the usual text; the pages that stay unwritten are never backed by memory.
    std::size_t estimate = head.size() + kTail;
    for (std::size_t b = 0; b < batches.size(); b++) {
        const int64_t n = batches[b].num_rows();
        rows += static_cast<std::size_t>(n);
        estimate += estimated_json_size(batches[b], 0, n);
        for (int64_t begin = 0; begin < n; begin += kPieceRows) {
            pieces.push_back({b, begin, std::min(n, begin + kPieceRows)});
            unwritten[b]++;
            estimate++;  // the comma before it
        }
    }
    JsonDocument doc;
    std::optional<Assembly> assembly;
    std::exception_ptr failure;
    doc.text.resize_and_overwrite(estimate, [&](char* out, std::size_t) -> std::size_t {
        try {
            std::memcpy(out, head.data(), head.size());
            assembly.emplace(pieces.size(), out, estimate, head.size());
            // A cache line each: a buffer's size changes with every value written.
            struct alignas(64) Scratch {
                TextBuffer text;
            };
            std::vector<Scratch> scratch(kMaxConvertThreads);
            convert_batches(pieces.size(), rows, [&](std::size_t worker, std::size_t p) {
                const Piece& piece = pieces[p];
                TextBuffer& text = scratch[worker].text;
                append_json_rows(text, batches[piece.batch], piece.begin, piece.end);
                if (unwritten[piece.batch].fetch_sub(1) == 1) {
                    RecordBatch written = std::move(batches[piece.batch]);
                }
                assembly->place(p, text);
            });
            return assembly->finish();
        } catch (...) {
            failure = std::current_exception();  // the operation itself must not throw
            return 0;
        }
    });
    if (failure) std::rethrow_exception(failure);
    if (assembly->overflowed()) assembly->append_rest(doc.text);
    doc.rows_begin = head.size() - 1;
    doc.rows_end = doc.text.size() - 1;
    return doc;
}

}  // namespace duckdb_ffi
