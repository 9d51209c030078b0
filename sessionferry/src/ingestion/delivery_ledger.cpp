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
    if (it == pending.end()) it = pending.emplace(std::string(topic), std::multiset<std::uint64_t>{}).first;
    it->second.insert(origin.start);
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

void DeliveryLedger::settled(std::string_view topic, std::span<const Origin> origins, const DeliveryError* error) {
    bool leave = !error || error->permanent;
    if (error && error->permanent) held_.insert(std::string(topic));
    if (!leave) return;
    for (const auto& o : origins) {
        if (!o.file) continue;
        auto it = files_.find(o.file.get());
        if (it == files_.end()) continue;
        auto& pending = it->second.pending;
        auto starts = pending.find(topic);
        if (starts == pending.end()) continue;
        auto p = starts->second.find(o.start);
        if (p == starts->second.end()) continue;
        starts->second.erase(p);
        if (starts->second.empty()) pending.erase(starts);
        it->second.changed = true;
        --unconfirmed_;
    }
}

std::vector<DeliveryLedger::Advance> DeliveryLedger::take_advanced() {
    std::vector<Advance> out;
    for (auto it = files_.begin(); it != files_.end();) {
        Entry& e = it->second;
        if (e.changed && e.has_read) {
            std::map<std::string, std::uint64_t, std::less<>> lagging;
            for (const auto& [topic, starts] : e.pending)
                if (auto first = *starts.begin(); first < e.read) lagging.emplace(topic, first);
            if (e.read != e.reported || lagging != e.reported_lagging) {
                out.push_back(Advance{e.file, e.read, lagging, held_, e.open_call});
                e.reported = e.read;
                e.reported_lagging = std::move(lagging);
            }
        }
        e.changed = false;
        // A file with nothing on its way needs no entry until it is read again.
        if (e.pending.empty() && e.has_read && e.reported == e.read && e.reported_lagging.empty())
            it = files_.erase(it);
        else
            ++it;
    }
    return out;
}

}  // namespace sessionferry::ingestion
