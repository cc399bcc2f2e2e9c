#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <sorvik/common/wall_clock.hpp>
#include <sorvik/common/file_lock.hpp>
#include <sorvik/logging/error_policy.hpp>

namespace spdlog {
class async_logger;
namespace details {
class thread_pool;
}
}  // namespace spdlog

namespace sorvik::common {
class recurrent_timer;
}

namespace sorvik::logging {

namespace detail {
class interval_core;
}
class memory_sink_mt;
class path_file_sink;

// Element 0: device serial (unused here); 1: channel id (key and column order);
// 2 to 5: the channel's cells in header lines 1 to 4.
using channel_column = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

enum class file_policy : int { overwrite = 0, append = 1 };

// What a run noticed about its file, told as it notices it: before each
// write, and once a second between writes.
struct file_notice {
    enum class kind {
        moved,        // no file at the path any more: the run writes on into its file, now `now_at`
        replaced,     // the path names another file: the run writes on into its file, now `now_at`
        deleted,      // the run's file was deleted: the lines go on into a new file at the path
        made_beside,  // deleted, and the path names another file (never written): the lines go on into a
                      // new file beside it, `now_at`
        emptied,      // emptied by another program: it begins again with the comment and header lines
        shrunk,       // cut to `size` bytes by another program (`bytes` fewer)
        grown,        // another program added `bytes` bytes: it holds `size`
    };
    kind what = kind::moved;
    std::chrono::system_clock::time_point at;
    std::uint64_t size = 0;
    std::uint64_t bytes = 0;
    std::string now_at;  // empty where the system does not tell
};

// The notice as the program's log words it.
std::string describe(const file_notice& notice);

// Why a start failed.
enum class start_failure {
    none,
    cannot_open,   // the file could not be opened (or made)
    busy,          // another program writes it: it is left as it was
    cannot_write,  // it opened, but its comment and header lines could not be written
};

// Writes one CSV line per fixed interval for a set of channels whose values arrive
// with their own timestamps. All state lives on the given executor; lines leave
// through an asynchronous pipeline with its own writer thread.
class interval_logger : public std::enable_shared_from_this<interval_logger> {
public:
    using timestamp_converter = std::function<std::vector<std::string>(std::chrono::system_clock::time_point)>;
    using steady_source = std::function<std::chrono::steady_clock::time_point()>;
    // Told the system's reason ("No space left on device") when a write fails during
    // a run (or the run's file was deleted and no other can take its lines); called
    // once, on one of the logger's threads.
    using error_handler = std::function<void(const std::string& reason)>;
    using wall_source = std::function<std::chrono::system_clock::time_point()>;
    // Told on the logger's executor thread when the wall clock stepped during the
    // run, with the start of the first line that the new time stamps (nothing
    // while no interval has begun).
    using clock_step_handler = std::function<void(const common::timing::wall_clock_step& step,
                                                  std::optional<std::chrono::system_clock::time_point> first_line)>;
    // Told on the logger's executor thread when a line's start lies at another
    // offset of the local zone from UTC than the line before it (or, for the first
    // line, than the start of the run): summer time began or ended, or the zone
    // changed.
    using zone_change_handler =
        std::function<void(std::chrono::system_clock::time_point line, const common::timing::zone_at& before,
                           const common::timing::zone_at& after)>;
    // Told on the logger's executor thread of a stretch of many intervals in
    // which nothing of the program ran nor was read (it was stopped, or the
    // computer held it), as the wall clock reads at its end.
    using stall_handler =
        std::function<void(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)>;
    // Told what the run noticed about its file; called on the logger's threads.
    using notice_handler = std::function<void(const file_notice& notice)>;

    interval_logger(asio::any_io_executor executor, std::filesystem::path path, std::chrono::milliseconds log_interval,
                    std::string separator, protocol::error_policy error_policy, file_policy file_policy,
                    std::string comment, std::vector<std::string> timestamp_column_names, timestamp_converter converter,
                    std::chrono::milliseconds grace_period, std::chrono::milliseconds timer_interval,
                    std::chrono::milliseconds timer_min_interval, std::uint64_t memory_sink_lines,
                    std::vector<channel_column> channels, bool write_bom);
    ~interval_logger();

    interval_logger(const interval_logger&) = delete;
    interval_logger& operator=(const interval_logger&) = delete;

    // Opens the file, builds the pipeline, writes the comment and header sections and
    // starts the checking timer. `created` is shown on the "# Created: " line. On
    // false, error() says why.
    bool start(std::chrono::system_clock::time_point created);
    // Ends the run; the shutdown runs on the executor (at once when called there,
    // else posted to it): the timer stops, the lines
    // still waiting are written up to the last interval begun by then that holds a
    // reading (what did not come gets its cells as the error policy says), and the
    // pipeline is flushed and released.
    void stop();

