#pragma once
// Sample stores of the graph view: raw samples with gap markers and nine
// pre-reduced levels that keep each bucket's lowest and highest sample. Widget-free, GUI-thread data; times are
// milliseconds since the epoch held in doubles, a NaN value marks a gap.

#include <QPointF>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvik::view::ui::graph {

inline constexpr int level_count = 9;
inline constexpr double no_bucket = -1e18;
inline constexpr std::int64_t max_raw_points = 10'000'000;

// Bucket width of level `level` in milliseconds: 1000 x 2^level.
constexpr double level_bucket_ms(int level) { return 1000.0 * static_cast<double>(1 << level); }

// Point cap of level `level`: 2,000,000 / 2^level. A bucket enters as two
// points (its extremes), so a level spans 1,000,000 / 2^level buckets: at
// level 8 about 11.6 days.
constexpr std::size_t level_cap(int level) { return static_cast<std::size_t>(2'000'000 >> level); }

// Queue that drops from the front by moving an index. The dropped head is
// given back by moving the live items down: by pop_front once the head has
// passed 1023 items and half of the vector, by push_back when it finds the
// vector full with a quarter of it dropped, and by compact and
// shrink_if_sparse when called.
template <typename T>
struct front_queue {
    std::vector<T> items;
    std::size_t head = 0;

    bool empty() const { return head >= items.size(); }
    std::size_t size() const { return empty() ? 0 : items.size() - head; }
    const T& front() const { return items[head]; }
    const T& back() const { return items.back(); }
    T& back() { return items.back(); }
    const T* live_begin() const { return items.data() + head; }
    const T* live_end() const { return items.data() + items.size(); }
    // A full vector first takes back its dropped head (a quarter of it at
    // least) and grows by half only when the live items fill it: the memory
    // held stays within twice the live items (and a little), whatever the
    // queue's size does over time.
    void push_back(const T& v) {
        if (items.size() == items.capacity() && !items.empty()) {
            if (4 * head >= items.size()) {
                compact();
            } else {
                items.reserve(items.size() + items.size() / 2 + 16);
            }
        }
        items.push_back(v);
    }

    void pop_front() {
        const std::size_t old_head = head;
        const std::size_t new_head = head + 1;
        if (new_head >= items.size()) {
            items.clear();
            head = 0;
        } else if (old_head >= 1023 && 2 * new_head >= items.size()) {
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(new_head));
            head = 0;
        } else {
            head = new_head;
        }
    }

    void compact() {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(head, items.size())));
        head = 0;
    }

    void clear() {
        items.clear();
        head = 0;
    }

    // Items the vector has room for beyond twice the live ones before
    // shrink_if_sparse gives memory back.
    static constexpr std::size_t spare_items = 256;

    // Gives memory back once the live items fill less than half of it, so a
    // queue cut down by the point budget does not keep its old size: the
    // vector keeps the live items and room for a quarter more.
    void shrink_if_sparse() {
        const std::size_t live = size();
        if (items.capacity() <= 2 * live + spare_items) {
            return;
        }
        std::vector<T> kept;
        if (live > 0) {
            kept.reserve(live + live / 4 + 16);
            kept.assign(live_begin(), live_end());
        }
        items.swap(kept);
        head = 0;
    }

    // Drops the vector's spare capacity too.
    void release() {
        std::vector<T>().swap(items);
        head = 0;
    }
};

using point_queue = front_queue<QPointF>;
using gap_queue = front_queue<double>;

// A closed bucket enters the level as its lowest and its highest sample, in
// time order (one point when they are the same sample), so a spike stays
// visible and inside the Y range at every level.
struct decimation_level {
    point_queue points;
    gap_queue gaps;
    QPointF low;   // lowest sample of the open bucket
    QPointF high;  // highest sample of the open bucket
    int count = 0;
    double bucket_start = no_bucket;
};

using level_array = std::array<decimation_level, level_count>;

// One store: raw samples, the X of their gap markers and the nine levels.
struct sample_store {
    point_queue points;
    gap_queue gaps;
    level_array levels;

    // Live points of the raw queue and of the nine level queues.
    std::size_t live_points() const;
    std::size_t level_points() const;
    // X of the oldest point held in any queue (the levels may reach further
    // back than a raw queue cut by the budget); +infinity when empty.
    double oldest_x() const;
};

// Removes the front point; a gap marker takes its gap entry with it.
void remove_front(point_queue& points, gap_queue& gaps);

void update_levels(level_array& levels, QPointF p, double window_ms);
void append_sample(point_queue& points, gap_queue& gaps, level_array& levels, QPointF p, bool positive_only,
                   double window_ms);
void trim_samples(point_queue& points, gap_queue& gaps, double cutoff, std::int64_t max_count);
void clear_samples(point_queue& points, gap_queue& gaps, level_array& levels);

inline void append_sample(sample_store& s, QPointF p, bool positive_only, double window_ms) {
    append_sample(s.points, s.gaps, s.levels, p, positive_only, window_ms);
}
inline void trim_samples(sample_store& s, double cutoff, std::int64_t max_count) {
    trim_samples(s.points, s.gaps, cutoff, max_count);
}
inline void clear_samples(sample_store& s) { clear_samples(s.points, s.gaps, s.levels); }

// Keeps a store within `max_points` (raw and level points together): the
// oldest raw samples go first, down to `raw_floor`; only then the oldest
// points of the levels, finest level first, so the coarse history stays.
void trim_to_budget(sample_store& s, std::size_t max_points, std::size_t raw_floor);

}  // namespace sorvik::view::ui::graph
