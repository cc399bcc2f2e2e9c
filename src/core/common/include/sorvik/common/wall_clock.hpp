#pragma once
// Steps of the system (wall) clock and the local zone's offset from UTC.
//
// The wall clock is set by hand, stepped by a time service, synchronised by a
// virtual machine's host, and jumps ahead at a resume from suspend; the steady
// clock only ever runs on. A step shows as a change of the distance between the
// two. Whatever measures a duration or an order takes the steady clock; what
// shows or writes a time takes the wall clock, and a wall_clock_watch tells it
// when the wall clock's time base changed under it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace sorvik::common::timing {

using wall_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

// One step of the wall clock, seen at one look.
struct wall_clock_step {
    wall_time before;              // the wall clock's time at the look, in the time base before the step
    wall_time after;               // the same moment in the new time base: before + by
    std::chrono::milliseconds by;  // negative for a step back
    steady_time seen;              // the steady clock at the look
};

// Watches the wall clock against the steady clock, looking when asked (no
// thread, no timer of its own); not thread-safe.
class wall_clock_watch {
public:
    using wall_source = std::function<wall_time()>;
    using steady_source = std::function<steady_time()>;

    // Changes of the distance below this are the clocks' own drift and noise,
    // followed along without a word. Time services step the clock by more.
    static constexpr std::chrono::milliseconds tolerance{100};

    // Empty sources take the system's clocks.
    explicit wall_clock_watch(wall_source wall = {}, steady_source steady = {});

    // Reads both clocks. The first look sets the time base; a later one gives the
    // step when the wall clock moved by at least the tolerance against the steady
    // clock since the look before. A look whose two readings of the steady clock
    // lie apart (the thread was held between them) decides nothing.
    std::optional<wall_clock_step> look();

    bool started() const { return started_; }
    // Wall minus steady clock at the last look.
    std::chrono::nanoseconds offset() const { return offset_; }
    // The wall clock's time at steady time `at`, in the time base of the last look.
    wall_time wall_at(steady_time at) const;

    // A wall time read together with the steady time `taken` (a reading's two
    // stamps), in the time base of the last look: moved by the steps made since
    // it was read, unchanged when there were none.
    wall_time place(wall_time stamped, steady_time taken) const;

private:
    wall_source wall_;
    steady_source steady_;
    bool started_ = false;
    std::chrono::nanoseconds offset_{0};
};

// A time stamped under the time base before `step` (a reading that was on its
// way when the step was seen), in the new time base; a time of the new base
// unchanged. `now` is the wall clock at the call, in the new base. A stamp is
// told by where it lies: after a step forward every time up to the old base's
// time at the step is old; after a step back no time of the new base lies
// ahead of the clock.
wall_time place_after_step(wall_time stamped, const wall_clock_step& step, wall_time now);

// The local zone at t: its offset from UTC and its short name ("CEST").
struct zone_at {
    std::chrono::seconds utc_offset{0};
    std::string abbreviation;
};
zone_at local_zone(wall_time t);
// "UTC+02:00", "UTC-03:30", "UTC+00:00".
std::string format_utc_offset(std::chrono::seconds offset);
// "CEST, UTC+02:00"; the offset alone when the zone has no short name.
std::string format_zone(const zone_at& zone);

}  // namespace sorvik::common::timing
