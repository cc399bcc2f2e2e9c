/*
 * Keeps the graph's samples twice: as raw points, and as levels that hold only the lowest and
 * highest sample of each time bucket. append_sample cleans a sample, stores it raw and passes the
 * adjusted point on to update_levels, so both copies share the same times. A missing value is a
 * point whose y is NaN, with its time repeated in a gap queue beside the points. Trimming takes
 * points from the front, oldest first, and must go through remove_front to keep the two queues in
 * step.
 */
#include "sorvik/view/ui/graph/sample_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik::view::ui::graph {

std::size_t sample_store::live_points() const { return points.size() + level_points(); }

std::size_t sample_store::level_points() const {
    std::size_t n = 0;
    for (const auto& l : levels) {
        n += l.points.size();
    }
    return n;
}

// Infinity when nothing is stored. The levels are asked too, since they are trimmed separately and
// may reach further back than the raw points.
double sample_store::oldest_x() const {
    double x = points.empty() ? std::numeric_limits<double>::infinity() : points.front().x();
    for (const auto& l : levels) {
        if (!l.points.empty()) {
            x = std::min(x, l.points.front().x());
        }
    }
    return x;
}

// Gap times stand in the same order as the NaN points, so when the front point is a NaN its entry
// is the front of gaps.
void remove_front(point_queue& points, gap_queue& gaps) {
    if (points.empty()) {
        return;
    }
    const bool gap = std::isnan(points.front().y());
    points.pop_front();
    if (gap && !gaps.empty()) {
        gaps.pop_front();
    }
}

namespace {

// Writes the bucket's extremes in time order, which keeps the level sorted by x; a bucket whose
// low and high are the same point yields one point.
void push_extremes(decimation_level& l) {
    if (l.count <= 0) {
        return;
    }
    if (l.low == l.high) {
        l.points.push_back(l.low);
    } else if (l.low.x() <= l.high.x()) {
        l.points.push_back(l.low);
        l.points.push_back(l.high);
    } else {
        l.points.push_back(l.high);
        l.points.push_back(l.low);
    }
}

// A gap ends the bucket early, so no pair of extremes spans it.
void close_bucket(decimation_level& l) {
    push_extremes(l);
    l.low = QPointF();
    l.high = QPointF();
    l.count = 0;
    l.bucket_start = no_bucket;
}

}  // namespace

void update_levels(level_array& levels, QPointF p, double window_ms) {
    const bool gap = std::isnan(p.y());
    for (int level = 0; level < level_count; ++level) {
        auto& l = levels[static_cast<std::size_t>(level)];
        const double w = level_bucket_ms(level);
        if (gap) {
            close_bucket(l);
            // A run of gaps leaves one marker per level, at the time of the first; the raw queue
            // moves its marker instead.
            if (l.points.empty() || !std::isnan(l.points.back().y())) {
                l.points.push_back(QPointF(p.x(), std::nan("")));
                l.gaps.push_back(p.x());
            }
        } else {
            const double s = std::floor(p.x() / w) * w;
            // With a width of 10, samples at 12 and 17 both start at 10 and share a bucket, and
            // one at 21 opens the next. The open bucket lives in low, high and count, and reaches
            // points only once it is closed.
            if (s <= l.bucket_start && l.count > 0) {
                // Ties keep the earlier sample.
                if (p.y() < l.low.y()) {
                    l.low = p;
                }
                if (p.y() > l.high.y()) {
                    l.high = p;
                }
                ++l.count;
            } else {
                push_extremes(l);
                l.low = p;
                l.high = p;
                l.count = 1;
                l.bucket_start = s;
            }
        }
        const double cutoff = p.x() - window_ms;
        while (!l.points.empty() && l.points.front().x() < cutoff) {
            remove_front(l.points, l.gaps);
        }
        const std::size_t cap = level_cap(level);
        while (l.points.size() > cap) {
            remove_front(l.points, l.gaps);
        }
    }
}

void append_sample(point_queue& points, gap_queue& gaps, level_array& levels, QPointF p, bool positive_only,
                   double window_ms) {
    const bool gap = !std::isfinite(p.y()) || (positive_only && p.y() <= 0.0);
    const double y = gap ? std::nan("") : p.y();
    double x = p.x();
    if (!points.empty()) {
        const bool last_gap = std::isnan(points.back().y());
        // Times never run backwards, and a change between value and gap advances by at least 1:
        // after a value at 1000, a gap at 1000 is stored at 1001.
        const double d = (gap != last_gap) ? 1.0 : 0.0;
        x = std::max(p.x(), points.back().x() + d);
    }
    if (gap && !points.empty() && std::isnan(points.back().y())) {
        // Consecutive gaps collapse into one marker that moves forward.
        points.back() = QPointF(x, y);
        if (!gaps.empty()) {
            gaps.back() = x;
        } else {
            gaps.push_back(x);
        }
    } else {
        points.push_back(QPointF(x, y));
        if (gap) {
            gaps.push_back(x);
        }
    }
    update_levels(levels, QPointF(x, y), window_ms);
}

// A point exactly at cutoff stays, and a negative max_count empties the queue. The levels are not
// touched.
void trim_samples(point_queue& points, gap_queue& gaps, double cutoff, std::int64_t max_count) {
    while (!points.empty() && points.front().x() < cutoff) {
        remove_front(points, gaps);
    }
    const std::size_t cap = max_count < 0 ? 0 : static_cast<std::size_t>(max_count);
    while (points.size() > cap) {
        remove_front(points, gaps);
    }
}

// Resetting whole levels also drops their open buckets, whose extremes would otherwise be written
// among later samples.
void clear_samples(point_queue& points, gap_queue& gaps, level_array& levels) {
    points.release();
    gaps.release();
    for (auto& l : levels) {
        l = decimation_level{};
    }
}

void trim_to_budget(sample_store& s, std::size_t max_points, std::size_t raw_floor) {
    std::size_t levels_n = s.level_points();
    // Raw points give way first, but not below raw_floor. With a budget of 1000 and a floor of
    // 500, 300 level points leave 700 raw; 800 level points leave 500 raw, and the levels then
    // lose 300.
    const std::size_t raw_allowed = max_points > levels_n ? std::max(max_points - levels_n, raw_floor) : raw_floor;
    while (s.points.size() > raw_allowed) {
        remove_front(s.points, s.gaps);
    }
    if (s.points.size() + levels_n <= max_points) {
        s.points.shrink_if_sparse();
        s.gaps.shrink_if_sparse();
        return;
    }
    const std::size_t level_allowed = max_points > s.points.size() ? max_points - s.points.size() : 0;
    // Levels are cut in index order, each emptied before the next is touched. If raw points alone
    // fill the budget, all levels are emptied, and the total may still exceed it.
    for (auto& l : s.levels) {
        while (levels_n > level_allowed && !l.points.empty()) {
            remove_front(l.points, l.gaps);
            --levels_n;
        }
        if (levels_n <= level_allowed) {
            break;
        }
    }
    s.points.shrink_if_sparse();
    s.gaps.shrink_if_sparse();
    for (auto& l : s.levels) {
        l.points.shrink_if_sparse();
        l.gaps.shrink_if_sparse();
    }
}

}  // namespace sorvik::view::ui::graph
