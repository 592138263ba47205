// When the simulated hardware is busy: intervals of simulated time, in
// microseconds, kept as disjoint runs in order, so that a benchmark can set
// the hardware's own busy time against the time a scan took.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ktsim {

struct BusyInterval {
    uint64_t startUs = 0;
    uint64_t endUs = 0;  // not included
};

class BusyLog {
public:
    // Adds [startUs, endUs); an empty interval is ignored. Intervals mostly
    // come in order of their start and are merged with the last run they
    // touch; one that comes out of order is merged in its place.
    void add(uint64_t startUs, uint64_t endUs)
    {
        if (endUs <= startUs)
            return;
        if (runs_.empty() || startUs > runs_.back().endUs) {
            runs_.push_back({startUs, endUs});
            return;
        }
        if (startUs >= runs_.back().startUs) {
            runs_.back().endUs = std::max(runs_.back().endUs, endUs);
            return;
        }
        // Out of order: insert, then merge the neighbours it reaches.
        auto it = std::lower_bound(runs_.begin(), runs_.end(), startUs,
                                   [](const BusyInterval& r, uint64_t s) { return r.startUs < s; });
        it = runs_.insert(it, {startUs, endUs});
        if (it != runs_.begin() && std::prev(it)->endUs >= it->startUs) {
            std::prev(it)->endUs = std::max(std::prev(it)->endUs, it->endUs);
            it = std::prev(runs_.erase(it));
        }
        while (std::next(it) != runs_.end() && std::next(it)->startUs <= it->endUs) {
            it->endUs = std::max(it->endUs, std::next(it)->endUs);
            runs_.erase(std::next(it));
        }
    }

    const std::vector<BusyInterval>& runs() const { return runs_; }

    uint64_t totalUs() const
    {
        uint64_t total = 0;
        for (const BusyInterval& r : runs_)
            total += r.endUs - r.startUs;
        return total;
    }

private:
    std::vector<BusyInterval> runs_;
};

// The length of the union of every interval in `lists` within [fromUs, toUs).
inline uint64_t coveredUs(const std::vector<std::vector<BusyInterval>>& lists, uint64_t fromUs,
                          uint64_t toUs)
{
    std::vector<BusyInterval> all;
    for (const auto& list : lists)
        for (const BusyInterval& r : list) {
            const uint64_t s = std::max(r.startUs, fromUs), e = std::min(r.endUs, toUs);
            if (s < e)
                all.push_back({s, e});
        }
    std::sort(all.begin(), all.end(),
              [](const BusyInterval& a, const BusyInterval& b) { return a.startUs < b.startUs; });
    uint64_t covered = 0, reach = fromUs;
    for (const BusyInterval& r : all) {
        const uint64_t s = std::max(r.startUs, reach);
        if (r.endUs > s) {
            covered += r.endUs - s;
            reach = r.endUs;
        }
    }
    return covered;
}

} // namespace ktsim
