#include "interval_core.hpp"

#include <algorithm>
#include <utility>

#include <fmt/chrono.h>

#include <sorvik/common/log.hpp>
#include <sorvik/logging/interval_csv.hpp>

namespace sorvik::logging::detail {

namespace {

// Lower bound of the overshoot limit; the limit also grows with the grace period,
// which is how far ahead values normally run while a line waits for a late channel.
constexpr std::uint64_t min_overshoot_limit = 256;

// Most memory the overshoot queue may take, and the fewest entries it keeps
// whatever the channel count, so values for the next intervals can always wait.
constexpr std::uint64_t overshoot_memory_budget = 64ull * 1024 * 1024;
constexpr std::uint64_t min_overshoot_entries = 4;

// Heap bytes one queued entry takes per channel: a node in each of the received and
// connected maps, one in the values map once the channel reported (a short value),
// and the key's own storage in all three when it is too long to be kept inline.
std::uint64_t entry_bytes(const std::vector<std::string>& ids) {
    constexpr std::uint64_t flag_node = 80;
    constexpr std::uint64_t value_node = 112;
    constexpr std::uint64_t inline_key = 15;
    constexpr std::uint64_t entry_overhead = 256;
    std::uint64_t bytes = entry_overhead;
    for (const auto& id : ids) {
        bytes += 2 * flag_node + value_node;
        if (id.size() > inline_key) bytes += 3 * ((id.size() + 1 + 15) / 16 * 16 + 16);
    }
    return bytes;
}

std::uint64_t overshoot_limit(std::chrono::milliseconds log_interval, std::chrono::milliseconds grace_period,
                              const std::vector<std::string>& ids) {
    const auto interval = std::max<std::int64_t>(log_interval.count(), 1);
    const auto grace = std::max<std::int64_t>(grace_period.count(), 0);
    const auto waiting = static_cast<std::uint64_t>((grace + interval - 1) / interval);
    const auto by_time = std::max(min_overshoot_limit, 4 * waiting + 16);
    // Short intervals with a long grace period and many channels would otherwise let
    // one value far ahead queue hundreds of megabytes of empty entries.
    const auto by_memory = std::max(min_overshoot_entries, overshoot_memory_budget / entry_bytes(ids));
    return std::min(by_time, by_memory);
}

}  // namespace

interval_core::interval_core(std::chrono::milliseconds log_interval, std::chrono::milliseconds grace_period,
                             protocol::error_policy policy, std::string separator, std::vector<std::string> ids,
                             converter convert, line_sink sink, steady_source clock)
    : log_interval_(log_interval),
      grace_period_(grace_period),
      policy_(policy),
      separator_(std::move(separator)),
      ids_(std::move(ids)),
      convert_(std::move(convert)),
      sink_(std::move(sink)),
      max_overshoot_(overshoot_limit(log_interval, grace_period, ids_)) {
    set_clock(std::move(clock));
    for (const auto& id : ids_) {
        known_.insert(id);
        template_[id] = false;
        connected_[id] = true;
        previous_[id] = std::string{};
        current_[id] = std::string{};
    }
    received_ = template_;
    fill_missing_values();
}

void interval_core::set_clock(steady_source clock) {
    if (clock) {
        clock_ = std::move(clock);
        wall_ = {};
        watch_.reset();
        return;
    }
    clock_ = [] { return std::chrono::steady_clock::now(); };
    set_wall_clock([] { return std::chrono::system_clock::now(); });
}

void interval_core::set_wall_clock(wall_source wall) {
    wall_ = std::move(wall);
    watch_.reset();
    if (wall_) watch_.emplace([this] { return wall_(); }, [this] { return clock_(); });
}

void interval_core::update_channel(const std::string& id, system_time stamped, const std::string& value, bool started,
                                   std::optional<steady_time> taken) {
    if (!started) {
        SORVIK_LOG_WARNING("logger not started: skipping...");
        return;
    }
    if (known_.find(id) == known_.end()) {
        SORVIK_LOG_DEBUG("channel id({}) not found: skipping...", id);
        return;
    }
    check_clock();
    const system_time ts = place(stamped, taken);
    note_stamp(ts);
    if (ts <= last_written_) {
        SORVIK_LOG_WARNING("update for channel id({}) is too late{}, last write was on({}): skipping...", id, ts,
                           last_written_);
        return;
    }
    if (!first_started_) {
        open_first_interval(ts);
    }
    // Readings held while a run's file opened come all at once, the lines of
    // that time already due: written as they complete, they leave room.
    while (ts >= current_end_ && intervals_ahead(ts) > max_overshoot_ && line_due(clock_()) && write_current_line()) {
        apply_overshoot();
    }
    if (ts >= current_end_) {
        const auto n = intervals_ahead(ts);
        if (n > max_overshoot_) {
            // A far-future stamp or a clock jump must not queue an entry per interval.
            SORVIK_LOG_WARNING(
                "update for channel id({}) with timestamp({}) lies {} intervals ahead, more than "
                "the limit of {}: skipping...",
                id, ts, n, max_overshoot_);
            if (!far_ahead_since_) far_ahead_since_ = clock_();
            return;
        }
        far_ahead_since_.reset();
        SORVIK_LOG_DEBUG("overshoot detected in advance of N({}) interval{}", n, n >= 2 ? "s" : "");
        while (overshoot_.size() < n) {
            const auto k = static_cast<std::int64_t>(overshoot_.size()) + 1;
            overshoot_entry entry;
            entry.received = template_;
            entry.connected = overshoot_.empty() ? connected_ : overshoot_.back().connected;
            entry.start = current_start_ + k * log_interval_;
            entry.end = entry.start + log_interval_;
            entry.steady_start = steady_start_ + k * log_interval_;
            entry.steady_boundary = entry.steady_start + log_interval_;
            entry.steady_deadline = deadline_after(entry.steady_boundary);
            overshoot_.push_back(std::move(entry));
        }
        refresh_count();
        SORVIK_LOG_TRACE("update channel: overshoot({}) id({}) with timestamp({})", n, id, ts);
        auto& entry = overshoot_[n - 1];
        entry.received[id] = true;
        entry.values[id] = value;
        note_accepted(id, ts);
        return;
    }
    if (ts >= current_start_) {
        SORVIK_LOG_TRACE("timestamp {}, current {}, next {}", ts, current_start_, current_end_);
        SORVIK_LOG_TRACE("update channel: id({}) with timestamp({})", id, ts);
        current_[id] = value;
        previous_[id] = value;
        received_[id] = true;
        far_ahead_since_.reset();
        note_accepted(id, ts);
        return;
    }
    SORVIK_LOG_DEBUG("timestamp({}) is before current timestamp({})", ts, current_start_);
}

void interval_core::open_first_interval(system_time stamped, std::optional<steady_time> began) {
    if (first_started_) return;
    check_clock();
    // A start taken just before a step of the wall clock begins in the new time base.
    const system_time start = began ? place(stamped, *began) : stamped;
    const steady_time now = clock_();
    current_start_ = start;
    current_end_ = start + log_interval_;
    steady_start_ = began ? std::min(*began, now) : now;
    steady_boundary_ = steady_start_ + log_interval_;
    no_deadline_before_ = now + grace_period_;
    steady_deadline_ = deadline_after(steady_boundary_);
    first_started_ = true;
    // Logged once the intervals are placed: whoever waits for this line may move
    // the clock on without the placing reading the moved clock.
    SORVIK_LOG_INFO("first interval starts: {}", start);
}

void interval_core::set_connection_state(const std::string& id, system_time stamped, bool connected) {
    if (known_.find(id) == known_.end()) {
        SORVIK_LOG_DEBUG("channel id({}) not found: skipping...", id);
        return;
    }
    check_clock();
    const system_time ts = place(stamped, std::nullopt);
    // A channel that is gone or no longer current sends nothing more for the
    // lines still waiting for it, whenever they began: they are written without
    // it at once. One that comes back counts from its own interval on.
    if (!connected || !first_started_ || ts < current_end_) {
        connected_[id] = connected;
        for (auto& entry : overshoot_) entry.connected[id] = connected;
    } else {
        const auto n = intervals_ahead(ts);
        const auto i = n - 1;  // n >= 1 here since ts >= current end
        if (i < overshoot_.size()) {
            for (auto k = i; k < overshoot_.size(); ++k) overshoot_[k].connected[id] = connected;
        } else if (!overshoot_.empty()) {
            overshoot_.back().connected[id] = connected;
        } else {
            connected_[id] = connected;
        }
    }
    SORVIK_LOG_DEBUG("channel id({}) connection state: {}", id, connected);
}

void interval_core::on_timer() {
    check_clock();
    const auto now = clock_();
    check_stall(now);
    if (!first_started_) return;
    if (restart_after_jump(now)) return;
    if (line_due(now) && write_current_line()) apply_overshoot();
}

// The timer fires every few milliseconds. Where the steady clock moved many
// intervals between two firings and no reading was stamped in that time (the
// first ones after it are stamped at its end), nothing of the program ran: it
// was stopped (a debugger, a signal), or the computer or its virtual machine
// held it. Where readings stamped in that time came, only this thread was held.
void interval_core::check_stall(steady_time now) {
    const steady_time last = std::exchange(last_tick_, now);
    const system_time wall = wall_ ? wall_() : system_time{};
    const system_time last_wall = std::exchange(last_tick_wall_, wall);
    const auto late = std::exchange(earliest_late_stamp_, std::nullopt);
    if (last == steady_time{} || !wall_ || !first_started_ || !on_stall_) return;
    const auto gap = now - last;
    if (gap < std::max<steady_time::duration>(min_stall, 2 * log_interval_)) return;
    constexpr std::chrono::milliseconds margin = min_stall / 4;
    if (late && *late < wall - margin && last_wall != system_time{}) {
        SORVIK_LOG_INFO("the logger's timer was held for {} ms while readings went on",
                        std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
        return;
    }
    const system_time from = wall - std::chrono::duration_cast<system_time::duration>(gap);
    SORVIK_LOG_WARNING("nothing of the program ran from({}) to({}), {} ms: the lines of that time have no readings",
                       from, wall, std::chrono::duration_cast<std::chrono::milliseconds>(gap).count());
    on_stall_(from, wall);
}

void interval_core::note_stamp(system_time ts) {
    constexpr std::chrono::milliseconds margin = min_stall / 4;
    if (last_tick_wall_ == system_time{} || ts <= last_tick_wall_ + margin) return;
    if (!earliest_late_stamp_ || ts < *earliest_late_stamp_) earliest_late_stamp_ = ts;
}

bool interval_core::line_due(steady_time now) const {
    if (now > steady_deadline_) return true;
    if (now < steady_boundary_) return false;
    // A channel's readings arrive in the order of their own timestamps: once one
    // lies past this interval, nothing more of it is coming for this line. Until
    // then a reading stamped late in the interval may still be on its way, so
    // the line waits for it even when the channel already reported here.
    return std::all_of(ids_.begin(), ids_.end(),
                       [this](const std::string& id) { return !connected_.at(id) || reported_later(id); });
}

std::size_t interval_core::write_remaining(steady_time stop, system_time stop_time) {
    if (!first_started_ || (steady_start_ > stop && current_start_ > stop_time)) return 0;
    // Up to the last interval begun by the stop that holds a reading: the ones
    // between are written too, as the run would have; later ones hold nothing.
    std::size_t remaining = any_received() ? 1 : 0;
    for (std::size_t k = 0;
         k < overshoot_.size() && (overshoot_[k].steady_start <= stop || overshoot_[k].start <= stop_time); ++k) {
        const auto& received = overshoot_[k].received;
        if (std::any_of(received.begin(), received.end(), [](const auto& entry) { return entry.second; })) {
            remaining = k + 2;
        }
    }
    std::size_t written = 0;
    while (written < remaining && write_current_line()) {
        ++written;
        apply_overshoot();
    }
    return written;
}

// A device slower than the log interval holds a line until its next reading, not
// for the whole grace period; a faster one until its first reading past the line.
bool interval_core::reported_later(const std::string& id) const {
    const auto it = last_accepted_.find(id);
    return it != last_accepted_.end() && it->second >= current_end_;
}

void interval_core::note_accepted(const std::string& id, system_time ts) {
    auto [it, inserted] = last_accepted_.emplace(id, ts);
    if (!inserted && it->second < ts) it->second = ts;
}

bool interval_core::any_received() const {
    return std::any_of(received_.begin(), received_.end(), [](const auto& entry) { return entry.second; });
}

// After the system clock jumps forward, every value lies beyond the overshoot limit
// and the intervals, which advance at the steady clock's pace, would never reach
// them again. Once nothing but such values has arrived for a grace period and an
// interval, and every line holding accepted values is written, the interval being
// gathered is written with its policy cells and the intervals start over at the
// next value, as at the first one.
bool interval_core::restart_after_jump(steady_time now) {
    if (!far_ahead_since_ || now - *far_ahead_since_ < grace_period_ + log_interval_) return false;
    if (!overshoot_.empty()) return false;
    for (const auto& [id, got] : received_) {
        if (got) return false;
    }
    SORVIK_LOG_WARNING(
        "values have run more than {} intervals ahead since the interval at({}): intervals "
        "start over at the next value",
        max_overshoot_, current_start_);
    far_ahead_since_.reset();
    write_current_line();
    first_started_ = false;
    last_accepted_.clear();
    fill_missing_values();
    return true;
}

void interval_core::check_clock() {
    if (!watch_) return;
    if (const auto step = watch_->look()) take_step(*step);
}

// The intervals go on at their pace on the steady clock; only their time stamps
// change base. Everything held in wall-clock time (the interval being gathered,
// those queued ahead, the last line written and each channel's last reading)
// moves by the step, so readings stamped by the new time fall into the intervals
// they belong to at once, and the lines from the one being gathered on are
// stamped by the new time. Readings stamped before the step that are still on
// their way are moved with them (see place).
void interval_core::take_step(const common::timing::wall_clock_step& step) {
    last_step_ = step;
    std::optional<system_time> first_moved;
    if (first_started_) {
        current_start_ += step.by;
        current_end_ += step.by;
        if (last_written_ != system_time{}) last_written_ += step.by;
        for (auto& entry : overshoot_) {
            entry.start += step.by;
            entry.end += step.by;
        }
        for (auto& [id, at] : last_accepted_) at += step.by;
        first_moved = current_start_;
    }
    SORVIK_LOG_WARNING(
        "the system clock moved {} by {} ms at({}), then reading({}): the lines from the interval at({}) on are "
        "stamped by the new time",
        step.by.count() < 0 ? "back" : "forward", std::chrono::abs(step.by).count(), step.before, step.after,
        first_moved.value_or(step.after));
    if (on_step_) on_step_(step, first_moved);
}

interval_core::system_time interval_core::place(system_time ts, std::optional<steady_time> taken) const {
    if (!watch_ || !last_step_) return ts;
    if (taken) return watch_->place(ts, *taken);
    return common::timing::place_after_step(ts, *last_step_, watch_->wall_at(clock_()));
}

bool interval_core::write_current_line() {
    if (!sink_) {
        SORVIK_LOG_WARNING("logger not set: skipping...");
        return false;
    }
    const auto cells = convert_ ? convert_(current_start_) : std::vector<std::string>{};
    const auto line = make_data_line(cells, format_value_cells(ids_, current_, separator_), separator_);
    if (!sink_(line)) {
        SORVIK_LOG_WARNING("logger not set: skipping...");
        return false;
    }
    last_written_ = current_start_;
    line_count_.fetch_add(1);
    SORVIK_LOG_TRACE("wrote line: {}", line);
    reset_current();
    return true;
}

void interval_core::reset_current() {
    fill_missing_values();
    current_start_ = current_end_;
    current_end_ = current_start_ + log_interval_;
    steady_start_ = steady_boundary_;
    steady_boundary_ = steady_start_ + log_interval_;
    steady_deadline_ = deadline_after(steady_boundary_);
    SORVIK_LOG_TRACE("reset current");
}

void interval_core::fill_missing_values() {
    received_ = template_;
    if (policy_ == protocol::error_policy::previous) {
        for (const auto& id : ids_) current_[id] = previous_[id];
        return;
    }
    if (const auto cell = error_policy_cell(policy_)) {
        for (const auto& id : ids_) current_[id] = *cell;
    }
}

void interval_core::apply_overshoot() {
    if (overshoot_.empty()) {
        SORVIK_LOG_TRACE("overshoot queue is empty: nothing to do");
        return;
    }
    auto& front = overshoot_.front();
    for (const auto& id : ids_) {
        if (front.received[id]) previous_[id] = front.values[id];
    }
    fill_missing_values();
    for (const auto& id : ids_) {
        if (front.received[id]) {
            current_[id] = front.values[id];
            received_[id] = true;
        }
    }
    current_start_ = front.start;
    current_end_ = front.end;
    steady_start_ = front.steady_start;
    steady_boundary_ = front.steady_boundary;
    steady_deadline_ = front.steady_deadline;
    connected_ = front.connected;
    SORVIK_LOG_TRACE("applied overshoot");
    overshoot_.pop_front();
    refresh_count();
    SORVIK_LOG_TRACE("pop front overshoot, remaining overshoot queue size({})", overshoot_count_);
}

}  // namespace sorvik::logging::detail
