// Figures for the Raft value types: envelope round trips, allocations per decoded entry,
// CRC-32 throughput and the memory log store.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "extensions/murre/raft/types/memory_log_store.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"

namespace {
// Relaxed order is enough here, because main only subtracts two readings taken around a decode and
// no other data depends on the counter.
std::atomic<std::size_t> g_allocs{0};
}

// Replacing the global operator counts the allocations that library code and standard containers
// make through it. malloc(0) may return null without having failed, so a zero size is raised to 1
// and a null result then means only that memory ran out.
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace nuraft;
using clock_type = std::chrono::steady_clock;

// Repeats `fn` until at least `min_seconds` have passed; returns (iterations, seconds).
template <typename F>
std::pair<std::size_t, double> run_for(double min_seconds, F&& fn) {
    // The body runs before the first time check, so n is at least 1 and callers can divide by it.
    // The clock is read after every call, and that cost is part of the figure.
    std::size_t n = 0;
    auto start = clock_type::now();
    double elapsed = 0;
    do {
        fn();
        ++n;
        elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    } while (elapsed < min_seconds);
    return {n, elapsed};
}

// A volatile store can't be optimised away, so results written here keep the measured work alive.
volatile std::size_t g_sink;

}  // namespace

static void envelope_round_trip(const char* heap) {
    auto req = cs_new<req_msg>(8, msg_type::append_entries_request, 1, 2, 7, 100, 90);
    for (int i = 0; i < 64; ++i)
        req->log_entries().push_back(cs_new<log_entry>(8, buffer::from_string(std::string(4096, 'a' + i % 26))));
    // The size is taken once, outside the timing. Each round both encodes and decodes, but the
    // rate counts the envelope's bytes once per round.
    std::size_t bytes = duckdb::SerializeMurreRaftRequest(req).size();
    auto [n, s] = run_for(1.0, [&] {
        auto dec = duckdb::DeserializeMurreRaftRequest(duckdb::SerializeMurreRaftRequest(req));
        g_sink = dec->log_entries().size();
    });
    std::printf("envelope round trip, 64 entries of 4 KiB, %s: %.2f GB/s (%zu bytes, %.1f us each)\n", heap,
                static_cast<double>(bytes) * n / s / 1e9, bytes, s / n * 1e6);
}

int main() {
    envelope_round_trip("default heap");
    // glibc returns a freed quarter-megabyte envelope to the kernel and faults it in again on
    // the next round; a long-running server heap keeps it. The second figure is the codec's.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // These settings hold for the rest of the process, so the default-heap figure has to be taken
    // before them.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    envelope_round_trip("heap kept");
    {
        auto req = cs_new<req_msg>(8, msg_type::append_entries_request, 1, 2, 7, 100, 90);
        auto empty = buffer::alloc(0);
        for (int i = 0; i < 100000; ++i) req->log_entries().push_back(cs_new<log_entry>(8, empty));
        std::string bytes = duckdb::SerializeMurreRaftRequest(req);
        // The envelope is already built at this point, so the difference between the two readings
        // covers the decode alone.
        std::size_t before = g_allocs.load();
        auto dec = duckdb::DeserializeMurreRaftRequest(bytes);
        std::size_t allocs = g_allocs.load() - before;
        std::printf("decode of 100,000 empty entries: %zu allocations, %.3f per entry\n", allocs,
                    static_cast<double>(allocs) / 100000);
        auto [n, s] = run_for(0.5, [&] { g_sink = duckdb::DeserializeMurreRaftRequest(bytes)->log_entries().size(); });
        std::printf("decode of 100,000 empty entries: %.2f ms\n", s / n * 1e3);
    }
    {
        std::vector<byte> mib(1 << 20);
        // The pattern repeats every 256 bytes, and since 131 is odd each such run holds every byte
        // value once; i = 2 gives 262, stored as 6.
        for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<byte>(i * 131);
        auto [n, s] = run_for(1.0, [&] { g_sink = crc32_ieee(mib.data(), mib.size()); });
        std::printf("CRC-32 of 1 MiB: %.2f GB/s\n", static_cast<double>(mib.size()) * n / s / 1e9);
    }
    {
        constexpr int kEntries = 1000000;
        auto e = cs_new<log_entry>(1, buffer::from_string("x"));
        // Every slot points to the same entry, so the loop below times the store and not the
        // creation of entries.
        std::vector<ptr<log_entry>> entries(kEntries, e);
        auto start = clock_type::now();
        duckdb::MurreMemoryLogStore store;
        std::size_t found = 0;
        for (int i = 0; i < kEntries; ++i) {
            std::uint64_t idx = store.append(entries[i]);
            found += store.entry_at(idx) != nullptr;
        }
        double s = std::chrono::duration<double>(clock_type::now() - start).count();
        g_sink = found;
        std::printf("memory store append + entry_at: %.2f M pairs/s\n", kEntries / s / 1e6);
    }
    return 0;
}