    // Lines from `start` on (the run's start), whenever the devices first report;
    // without it the first interval starts at the first reading. `began` is the
    // run's start on the steady clock, taken with `start`: a file that took long
    // to open then does not put every line that long behind.
    void open_first_interval(std::chrono::system_clock::time_point start,
                             std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);
    void update_channel(std::string id, std::chrono::system_clock::time_point timestamp, std::string value);
    // The same with the steady time at which the reading took its timestamp: a
    // reading stamped before a step of the wall clock that arrives after it is
    // placed in the new time base.
    void update_channel(std::string id, std::chrono::system_clock::time_point timestamp, std::string value,
                        std::chrono::steady_clock::time_point taken);
    void set_connection_state(std::string id, std::chrono::system_clock::time_point timestamp, bool connected);

    // Data lines written to the file (handed to the operating system) since
    // construction; readable from any thread. At log intervals of 100 ms and more each
    // line is written as it is produced; shorter intervals write every 100 ms.
    std::uint64_t line_count() const;

    // Why the file could not be opened or written, in the system's words; empty while
    // nothing failed. A failed write ends the file's writing for good: the file is cut
    // back to its last complete line (in append mode never below the size it had at
    // start) and later lines are dropped; the owner stops the logger. Any thread.
    std::string error() const;
    // Replaces the handler told of a write failure; any thread.
    void set_error_handler(error_handler handler);
    // Replaces the handler told of what the run notices about its file; any thread.
    void set_notice_handler(notice_handler handler);
    // Why the last start failed (none after a start that worked); with busy,
    // the program that writes the file, as far as the system tells. Read
    // once start has returned.
    start_failure failure_at_start() const;
    common::file_lock::holder busy_holder() const;

    // The last formatted lines kept by the memory sink (empty with 0 memory sink lines).
    std::vector<std::string> recent_lines() const;

    // Replaces the steady clock that decides when lines are written (simulations, tests);
    // a clock of the caller's own comes without watching the wall clock for steps,
    // nothing restores the system's clocks. Call before start.
    void set_steady_clock(steady_source source);
    // Both clocks of the caller's own: the wall clock is watched against the steady
    // one. Call before start.
    void set_clocks(steady_source steady, wall_source wall);

    // The wall clock is looked at with every reading and timer firing; at a step the
    // intervals go on at their pace, the lines from the interval being gathered on
    // stamped by the new time, and readings stamped before it are placed in the new
    // time base. Call before start.
    void set_clock_step_handler(clock_step_handler handler);
    void set_zone_change_handler(zone_change_handler handler);
    void set_stall_handler(stall_handler handler);

    const std::string& name() const { return name_; }

private:
    // Shared with the file sink, which reports into it from the writer thread.
    struct failure_state {
        void set(const std::string& text);  // keeps the first reason
        void report(const std::string& text);
        void clear();
        std::string reason() const;
        void set_handler(error_handler handler);
        void set_notice_handler(notice_handler handler);
        void notice(const file_notice& n);
        void set_start_failure(start_failure kind, const common::file_lock::holder& by = {});
        start_failure start_failed() const;
        common::file_lock::holder holder() const;
        std::atomic<bool> running{false};

    private:
        mutable std::mutex mutex;
        std::string reason_;
        error_handler handler_;
        notice_handler notice_handler_;
        start_failure start_failure_ = start_failure::none;
        common::file_lock::holder holder_;
    };

    bool write_sections();
    void on_timer();
    void shutdown() noexcept;
    void release_pipeline() noexcept;
    bool write_line(const std::string& line);
    // Each line's start, as it is turned into its timestamp cells.
    void note_zone(std::chrono::system_clock::time_point line);

    asio::any_io_executor executor_;
    std::string name_;
    std::filesystem::path path_;
    std::chrono::milliseconds log_interval_;
    std::string separator_;
    file_policy file_policy_;
    std::string comment_;
    std::vector<std::string> timestamp_names_;
    timestamp_converter converter_;
    std::chrono::milliseconds timer_interval_;
    std::uint64_t memory_sink_lines_;
    bool write_bom_;
    std::vector<std::string> header_lines_;
    std::vector<std::string> comment_lines_;

    std::unique_ptr<detail::interval_core> core_;
    std::shared_ptr<std::weak_ptr<interval_logger>> self_;
    std::shared_ptr<common::recurrent_timer> timer_;
    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::async_logger> logger_;
    std::shared_ptr<memory_sink_mt> memory_sink_;
    std::shared_ptr<path_file_sink> file_sink_;
    std::shared_ptr<std::atomic<std::uint64_t>> written_lines_;
    std::shared_ptr<failure_state> failure_;
    zone_change_handler on_zone_change_;
    std::optional<common::timing::zone_at> zone_;
    bool bom_due_ = false;
    std::chrono::steady_clock::time_point last_write_request_{};
    std::chrono::steady_clock::time_point last_watch_{};
    std::uint64_t lines_at_write_request_ = 0;

    std::atomic<bool> started_{false};
    bool stopped_ = false;
    bool comment_written_ = false;
    bool header_written_ = false;
};

}  // namespace sorvik::logging
