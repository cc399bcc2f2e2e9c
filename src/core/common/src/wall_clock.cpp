/*
 * Detects jumps of the wall clock by comparing it with the steady clock, and corrects time stamps
 * taken before a jump. Each accepted look() stores the offset between the two clocks and reports a
 * step when it has changed by at least the tolerance. place() corrects a stamp whose steady time
 * is known, while place_after_step() has only the step and the current time to judge by. The
 * remaining functions find and format the local zone.
 */
#include "sorvik/common/wall_clock.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform.hpp"

namespace sorvik::common::timing {

namespace {

using std::chrono::nanoseconds;

// A look whose two readings of the steady clock lie further apart than this
// had its thread held between them: its wall reading is not placed well enough.
constexpr nanoseconds held_bound = std::chrono::milliseconds{5};

nanoseconds since_epoch(wall_time t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()); }
nanoseconds since_epoch(steady_time t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()); }

wall_time wall_of(nanoseconds since) { return wall_time(std::chrono::duration_cast<wall_time::duration>(since)); }

}  // namespace

wall_clock_watch::wall_clock_watch(wall_source wall, steady_source steady)
    : wall_(wall ? std::move(wall) : wall_source{[] { return std::chrono::system_clock::now(); }}),
      steady_(steady ? std::move(steady) : steady_source{[] { return std::chrono::steady_clock::now(); }}) {}

// An empty result can mean a rejected reading, the first look, or a change below the tolerance. A
// rejected reading leaves the stored offset alone, so the next look still compares with the last
// good one.
std::optional<wall_clock_step> wall_clock_watch::look() {
    const steady_time first = steady_();
    const wall_time wall = wall_();
    const steady_time second = steady_();
    if (second - first > held_bound) {
        return std::nullopt;
    }
    // The wall reading lies somewhere between the two steady ones; taking the middle limits the
    // error to half their distance, at most 2.5 ms.
    const steady_time at = first + (second - first) / 2;
    const nanoseconds offset = since_epoch(wall) - since_epoch(at);
    if (!started_) {
        started_ = true;
        offset_ = offset;
        return std::nullopt;
    }
    const nanoseconds change = offset - offset_;
    // Stored even when the change is too small to report, so slow drift is absorbed look by look
    // and does not build up into a false step.
    offset_ = offset;
    if (std::chrono::abs(change) < tolerance) {
        return std::nullopt;
    }
    wall_clock_step step;
    step.by = std::chrono::round<std::chrono::milliseconds>(change);
    step.after = wall_of(since_epoch(at) + offset);
    step.before = step.after - step.by;
    step.seen = at;
    return step;
}

wall_time wall_clock_watch::wall_at(steady_time at) const { return wall_of(since_epoch(at) + offset_); }

wall_time wall_clock_watch::place(wall_time stamped, steady_time taken) const {
    if (!started_) {
        return stamped;
    }
    // Compares the offset now with the one in force when the stamp was taken: 160 s now against
    // 100 s then moves the stamp 60 s forward.
    const nanoseconds moved = offset_ - (since_epoch(stamped) - since_epoch(taken));
    if (std::chrono::abs(moved) < tolerance) {
        return stamped;
    }
    return stamped + std::chrono::round<std::chrono::milliseconds>(moved);
}

wall_time place_after_step(wall_time stamped, const wall_clock_step& step, wall_time now) {
    // After a forward step from 12:00 to 12:01, a stamp of 11:59:50 becomes 12:00:50, while one
    // later than 12:00 stays as it is.
    if (step.by.count() > 0) {
        return stamped <= step.before ? stamped + step.by : stamped;
    }
    const auto slack = wall_clock_watch::tolerance;
    // A backward step makes the clock repeat a stretch, so a stamp is moved only if it lies ahead
    // of now. After a step from 12:01:00 to 12:00:00, with now at 12:00:05, a stamp of 12:00:58
    // becomes 11:59:58.
    const bool ahead_of_the_clock = stamped > now + slack && stamped <= step.before + slack;
    return ahead_of_the_clock ? stamped + step.by : stamped;
}

zone_at local_zone(wall_time t) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    long offset = 0;
    zone_at zone;
    if (platform::local_zone(static_cast<std::time_t>(seconds), offset, zone.abbreviation)) {
        zone.utc_offset = std::chrono::seconds{offset};
    }
    return zone;
}

std::string format_utc_offset(std::chrono::seconds offset) {
    const long long total = offset.count();
    // The sign is printed separately, so hours and minutes must come from the magnitude: -12600 s
    // gives "UTC-03:30".
    const long long magnitude = std::llabs(total);
    return fmt::format("UTC{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_zone(const zone_at& zone) {
    const std::string offset = format_utc_offset(zone.utc_offset);
    return zone.abbreviation.empty() ? offset : zone.abbreviation + ", " + offset;
}

}  // namespace sorvik::common::timing
