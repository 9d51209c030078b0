/*
 * Opens the indexes a location names and joins their segments into one snapshot, checking that
 * their schemas agree. Searcher::open reads the segments of all indexes at once, while
 * IndexSet::open stops at the metadata and opens an index's segments on first use. Both go through
 * open_with_one_schema, which runs segments_of or meta_of for each location. Those two share a map
 * of what is already known of each opened index, guarded by one mutex that is held for lookups and
 * stores but not while metadata is parsed or segment files are opened.
 */
#include "tantivy-client/src/reader/searcher.hpp"

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/multi_index/resolve.hpp"

namespace tantivy_client::reader {

namespace {

// Fields are compared by position, since a field is addressed by its number: [a, b] and [b, a] do
// not match.
bool same_schema(const fts::Schema& a, const fts::Schema& b) {
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].type != b.fields[i].type) return false;
    return true;
}

struct OpenedSegments {
    fts::Schema schema;
    std::vector<SegmentPtr> segments;
};

// What is known of an opened index, kept as long as the open-index cache keeps the index: its
// parsed metadata and, once a read needed them, its segment readers.
struct KnownIndex {
    // Weak, so that the map does not keep an index open; once this has expired, the entry is
    // stale.
    std::weak_ptr<const fts::OpenedIndex> index;
    std::shared_ptr<const fts::IndexMeta> meta;
    std::shared_ptr<const OpenedSegments> segments;
};

std::mutex searcher_known_mu;
std::unordered_map<const fts::OpenedIndex*, KnownIndex> searcher_known;

// The entry of `idx` under searcher_known_mu, a fresh one when the index at that address is gone.
// The entries of indexes gone move to `gone`, for the caller to drop once the lock is released:
// dropping segment readers closes files, which would hold up every other opening.
KnownIndex& searcher_known_entry(const std::shared_ptr<const fts::OpenedIndex>& idx, std::vector<KnownIndex>& gone) {
    // The map is keyed by bare address, so a hit counts only if the index it was made for is still
    // alive. The returned reference may be used only under the lock, which guards the entry's
    // fields as well.
    auto it = searcher_known.find(idx.get());
    if (it != searcher_known.end() && !it->second.index.expired()) return it->second;
    // Swept once the map has doubled since the last sweep: a sweep for each of many indexes
    // opened side by side would walk the whole map each time under the lock.
    static std::size_t sweep_at = 8;
    if (searcher_known.size() >= sweep_at) {
        for (auto e = searcher_known.begin(); e != searcher_known.end();) {
            if (!e->second.index.expired()) {
                ++e;
                continue;
            }
            gone.push_back(std::move(e->second));
            e = searcher_known.erase(e);
        }
        // With 5 entries left the next sweep comes at 10, with 3 left at 8.
        sweep_at = std::max<std::size_t>(8, 2 * searcher_known.size());
    }
    // Without a sweep this may find the stale entry itself, so what it holds is moved to `gone`
    // before it is overwritten.
    auto& entry = searcher_known[idx.get()];
    if (entry.meta || entry.segments) gone.push_back(std::move(entry));  // a gone index at that address
    entry = KnownIndex{idx, nullptr, nullptr};
    return entry;
}

fts::LibResult<std::shared_ptr<const fts::IndexMeta>> meta_of(const std::shared_ptr<const fts::OpenedIndex>& idx) {
    // Declared before the lock guards, so it is destroyed after them and stale entries are dropped
    // with the mutex free.
    std::vector<KnownIndex> gone;
    {
        std::lock_guard lk(searcher_known_mu);
        if (auto m = searcher_known_entry(idx, gone).meta) return m;
    }
    // Parsed without the lock: two threads may both do the work for one index, and the later store
    // then replaces an equal result. A failure is not remembered, so the next call parses again.
    auto meta = fts::parse_meta(idx->meta_json);
    if (!meta) return std::unexpected(meta.error());
    auto out = std::make_shared<const fts::IndexMeta>(std::move(*meta));
    std::lock_guard lk(searcher_known_mu);
    searcher_known_entry(idx, gone).meta = out;
    return out;
}

