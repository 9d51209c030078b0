#pragma once
// A hash map split into shards, each under its own reader-writer lock. No operation holds
// two shard locks at once.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tantivy_client {

// A power of two, at least 2, from the processor count.
inline std::size_t default_shard_count() {
    std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(2, std::bit_ceil(hw * 4));
}

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
   public:
    explicit ShardedMap(std::size_t shards = default_shard_count())
        : shards_(std::bit_ceil(std::max<std::size_t>(2, shards))), seed_(std::random_device{}()) {
        for (auto& s : shards_) s = std::make_unique<Shard>();
    }

    std::optional<V> get(const K& k) const {
        const Shard& s = shard(k);
        std::shared_lock lk(s.mu);
        auto it = s.map.find(k);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    // The value under `k`, made by `make` and stored when absent.
    template <class F>
    V get_or_insert(const K& k, F make) {
        Shard& s = shard(k);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(k);
        if (it != s.map.end()) return it->second;
        return s.map.emplace(k, make()).first->second;
    }

    // False when the key was present; the stored value stays.
    bool insert_if_absent(const K& k, V v) {
        Shard& s = shard(k);
        std::unique_lock lk(s.mu);
        return s.map.emplace(k, std::move(v)).second;
    }

    void insert_or_replace(const K& k, V v) {
        Shard& s = shard(k);
        std::unique_lock lk(s.mu);
        s.map.insert_or_assign(k, std::move(v));
    }

    std::optional<V> remove(const K& k) {
        Shard& s = shard(k);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(k);
        if (it == s.map.end()) return std::nullopt;
        V v = std::move(it->second);
        s.map.erase(it);
        return v;
    }

    // Removes the key only when `pred` says its value may go.
    template <class P>
    bool remove_if(const K& k, P pred) {
        Shard& s = shard(k);
        std::unique_lock lk(s.mu);
        auto it = s.map.find(k);
        if (it == s.map.end() || !pred(it->second)) return false;
        s.map.erase(it);
        return true;
    }

    // Shard by shard, each under its write lock.
    template <class P>
    std::size_t erase_where(P pred) {
        std::size_t n = 0;
        for (auto& s : shards_) {
            std::unique_lock lk(s->mu);
            n += std::erase_if(s->map, [&](const auto& kv) { return pred(kv.first, kv.second); });
        }
        return n;
    }

    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lk(s->mu);
            s->map.clear();
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lk(s->mu);
            n += s->map.size();
        }
        return n;
    }

    // Shard by shard, each under its read lock.
    template <class F>
    void for_each(F f) const {
        for (const auto& s : shards_) {
            std::shared_lock lk(s->mu);
            for (const auto& [k, v] : s->map) f(k, v);
        }
    }

    std::size_t shard_count() const { return shards_.size(); }

   private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<K, V, Hash> map;
    };
    Shard& shard(const K& k) { return *shards_[index(k)]; }
    const Shard& shard(const K& k) const { return *shards_[index(k)]; }
    std::size_t index(const K& k) const {
        std::uint64_t h = Hash{}(k) ^ seed_;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h) & (shards_.size() - 1);
    }

    std::vector<std::unique_ptr<Shard>> shards_;
    std::uint64_t seed_;
};

}  // namespace tantivy_client
