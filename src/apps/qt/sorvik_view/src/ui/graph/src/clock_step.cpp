/*
 * Keeps plotted series in order when the wall clock is set while they are being recorded. A watch
 * compares wall time with a steady clock; `look` reports a step, which `follow_clock_step` then
 * applies to each series. `place` corrects the stamp of a single reading with the same watch.
 */
#include "sorvik/view/ui/graph/clock_step.hpp"

#include <chrono>
#include <cmath>

namespace sorvik::view::ui::graph {

namespace {

double ms_of(common::timing::wall_time t) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

void shift_queue(point_queue& q, double by_ms) {
    for (QPointF& p : q.items) p.setX(p.x() + by_ms);
}

void shift_gaps(gap_queue& q, double by_ms) {
    for (double& x : q.items) x += by_ms;
}

// Points, gap marks and open buckets move together, since gaps are matched to points by X when
// runs are split.
void shift_store(sample_store& store, double by_ms) {
    shift_queue(store.points, by_ms);
    shift_gaps(store.gaps, by_ms);
    for (decimation_level& l : store.levels) {
        shift_queue(l.points, by_ms);
        shift_gaps(l.gaps, by_ms);
        if (l.count > 0) {
            l.low.setX(l.low.x() + by_ms);
            l.high.setX(l.high.x() + by_ms);
        }
        // The marker for "no bucket open" is not a time and must stay as it is.
        if (l.bucket_start != no_bucket) l.bucket_start += by_ms;
    }
}

}  // namespace

clock_follow::clock_follow() { watch_.emplace(); }

// Without a wall source the default clocks are used. A wall source without a steady one turns the
// watch off: `look` then finds nothing and `place` changes nothing.
void clock_follow::set_clocks(wall_ms_source wall, steady_source steady) {
    watch_.reset();
    if (!wall) {
        watch_.emplace();
        return;
    }
    if (!steady) return;
    watch_.emplace(
        [wall = std::move(wall)] {
            return common::timing::wall_time(
                std::chrono::duration_cast<common::timing::wall_time::duration>(std::chrono::milliseconds(wall())));
        },
        std::move(steady));
}

std::optional<common::timing::wall_clock_step> clock_follow::look() {
    if (!watch_) return std::nullopt;
    return watch_->look();
}

double clock_follow::place(double time_ms, std::int64_t taken_ns) const {
    if (!watch_ || taken_ns == 0 || !std::isfinite(time_ms)) return time_ms;
    const common::timing::wall_time stamped{std::chrono::duration_cast<common::timing::wall_time::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(time_ms)))};
    const common::timing::steady_time taken{
        std::chrono::duration_cast<common::timing::steady_time::duration>(std::chrono::nanoseconds(taken_ns))};
    // Only the difference is added, so fractions survive: 1000.7 moved back by 200 ms becomes
    // 800.7.
    return time_ms + (ms_of(watch_->place(stamped, taken)) - ms_of(stamped));
}

bool is_later_reading(double time_ms, std::int64_t taken_ns, double last_ms, std::int64_t last_taken_ns) {
    // Steady stamps decide when both exist, so a reading taken after the clock went back still
    // counts as later.
    if (taken_ns != 0 && last_taken_ns != 0) return taken_ns > last_taken_ns;
    return time_ms > last_ms;
}

void shift_series(channel_series& s, double by_ms) {
    shift_store(s.linear, by_ms);
    shift_store(s.positive, by_ms);
    if (s.last_reading_ms != -DBL_MAX) s.last_reading_ms += by_ms;
    s.invalidate_for_show();
    s.invalidate_caches();
    // NaN equals nothing, so the next render cannot mistake the moved curve for the cached window.
    s.window_x_min = std::nan("");
    s.window_x_max = std::nan("");
}

void follow_clock_step(channel_series& s, const common::timing::wall_clock_step& step, bool log_y, double window_ms) {
    // After a step back of 3000 ms a point at 10000 moves to 7000, so new readings still follow it
    // in X.
    if (step.by.count() < 0) {
        shift_series(s, static_cast<double>(step.by.count()));
        return;
    }
    // The readings taken before the step stay where they were taken: the curve
    // breaks after the last of them.
    mark_removed(s, ms_of(step.before), log_y, window_ms);
}

}  // namespace sorvik::view::ui::graph