fts::LibResult<std::shared_ptr<const OpenedSegments>> segments_of(const std::shared_ptr<const fts::OpenedIndex>& idx) {
    std::vector<KnownIndex> gone;
    {
        std::lock_guard lk(searcher_known_mu);
        if (auto s = searcher_known_entry(idx, gone).segments) return s;
    }
    // Must stay outside the lock, because meta_of takes the same mutex and std::mutex is not
    // recursive.
    auto meta = meta_of(idx);
    if (!meta) return std::unexpected(meta.error());
    auto out = std::make_shared<OpenedSegments>();
    out->schema = (*meta)->schema;
    for (const auto& s : (*meta)->segments) {
        auto seg = fts::SegmentReader::open(*idx->directory, s);
        // One unreadable segment fails the whole index; those already opened are dropped and
        // nothing is stored in the map.
        if (!seg) return std::unexpected(seg.error());
        out->segments.push_back(std::move(*seg));
    }
    std::lock_guard lk(searcher_known_mu);
    searcher_known_entry(idx, gone).segments = out;
    return out;
}

// Opens every location on the work pool, each with `part` (its segments or its metadata),
// and refuses indexes whose schema differs from the first one's.
template <class Part, class PartOf>
fts::LibResult<std::vector<std::pair<std::shared_ptr<const fts::OpenedIndex>, std::shared_ptr<const Part>>>>
open_with_one_schema(const std::vector<std::string>& paths, const s3_source::S3Config* settings, PartOf part_of,
                     multi_index::ReadPins* pins = nullptr) {
    using Opened = std::pair<std::shared_ptr<const fts::OpenedIndex>, std::shared_ptr<const Part>>;
    // `part_of` is captured by reference, so every step has to finish before this function
    // returns.
    std::function<fts::LibResult<Opened>(const std::string&)> step =
        [settings, &part_of, pins](const std::string& loc) -> fts::LibResult<Opened> {
        auto idx = multi_index::open_index(loc, settings, pins);
        if (!idx) return std::unexpected(idx.error());
        auto part = part_of(*idx);
        if (!part) return std::unexpected(part.error());
        return Opened{*idx, *part};
    };
    auto opened = multi_index::run_per_location<Opened>(paths, step);
    if (!opened) return std::unexpected(opened.error());
    // Relies on the results standing in the order of `paths`. Comparing each with the first is
    // enough, as equality of names and types carries over between the others.
    for (std::size_t i = 1; i < paths.size(); ++i)
        if (!same_schema((*opened)[0].second->schema, (*opened)[i].second->schema))
            return fts::invalid_argument("schema mismatch between indexes: " + paths[0] + " vs " + paths[i]);
    return std::move(*opened);
}

}  // namespace

// Most significant byte first, so terms compared as unsigned bytes sort by field number: field 258
// gives the bytes 0, 0, 1, 2.
std::string field_prefix(std::uint32_t field) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
    return s;
}

fts::LibResult<std::shared_ptr<const Searcher>> Searcher::open(std::string_view location,
                                                               const s3_source::S3Config* settings) {
    auto paths = multi_index::resolve_index_paths(location);
    if (!paths) return std::unexpected(paths.error());
    return open_locations(*paths, settings);
}

fts::LibResult<std::shared_ptr<const Searcher>> Searcher::open_locations(const std::vector<std::string>& locations,
                                                                         const s3_source::S3Config* settings) {
    // The schema of the result is taken from the first index below, so there must be one.
    if (locations.empty()) return fts::invalid_argument("no index locations given");
    auto opened = open_with_one_schema<OpenedSegments>(locations, settings, segments_of);
    if (!opened) return std::unexpected(opened.error());
    std::vector<IndexSegments> indexes;
    for (std::size_t i = 0; i < locations.size(); ++i) {
        const auto& [idx, segs] = (*opened)[i];
        indexes.push_back(IndexSegments{locations[i], idx, segs->segments});
    }
    return from_segments((*opened)[0].second->schema, std::move(indexes));
}

fts::LibResult<std::shared_ptr<const IndexSet>> IndexSet::open(std::string_view location,
                                                               const s3_source::S3Config* settings,
                                                               multi_index::ReadPins* pins) {
    auto paths = multi_index::resolve_index_paths(location);
    if (!paths) return std::unexpected(paths.error());
    auto opened = open_with_one_schema<fts::IndexMeta>(*paths, settings, meta_of, pins);
    if (!opened) return std::unexpected(opened.error());
    auto set = std::make_shared<IndexSet>();
    for (std::size_t i = 0; i < paths->size(); ++i) {
        auto& [idx, meta] = (*opened)[i];
        // Held by pointer because a once_flag can be neither copied nor moved, which a growing
        // vector of plain Index values would need.
        auto index = std::make_unique<Index>();
        index->location = (*paths)[i];
        index->opened = idx;
        // Taken before this index's segments are added: after a first index of 3 segments, the
        // second starts at slot 3.
        index->first_slot = set->slots_.size();
        for (const auto& seg : meta->segments) {
            set->slots_.push_back({i, seg.max_doc});
            set->num_docs_ += seg.max_doc;
        }
        set->indexes_.push_back(std::move(index));
    }
    set->schema_ = (*opened)[0].second->schema;
    return set;
}

