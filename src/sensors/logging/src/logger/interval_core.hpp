#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sorvik/common/wall_clock.hpp>
#include <sorvik/logging/error_policy.hpp>

namespace sorvik::logging::detail {

// The interval logic of the interval logger: gathers values that arrive with their
// own timestamps into back-to-back intervals and decides, on the steady clock, when
// each interval's line is written. Not thread-safe: everything runs on one executor.
class interval_core {
public:
    using system_time = std::chrono::system_clock::time_point;
    using steady_time = std::chrono::steady_clock::time_point;
    using steady_source = std::function<steady_time()>;
    using converter = std::function<std::vector<std::string>(system_time)>;
    // Hands one data line to the pipeline; false when there is no pipeline.
    using line_sink = std::function<bool(const std::string&)>;
    using wall_source = std::function<system_time()>;
    // Told of a step of the wall clock, with the start of the first line whose
    // stamp it moves (nothing before the first interval).
    using step_handler = std::function<void(const common::timing::wall_clock_step&, std::optional<system_time>)>;
    // Told of a stretch in which nothing of the run ran, nor was anything read
    // (the program was stopped, or the computer held it), as the wall clock
    // reads now: its lines have no readings.
    using stall_handler = std::function<void(system_time from, system_time to)>;
    // The shortest such stretch told; it is also at least two intervals long.
    static constexpr std::chrono::milliseconds min_stall{2000};

    // Without a steady clock of the caller's the system's steady and wall clocks
    // are taken, and the wall clock is watched for steps.
    interval_core(std::chrono::milliseconds log_interval, std::chrono::milliseconds grace_period,
                  protocol::error_policy policy, std::string separator, std::vector<std::string> ids, converter convert,
                  line_sink sink, steady_source clock);

    // `taken` is the steady time at which the reading got its stamp ts, where
    // known: a reading stamped before a step of the wall clock and still on its
    // way is then placed in the new time base exactly.
    void update_channel(const std::string& id, system_time ts, const std::string& value, bool started,
                        std::optional<steady_time> taken = std::nullopt);
    // Opens the first interval at `start` (the run's start) instead of at the first
    // reading: lines follow from there, whenever the devices first report.
    // `began` is that moment on the steady clock (now when not given): a run whose
    // file took long to open has its lines of that time due at once, not one
    // opening's time late for the whole run. A line is never written by its
    // deadline sooner than a grace period after this call: readings held while
    // the file opened are still on their way.
    void open_first_interval(system_time start, std::optional<steady_time> began = std::nullopt);
    void set_connection_state(const std::string& id, system_time ts, bool connected);
    void on_timer();
    // At a stop: writes at once every line still waiting, up to the last interval
    // begun by the stop that holds a reading, the cells of what did not come as the
    // policy says, so that no reading is lost to a late channel. Intervals after
    // the last reading hold nothing and are not written. An interval has begun by
    // `stop` on the steady schedule, or by `stop_time` on the system clock: the
    // schedule starts when the first reading is taken in, which may be well after
    // its timestamp, and a reading already taken in is never left out.
    // The lines handed to the writer: whether the file took them its writer says.
    std::size_t write_remaining(steady_time stop, system_time stop_time = system_time::min());
    steady_time now() const { return clock_(); }

    // A steady clock of the caller's own comes without the wall clock: steps
    // are watched for only once set_wall_clock gives one to go with it.
    void set_clock(steady_source clock);
    void set_wall_clock(wall_source wall);
    void set_step_handler(step_handler handler) { on_step_ = std::move(handler); }
    void set_stall_handler(stall_handler handler) { on_stall_ = std::move(handler); }

    std::uint64_t line_count() const { return line_count_.load(); }
    std::uint32_t overshoot_count() const { return overshoot_count_; }
    bool first_interval_started() const { return first_started_; }
    system_time current_start() const { return current_start_; }
    // Most intervals a value may lie ahead of the current one.
    std::uint64_t max_overshoot() const { return max_overshoot_; }

private:
    struct overshoot_entry {
        std::map<std::string, bool> received;
        std::map<std::string, std::string> values;
        std::map<std::string, bool> connected;
        system_time start;
        system_time end;
        steady_time steady_start;
        steady_time steady_boundary;
        steady_time steady_deadline;
    };

    bool restart_after_jump(steady_time now);
    // Between two firings of the timer: a stretch of many intervals in which
    // no reading was taken either is told.
    void check_stall(steady_time now);
    void note_stamp(system_time ts);
    // Looks at the wall clock against the steady clock; at a step the intervals
    // take the new time base at once (see take_step).
    void check_clock();
    void take_step(const common::timing::wall_clock_step& step);
    // A stamp in the time base the intervals run on now.
    system_time place(system_time ts, std::optional<steady_time> taken) const;
    // Whether the line being gathered is to be written now: every channel has
    // moved past it and its boundary is reached, or its deadline has passed.
    bool line_due(steady_time now) const;
    // How many intervals after the current one's start a reading stamped ts lies.
    std::uint64_t intervals_ahead(system_time ts) const {
        return static_cast<std::uint64_t>((ts - current_start_) / log_interval_);
    }
    steady_time deadline_after(steady_time boundary) const {
        return std::max(boundary + grace_period_, no_deadline_before_);
    }
    bool write_current_line();
    bool any_received() const;
    // The channel has a reading past the interval being gathered.
    bool reported_later(const std::string& id) const;
    void note_accepted(const std::string& id, system_time ts);
    void reset_current();
    void fill_missing_values();
    void apply_overshoot();
    void refresh_count() { overshoot_count_ = static_cast<std::uint32_t>(overshoot_.size()); }

    std::chrono::milliseconds log_interval_;
    std::chrono::milliseconds grace_period_;
    protocol::error_policy policy_;
    std::string separator_;
    std::vector<std::string> ids_;
    converter convert_;
    line_sink sink_;
    steady_source clock_;
    wall_source wall_;
    std::optional<common::timing::wall_clock_watch> watch_;
    std::optional<common::timing::wall_clock_step> last_step_;
    step_handler on_step_;
    stall_handler on_stall_;
    steady_time last_tick_{};
    system_time last_tick_wall_{};
    // The earliest stamp, since the last firing, of the readings stamped well
    // after it: one stamped within a long stretch between firings shows that
    // the readings went on (only this thread was held).
    std::optional<system_time> earliest_late_stamp_;
    std::uint64_t max_overshoot_;

    std::set<std::string> known_;
    std::map<std::string, bool> template_;
    std::map<std::string, bool> received_;
    std::map<std::string, bool> connected_;
    std::map<std::string, std::string> previous_;
    std::map<std::string, std::string> current_;
    // Latest timestamp accepted per channel (into the current interval or ahead).
    std::map<std::string, system_time> last_accepted_;

    bool first_started_ = false;
    system_time last_written_{};
    system_time current_start_{};
    system_time current_end_{};
    steady_time steady_start_{};
    steady_time steady_boundary_{};
    steady_time steady_deadline_{};
    steady_time no_deadline_before_{};

    // Since when every value has been refused as too far ahead (none accepted since).
    std::optional<steady_time> far_ahead_since_;

    std::deque<overshoot_entry> overshoot_;
    std::uint32_t overshoot_count_ = 0;
    std::atomic<std::uint64_t> line_count_{0};
};

}  // namespace sorvik::logging::detail
