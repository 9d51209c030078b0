/*
 * Models volatile and durable file content separately, so that a crash can discard what no sync
 * covered. Writes change only the live data; the syncs, immediate or delayed, all go through
 * make_durable, which moves the durable mark. A crash then cuts each file back to that mark, or
 * restores the shadow of a replacement that was not synced.
 */
#include "extensions/murre/testing/sim/disk.hpp"

namespace murre::sim {

namespace {
const std::string empty_file;
}

void SimDisk::append(const std::string& name, std::string_view bytes) {
    files_[name].data.append(bytes);
}

void SimDisk::replace(const std::string& name, std::string_view bytes) {
    File& f = files_[name];
    // Only the first replacement since a sync saves the old content. With 10 of 14 bytes durable
    // the shadow keeps those 10, and a second replacement leaves it alone.
    if (!f.replaced) {
        f.shadow.assign(f.data, 0, f.durable);
        f.replaced = true;
    }
    f.data.assign(bytes);
    f.durable = 0;
    f.claimed = 0;
}

void SimDisk::truncate(const std::string& name, std::size_t size) {
    File& f = files_[name];
    if (size < f.data.size()) f.data.resize(size);
    if (f.durable > size) f.durable = size;
    if (!f.replaced) f.durable = f.data.size();
    f.claimed = f.durable;
}

void SimDisk::make_durable(File& f, std::size_t upto) {
    if (upto > f.data.size()) upto = f.data.size();
    if (lost_fsync_) {
        // Success is reported; nothing reaches the platter.
        if (upto > f.claimed) f.claimed = upto;
        return;
    }
    if (f.replaced) {
        f.replaced = false;
        f.shadow.clear();
        f.durable = 0;
    }
    if (upto > f.durable) f.durable = upto;
    f.claimed = f.durable;
}

void SimDisk::sync(const std::string& name) {
    File& f = files_[name];
    make_durable(f, f.data.size());
    if (stall_hi_ && name == stall_file_) loop_.block(node_, rng_.range(stall_lo_, stall_hi_));
}

void SimDisk::request_sync(const std::string& name, std::function<void()> done) {
    // The size is taken at request time, so bytes appended during the latency stay volatile when
    // the event runs.
    const std::size_t upto = files_[name].data.size();
    const bool replaced = files_[name].replaced;
    loop_.after(rng_.range(latency_lo_, latency_hi_), node_, [this, name, upto, replaced, done = std::move(done)] {
        File& f = files_[name];
        // A replacement written before the request is covered by it; one written after is not.
        if (!f.replaced || replaced) make_durable(f, upto);
        if (done) done();
    });
}

const std::string& SimDisk::read(const std::string& name) const {
    auto it = files_.find(name);
    return it == files_.end() ? empty_file : it->second.data;
}

std::size_t SimDisk::durable_size(const std::string& name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return 0;
    // An unsynced replacement reports the old content's size, because that is what a crash would
    // bring back.
    if (it->second.replaced && !lost_fsync_) return it->second.shadow.size();
    return it->second.claimed;
}

void SimDisk::crash() {
    for (auto& [name, f] : files_) {
        if (f.replaced) {
            f.data = std::move(f.shadow);
            f.shadow.clear();
            f.replaced = false;
        } else {
            std::size_t keep = f.durable;
            if (tear_next_crash_ && f.data.size() > f.durable) keep += rng_.below(f.data.size() - f.durable);
            f.data.resize(keep);
        }
        // After a restart the surviving bytes, a torn tail included, are the durable content.
        f.durable = f.claimed = f.data.size();
    }
    tear_next_crash_ = false;
}

}  // namespace murre::sim
