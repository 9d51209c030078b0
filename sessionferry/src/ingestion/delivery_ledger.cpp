#include "sessionferry/src/ingestion/delivery_ledger.hpp"

namespace sessionferry::ingestion {

DeliveryLedger::Entry& DeliveryLedger::entry(const SourceRef& file) {
    auto [it, fresh] = files_.try_emplace(file.get());
    if (fresh) it->second.file = file;
    return it->second;
}

void DeliveryLedger::buffered(const Origin& origin) {
    if (!origin.file) return;
    entry(origin.file).pending.insert(origin.start);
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
        auto p = it->second.pending.find(o.start);
        if (p == it->second.pending.end()) continue;
        it->second.pending.erase(p);
        it->second.changed = true;
        --unconfirmed_;
    }
}

std::vector<DeliveryLedger::Advance> DeliveryLedger::take_advanced() {
    std::vector<Advance> out;
    for (auto it = files_.begin(); it != files_.end();) {
        Entry& e = it->second;
        if (e.changed && e.has_read) {
            std::uint64_t safe = e.pending.empty() ? e.read : std::min(*e.pending.begin(), e.read);
            if (safe > e.reported) {
                // A call completed after `read` was open there; one completed before it is a
                // record of its own, pending until confirmed.
                auto open = e.open_call && *e.open_call < safe ? e.open_call : std::nullopt;
                out.push_back(Advance{e.file, safe, held_, open});
                e.reported = safe;
            }
        }
        e.changed = false;
        // A file with nothing on its way needs no entry until it is read again.
        if (e.pending.empty() && e.has_read && e.reported == e.read)
            it = files_.erase(it);
        else
            ++it;
    }
    return out;
}

}  // namespace sessionferry::ingestion