const IndexSet::Index& IndexSet::opened_index(std::size_t i) const {
    auto& index = *indexes_[i];
    // Concurrent callers wait for the first one. A failure is kept in index.error and not tried
    // again, since a normal return marks the once_flag as done. Afterwards the index is only read,
    // so no further lock is needed.
    std::call_once(index.once, [&] {
        auto segs = segments_of(index.opened);
        if (!segs) {
            index.error = segs.error();
            return;
        }
        // The scan divides segments by the documents the metadata lists.
        const auto& opened = (*segs)->segments;
        for (std::size_t k = 0; k < opened.size(); ++k) {
            const std::size_t slot = index.first_slot + k;
            // A segment too many would run past the last slot or into the slots of the next index,
            // so both are tested before the document counts are compared.
            if (slot >= slots_.size() || slots_[slot].index != i || opened[k]->num_docs() != slots_[slot].max_doc) {
                index.error =
                    fts::LibError{fts::LibError::Kind::Data, "segment " + std::to_string(k) + " of " + index.location +
                                                                 " does not hold the documents its metadata lists"};
                return;
            }
        }
        // Set only after every segment has passed, so an index with an error has no segments.
        index.segments = opened;
    });
    return index;
}

// A slot number past the end makes at() throw. Otherwise the position within the index is the
// distance from its first slot: slot 4 with first_slot 3 is segment 1.
fts::LibResult<SegmentPtr> IndexSet::segment(std::size_t slot) const {
    const auto& index = opened_index(slots_.at(slot).index);
    if (index.error) return std::unexpected(*index.error);
    const std::size_t k = slot - index.first_slot;
    if (k >= index.segments.size())
        return std::unexpected(fts::LibError::internal("segment slot " + std::to_string(slot) + " out of range"));
    return index.segments[k];
}

fts::LibResult<std::shared_ptr<const Searcher>> IndexSet::searcher() const {
    // The outcome, error included, is kept for the life of the set. Indexes that segment() has
    // already opened are not opened again, as each has its own once_flag.
    std::call_once(searcher_once_, [&] {
        // The steps are named by position, as one location may be listed twice.
        std::vector<std::string> positions;
        for (std::size_t i = 0; i < indexes_.size(); ++i) positions.push_back(std::to_string(i));
        std::function<fts::LibResult<bool>(const std::string&)> step =
            [this](const std::string& position) -> fts::LibResult<bool> {
            const auto& index = opened_index(std::stoul(position));
            if (index.error) return std::unexpected(*index.error);
            return true;
        };
        if (auto opened = multi_index::run_per_location<bool>(positions, step); !opened) {
            searcher_.emplace(std::unexpected(opened.error()));
            return;
        }
        std::vector<IndexSegments> all;
        for (const auto& index : indexes_)
            all.push_back(IndexSegments{index->location, index->opened, index->segments});
        searcher_.emplace(Searcher::from_segments(schema_, std::move(all)));
    });
    return *searcher_;
}

// Flattens the segments in index order and adds up their documents; the flat list and the
// per-index lists share the same readers.
std::shared_ptr<const Searcher> Searcher::from_segments(fts::Schema schema, std::vector<IndexSegments> indexes) {
    auto s = std::make_shared<Searcher>();
    s->schema_ = std::move(schema);
    s->indexes_ = std::move(indexes);
    for (const auto& i : s->indexes_)
        for (const auto& seg : i.segments) {
            s->segments_.push_back(seg);
            s->num_docs_ += seg->num_docs();
        }
    return s;
}

std::uint64_t Searcher::doc_freq(std::string_view term) const {
    std::uint64_t n = 0;
    // A segment whose dictionary cannot be read counts nothing here: every search that uses the
    // statistic looks the term up in each segment itself and reports the failure.
    for (const auto& seg : segments_)
        if (auto info = seg->term_info(term)) n += info->doc_freq;
    return n;
}

double Searcher::average_field_tokens(std::uint32_t field) const {
    std::uint64_t total = 0;
    for (const auto& seg : segments_) total += seg->total_tokens(field);
    // The fallback also covers a field without tokens, so the mean is never 0 and can be divided
    // by. 1200 tokens in 300 documents give 4.0, and documents lacking the field count among the
    // 300.
    if (num_docs_ == 0 || total == 0) return 1.0;
    return static_cast<double>(total) / static_cast<double>(num_docs_);
}

}  // namespace tantivy_client::reader
