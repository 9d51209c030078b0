#include "sessionferry/src/ingestion/delivery_ledger.hpp"

#include <algorithm>

namespace sessionferry::ingestion {

std::uint64_t DeliveryLedger::Advance::least() const {
    std::uint64_t least = offset;
    for (const auto& [_, at] : lagging) least = std::min(least, at);
    return least;
}

DeliveryLedger::Entry& DeliveryLedger::entry(const SourceRef& file) {
    auto [it, fresh] = files_.try_emplace(file.get());
    if (fresh) it->second.file = file;
    return it->second;
}

void DeliveryLedger::buffered(std::string_view topic, const Origin& origin) {
    if (!origin.file) return;
    auto& pending = entry(origin.file).pending;
    auto it = pending.find(topic);
    if (it == pending.end()) it = pending.emplace(std::string(topic), Unconfirmed{}).first;
    it->second.starts.insert(origin.start);
    it->second.ends.insert(origin.end);
    ++unconfirmed_;
}

void DeliveryLedger::read_to(const SourceRef& file, std::uint64_t end, std::optional<std::uint64_t> open_call) {
    if (!file) return;
    Entry& e = entry(file);
    if (e.has_read && end <= e.read) return;
    e.read = end;
    e.has_read = true;
    e.open_call = open_call;
    e.changed = true;
}

void DeliveryLedger::forget(const SourceRef& file) {
    auto it = files_.find(file.get());
    if (it == files_.end()) return;
    for (const auto& [_, p] : it->second.pending) unconfirmed_ -= p.starts.size();
    files_.erase(it);
}

void DeliveryLedger::settled(std::string_view topic, std::span<const Origin> origins, const DeliveryError* error) {
    bool leave = !error || error->permanent;
    if (error && error->permanent) held_.insert(std::string(topic));
    if (!leave) return;
    for (const auto& o : origins) {
        if (!o.file) continue;
        auto it = files_.find(o.file.get());
        if (it == files_.end()) continue;
        auto& pending = it->second.pending;
        auto unconfirmed = pending.find(topic);
        if (unconfirmed == pending.end()) continue;
        auto& [starts, ends] = unconfirmed->second;
        auto p = starts.find(o.start);
        auto e = ends.find(o.end);
        if (p == starts.end() || e == ends.end()) continue;
        starts.erase(p);
        ends.erase(e);
        if (starts.empty()) pending.erase(unconfirmed);
        if (!error) {
            auto c = it->second.confirmed.find(topic);
            if (c == it->second.confirmed.end())
                c = it->second.confirmed.emplace(std::string(topic), std::set<std::uint64_t>{}).first;
            c->second.insert(o.end);
        }
        it->second.changed = true;
        --unconfirmed_;
    }
}

std::map<std::string, std::uint64_t, std::less<>> DeliveryLedger::before_cut(const SourceFile& file) const {
    std::map<std::string, std::uint64_t, std::less<>> out;
    std::uint64_t limit = file.cut_at;
    for (const SourceFile* p = file.cut_from.get(); p; limit = std::min(limit, p->cut_at), p = p->cut_from.get()) {
        auto it = files_.find(p);
        if (it == files_.end()) continue;
        for (const auto& [topic, u] : it->second.pending)
            if (auto first = *u.starts.begin(); first < limit) {
                auto [at, fresh] = out.emplace(topic, first);
                if (!fresh) at->second = std::min(at->second, first);
            }
    }
    return out;
}

std::vector<DeliveryLedger::Advance> DeliveryLedger::take_advanced() {
    std::vector<Advance> out;
    for (auto it = files_.begin(); it != files_.end();) {
        Entry& e = it->second;
        // Records read before a cut by the file's earlier generation hold it until they settle.
        auto earlier = e.file->cut_from ? before_cut(*e.file) : decltype(before_cut(*e.file)){};
        bool after_cut = !earlier.empty();
        if ((e.changed || after_cut || e.after_cut) && e.has_read) {
            e.after_cut = after_cut;
            std::map<std::string, std::uint64_t, std::less<>> lagging;
            for (const auto& [topic, p] : e.pending)
                if (auto first = *p.starts.begin(); first < e.read) lagging.emplace(topic, first);
            for (const auto& [topic, first] : earlier)
                if (first < e.read) {
                    auto [at, fresh] = lagging.emplace(topic, first);
                    if (!fresh) at->second = std::min(at->second, first);
                }
            std::map<std::string, std::set<std::uint64_t>, std::less<>> beyond;
            for (auto c = e.confirmed.begin(); c != e.confirmed.end();) {
                const std::string& topic = c->first;
                auto& ends = c->second;
                // Lines the topic's offset covers need no mention; a held topic keeps its old one.
                auto lag = lagging.find(topic);
                std::uint64_t covered = lag != lagging.end() ? lag->second : held_.contains(topic) ? 0 : e.read;
                ends.erase(ends.begin(), ends.upper_bound(covered));
                // A line counts once every record of it was handed over and confirmed.
                auto p = e.pending.find(topic);
                std::set<std::uint64_t> delivered;
                for (auto end : ends)
                    if (end <= e.read && (p == e.pending.end() || !p->second.ends.contains(end))) delivered.insert(end);
                if (!delivered.empty()) beyond.emplace(topic, std::move(delivered));
                c = ends.empty() ? e.confirmed.erase(c) : std::next(c);
            }
            if (e.read != e.reported || lagging != e.reported_lagging || beyond != e.reported_beyond) {
                out.push_back(Advance{e.file, e.read, lagging, held_, e.open_call, beyond});
                e.reported = e.read;
                e.reported_lagging = std::move(lagging);
                e.reported_beyond = std::move(beyond);
            }
        }
        e.changed = false;
        // A file with nothing on its way needs no entry until it is read again.
        if (e.pending.empty() && e.confirmed.empty() && e.has_read && e.reported == e.read &&
            e.reported_lagging.empty())
            it = files_.erase(it);
        else
            ++it;
    }
    return out;
}

}  // namespace sessionferry::ingestion
