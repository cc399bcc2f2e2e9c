#pragma once
// The graph through steps of the wall clock. Its time axis is the wall clock's
// (milliseconds since the epoch); a step of that clock is seen at the sample
// tick. After a step back the history moves with the clock, so the readings
// that follow stand beside the ones before them and not ten minutes to their
// left; after a step forward (a resume from suspend looks the same) the
// history stays where it was taken and the curve breaks at the step.

#include <cstdint>
#include <functional>
#include <optional>

#include <sorvik/common/wall_clock.hpp>

#include "sorvik/view/ui/graph/channel_series.hpp"

namespace sorvik::view::ui::graph {

// The wall clock the graph runs on, watched against the steady clock.
class clock_follow {
public:
    using wall_ms_source = std::function<std::int64_t()>;
    using steady_source = std::function<common::timing::steady_time()>;

    // The system's clocks.
    clock_follow();
    // A wall clock of the caller's own alone is not watched for steps (a test's
    // clock that jumps); with a steady clock beside it, it is.
    void set_clocks(wall_ms_source wall, steady_source steady = {});

    // The step since the last look, if any.
    std::optional<common::timing::wall_clock_step> look();
    // The x of a reading stamped time_ms, taken at taken_ns on the steady clock
    // (0: not known), in the time base of the last look.
    double place(double time_ms, std::int64_t taken_ns) const;

private:
    std::optional<common::timing::wall_clock_watch> watch_;
};

// Whether a reading (its stamp, and its steady time when known) is later than
// the last one taken: by the steady times when both are known, so that after a
// step of the wall clock back a new reading is not taken for an old one.
bool is_later_reading(double time_ms, std::int64_t taken_ns, double last_ms, std::int64_t last_taken_ns);

// Moves every point, gap marker and bucket of the series by `by_ms`.
void shift_series(channel_series& s, double by_ms);

// Takes a step of the wall clock into the series, as this header's comment says.
void follow_clock_step(channel_series& s, const common::timing::wall_clock_step& step, bool log_y, double window_ms);

}  // namespace sorvik::view::ui::graph
