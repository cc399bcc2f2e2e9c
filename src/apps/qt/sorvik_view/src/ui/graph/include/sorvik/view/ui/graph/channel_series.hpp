#pragma once
// The widget-free side of one graph channel: its two stores, the sample
// tick step, the window and drawing caches and the per-channel render step.

#include "sorvik/view/ui/graph/sample_store.hpp"

#include <QList>
#include <QPointF>
#include <QPolygonF>
#include <QString>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sorvik::view::ui::graph {

struct channel_series {
    bool has_data = false;
    std::int64_t last_update_ms = 0;
    // The data source marked the channel late (not current) and no reading came
    // since: the curve ends in a break marker that moves forward at every tick.
    bool late = false;
    // Time of the newest reading taken: a reading not after it is no new point.
    double last_reading_ms = -DBL_MAX;
    sample_store linear;
    sample_store positive;  // values > 0 only; filled while Log Y is on
    QString unit;           // unit of the newest samples; empty while unknown
    // The series of the newest reading (a math channel's; 0 for devices).
    std::uint64_t series = 0;

    // Window cache: the Y range found in the last window, keyed by the
    // window, the source drawn, its first and last point in view and the
    // canvas (width and column count).
    double window_x_min = std::nan("");
    double window_x_max = std::nan("");
    std::int64_t window_count = -1;
    int window_level = -1;
    double window_first_x = std::nan("");
    double window_last_x = std::nan("");
    int window_target = -1;
    int window_width = -1;
    double window_y_min = DBL_MAX;
    double window_y_max = -DBL_MAX;
    // Drawing cache: what the curve was last built from.
    std::int64_t drawn_count = 0;
    double drawn_x_min = std::nan("");
    double drawn_first_x = std::nan("");
    bool drawn_raw = false;

    sample_store& store(bool log_y) { return log_y ? positive : linear; }
    const sample_store& store(bool log_y) const { return log_y ? positive : linear; }

    // Showing the channel: both caches go, so the next render builds it
    // even when the window and its point count have not changed.
    void invalidate_for_show();
    // Log Y switch and reset: the window cache and the raw drawing flag.
    void invalidate_caches();
    // Points counted by the memory label: raw and level points of both stores.
    std::size_t counted_points() const;
};

struct sample_tick_params {
    double now_ms = 0.0;
    double window_ms = 2.0 * 86'400'000.0;
    bool log_y = false;
};

// What one sample tick takes for one channel. A curve breaks where the
// values change meaning (see tick_reading::series), and otherwise only where the
// data source marked the channel late (not current): the one rule of
// lateness is the source's, which judges each channel by its own pace, so a
// device slower than the sample interval is still drawn as one curve.
struct tick_reading {
    // The newest (time, value) since the last tick; taken only when it is
    // newer than the last reading taken, so a reading sent again is no new point.
    std::optional<QPointF> reading;
    // Marked late since the last tick: before that reading (the channel came
    // back; the curve breaks ahead of it), or after it or without one.
    bool late_before = false;
    bool late_after = false;
    // The reading's series: where it differs from the last one's, the values
    // changed meaning (a math channel's expression or input unit changed) and
    // the curve breaks ahead of the reading.
    std::uint64_t series = 0;
};

// One sample tick of one channel. Returns true when a sample or a gap
// marker was appended. Trims to the buffer window and the per-store cap.
bool sample_channel(channel_series& s, const tick_reading& in, const sample_tick_params& params,
                    std::int64_t max_count = max_raw_points);
// The same for a reading without a lateness mark (or none).
bool sample_channel(channel_series& s, const std::optional<QPointF>& reading, const sample_tick_params& params,
                    std::int64_t max_count = max_raw_points);

// Appends `p` to the linear store and, while Log Y is on, to the positive store.
void append_to_series(channel_series& s, QPointF p, bool log_y, double window_ms);

// Converts a value between two unit names; nothing when the pair does not convert.
using unit_conversion = std::function<std::optional<double>(double value, const QString& from, const QString& to)>;

// What a unit change did to the history of a series.
enum class unit_change { none, converted, cleared };

// A reading comes in `new_unit`. When that differs from the unit of the
// history, the history is converted into the new unit when `convert` converts
// each of its values, else it is cleared: points of the old unit never stand
// under the new one. Either way the series takes the new unit. An empty unit
// changes nothing.
unit_change note_unit(channel_series& s, const QString& new_unit, const unit_conversion& convert, bool log_y,
                      double window_ms);

// Whether `converts` holds for every value the store holds (gap markers aside).
bool every_value_converts(const sample_store& store, const std::function<bool(double)>& converts);

// Converts every value the series holds (raw samples, levels and their open
// buckets) with `convert`, a monotonic unit conversion, and rebuilds the
// positive store from the linear one.
void convert_series(channel_series& s, const std::function<double(double)>& convert, bool log_y, double window_ms);

// The device went away: one gap marker unless the series already ends with one.
void mark_removed(channel_series& s, double now_ms, bool log_y, double window_ms);

// Empties both stores and the history flags (test device removal, reset).
void clear_series(channel_series& s);

// Rebuilds the positive store from the linear raw queue (Log Y switched on).
void rebuild_positive(channel_series& s, double window_ms);

// Keeps all stores together within `budget` points: when the total is above
// it, exactly the excess is removed, the oldest raw samples across all stores
// first (each store keeps `raw_floor` raw samples while levels remain), so a
// channel with a long history loses its oldest samples and the others keep
// theirs. Every queue then holds at most twice its live items and
// front_queue::spare_items more, so the memory held follows the budget too.
// Returns the number of points counted before trimming.
std::size_t enforce_budget(const std::vector<channel_series*>& series, std::size_t budget,
                           std::size_t raw_floor = 1024);

// What the render tick does for one shown channel.
struct render_result {
    enum class action { none, cache_hit, full, incremental };
    action what = action::none;
    bool y_found = false;
    double y_min = DBL_MAX;
    double y_max = -DBL_MAX;
    std::vector<QPolygonF> runs;  // full build
    QPolygonF appended;           // incremental: new window points, markers included
    bool rescanned = false;       // a gap marker was missed by the lookup
    int source_level = -1;        // -1 raw
};

// Steps of the render tick for one channel with window [x0, x1], target
// points and the canvas width in pixels. Updates the caches in `s`.
render_result render_channel(channel_series& s, bool log_y, double x0, double x1, int target, int width);

// Joins runs into one polyline with one NaN point between runs.
QPolygonF join_runs(const std::vector<QPolygonF>& runs);

}  // namespace sorvik::view::ui::graph
