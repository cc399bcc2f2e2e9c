#include <sorvik/logging/interval_logger.hpp>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <fmt/chrono.h>

#include <sorvik/common/log.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/logging/interval_csv.hpp>

#include "interval_core.hpp"
#include "interval_sinks.hpp"

namespace sorvik::logging {

namespace {

constexpr std::size_t queue_size = 8192;
constexpr std::size_t writer_threads = 1;
constexpr std::uint64_t timer_max_drifts = 10;
// At log intervals from this one up, each line is written as it is produced;
// shorter intervals gather their lines and write them at this period.
constexpr std::chrono::milliseconds write_period{100};
constexpr char bom[] = "\xEF\xBB\xBF";
// Between writes, the file is compared with its path at this period.
constexpr std::chrono::seconds watch_period{1};

}  // namespace

interval_logger::interval_logger(asio::any_io_executor executor, std::filesystem::path path,
                                 std::chrono::milliseconds log_interval, std::string separator,
                                 protocol::error_policy error_policy, file_policy file_policy, std::string comment,
                                 std::vector<std::string> timestamp_column_names, timestamp_converter converter,
                                 std::chrono::milliseconds grace_period, std::chrono::milliseconds timer_interval,
                                 std::chrono::milliseconds timer_min_interval, std::uint64_t memory_sink_lines,
                                 std::vector<channel_column> channels, bool write_bom)
    : executor_(std::move(executor)),
      name_(common::string::make_uuid()),
      path_(std::move(path)),
      log_interval_(log_interval),
      separator_(std::move(separator)),
      file_policy_(file_policy),
      comment_(std::move(comment)),
      timestamp_names_(std::move(timestamp_column_names)),
      converter_(std::move(converter)),
      timer_interval_(timer_interval),
      memory_sink_lines_(memory_sink_lines),
      write_bom_(write_bom),
      self_(std::make_shared<std::weak_ptr<interval_logger>>()),
      written_lines_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      failure_(std::make_shared<failure_state>()) {
    std::vector<std::string> ids, cells1, cells2, cells3, cells4;
    for (const auto& column : channels) {
        ids.push_back(std::get<1>(column));
        cells1.push_back(std::get<2>(column));
        cells2.push_back(std::get<3>(column));
        cells3.push_back(std::get<4>(column));
        cells4.push_back(std::get<5>(column));
    }
    header_lines_ = make_header_lines(separator_, timestamp_names_, cells1, cells2, cells3, cells4);

    if (converter_) {
        const auto cells = converter_(std::chrono::system_clock::now());
        if (cells.size() != timestamp_names_.size()) {
            SORVIK_LOG_WARNING(
                "mismatch between timestamp convert output({}) and timestamp column names({}) "
                "respective sizes.",
                cells.size(), timestamp_names_.size());
        }
    }

    // The core turns each line's start into its cells once, as it writes the line.
    detail::interval_core::converter stamp_line;
    if (converter_) {
        stamp_line = [this, convert = converter_](std::chrono::system_clock::time_point t) {
            note_zone(t);
            return convert(t);
        };
    }
    core_ = std::make_unique<detail::interval_core>(
        log_interval_, grace_period, error_policy, separator_, std::move(ids), std::move(stamp_line),
        [this](const std::string& line) { return write_line(line); }, nullptr);

    timer_ = std::make_shared<common::recurrent_timer>(executor_, name_, timer_max_drifts, timer_interval,
                                                       timer_min_interval, true, [weak = self_] {
                                                           if (auto self = weak->lock()) self->on_timer();
                                                       });
}

interval_logger::~interval_logger() {
    if (started_.exchange(false)) {
        // Without a stop() there is no owner left to post the shutdown to. The timer may
        // be firing on the executor's thread right now and is not safe to touch from
        // here: its stop goes to that thread (it keeps itself alive until then). The
        // pipeline is released in place, which still writes every line handed to it.
        try {
            if (timer_) asio::dispatch(executor_, [timer = timer_] { timer->stop(); });
        } catch (const std::exception& e) {
            SORVIK_LOG_ERROR("failed to stop timer with error: ({})", e.what());
        }
        release_pipeline();
        SORVIK_LOG_INFO("logger stopped");
    } else if (logger_) {
        // No shutdown ran: the executor went away with the one stop() posted, or a
        // start failed after creating part of the pipeline.
        release_pipeline();
        SORVIK_LOG_INFO("logger stopped");
    }
}

bool interval_logger::start(std::chrono::system_clock::time_point created) {
    if (started_) {
        SORVIK_LOG_WARNING("logger already started: skipping...");
        return false;
    }
    if (stopped_) {
        // A second run would reopen (and, when overwriting, empty) the file of the first
        // without its sections, racing the shutdown still queued on the executor.
        SORVIK_LOG_WARNING("logger was stopped: a new run needs a new logger: skipping...");
        return false;
    }
    if (!converter_) {
        SORVIK_LOG_WARNING("timestamp convert function is nullptr: skipping...");
        return false;
    }
    if (log_interval_ < std::chrono::milliseconds{1}) {
        SORVIK_LOG_WARNING("log interval({}ms) is less than 1ms: skipping...", log_interval_.count());
        return false;
    }
    if (3 * timer_interval_ > log_interval_) {
        SORVIK_LOG_WARNING(
            "timer interval({}ms) is more than 1/3 of log interval({}ms): timer may fire too "
            "infrequently for accurate logging",
            timer_interval_.count(), log_interval_.count());
    }

    failure_->clear();
    try {
        const bool append = file_policy_ == file_policy::append;

        // The handler outlives neither this logger's pipeline nor the logger: the
        // sink goes with the pipeline, and the state it reports into is shared.
        auto file_sink = std::make_shared<path_file_sink>(
            written_lines_, [failure = failure_](const std::string& reason) { failure->report(reason); },
            [failure = failure_](const file_notice& notice) { failure->notice(notice); });
        std::string reason;
        common::file_lock::holder holder;
        const auto opened = file_sink->open(path_, append, reason, holder);
        if (opened != path_file_sink::open_result::opened) {
            failure_->set(reason);
            if (opened == path_file_sink::open_result::held) {
                failure_->set_start_failure(start_failure::busy, holder);
                SORVIK_LOG_ERROR("not writing file {}: another program is writing it{}: it is left as it was",
                                 path_.string(), common::file_lock::describe_after(holder));
            } else {
                failure_->set_start_failure(start_failure::cannot_open);
                SORVIK_LOG_ERROR("failed opening file {} for writing: {}", path_.string(), reason);
            }
            return false;
        }
        file_sink->set_flush_each_line(log_interval_ >= write_period);
        file_sink_ = file_sink;
        // A new or empty file begins with the mark; an appended one has its own.
        bom_due_ = write_bom_ && file_sink->opened_size() == 0;

        memory_sink_ = std::make_shared<memory_sink_mt>(memory_sink_lines_);
        pool_ = std::make_shared<spdlog::details::thread_pool>(queue_size, writer_threads);
        spdlog::sinks_init_list sinks{file_sink, memory_sink_};
        logger_ = std::make_shared<spdlog::async_logger>(name_, sinks, pool_, spdlog::async_overflow_policy::block);
        logger_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, std::string{"\r\n"}));
        logger_->set_level(spdlog::level::info);
        // Not in the library's registry: its periodic flush of every registered
        // logger would block, holding the registry, behind a writer stuck on its
        // target, and with it every later run. This logger flushes itself.
    } catch (const spdlog::spdlog_ex& e) {
        SORVIK_LOG_ERROR("failed to create logger with spdlog error: ({})", e.what());
        failure_->set(e.what());
        failure_->set_start_failure(start_failure::cannot_open);
        return false;
    } catch (const std::exception& e) {
        SORVIK_LOG_ERROR("failed to create logger with error: ({})", e.what());
        failure_->set(e.what());
        failure_->set_start_failure(start_failure::cannot_open);
        return false;
    } catch (...) {
        SORVIK_LOG_ERROR("failed to create logger with unknown error");
        failure_->set("unknown error");
        failure_->set_start_failure(start_failure::cannot_open);
        return false;
    }

    comment_lines_ = make_comment_lines(created, log_interval_, comment_);
    zone_ = common::timing::local_zone(created);
    if (!write_sections()) {
        if (failure_->reason().empty()) failure_->set("the header could not be written");
        failure_->set_start_failure(start_failure::cannot_write);
        SORVIK_LOG_ERROR("failed to write the comment and header sections to file({})", path_.string());
        if (file_sink_) file_sink_->remove_if_created_and_empty();
        release_pipeline();
        return false;
    }
    last_write_request_ = std::chrono::steady_clock::now();
    last_watch_ = core_->now();

    *self_ = weak_from_this();
    failure_->running = true;
    started_ = true;
    timer_->start();
    return true;
}

// The sections go straight to the file (and the memory sink) before start returns,
// so a run that ends at once still leaves a file with its header.
bool interval_logger::write_sections() {
    std::string text = bom_due_ ? std::string(bom, 3) : std::string{};
    std::vector<const std::string*> lines;
    std::vector<bool*> marks;
    const auto add = [&](const std::vector<std::string>& section, bool& written, const char* name) {
        if (written) {
            SORVIK_LOG_WARNING("{} section already written: skipping...", name);
            return;
        }
        if (!logger_) {
            SORVIK_LOG_WARNING("logger is nullptr");
            return;
        }
        for (const auto& line : section) {
            text += line;
            text += "\r\n";
            lines.push_back(&line);
        }
        marks.push_back(&written);
    };
    add(comment_lines_, comment_written_, "comment");
    add(header_lines_, header_written_, "header");
    if (text.empty() || !file_sink_) return true;
    // The same sections begin the file again where another program empties it.
    file_sink_->set_sections(text.substr(bom_due_ ? 3 : 0), write_bom_);
    if (!file_sink_->write_now(text)) return false;
    for (bool* written : marks) *written = true;
    for (const auto* line : lines) {
        memory_sink_->log(spdlog::details::log_msg(name_, spdlog::level::info, *line));
    }
    return true;
}

void interval_logger::on_timer() {
    core_->on_timer();
    // Between writes too the run sees what became of its file (not once it
    // was asked to stop: its file is the user's again).
    if (file_sink_ && started_) {
        const auto now = core_->now();
        if (now - last_watch_ >= watch_period) {
            last_watch_ = now;
            file_sink_->watch();
        }
    }
    // Short intervals write their gathered lines on this logger's own schedule.
    if (!logger_ || log_interval_ >= write_period) return;
    const auto handed = core_->line_count();
    if (handed == lines_at_write_request_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_write_request_ < write_period) return;
    last_write_request_ = now;
    lines_at_write_request_ = handed;
    try {
        logger_->flush();
    } catch (const std::exception& e) {
        SORVIK_LOG_ERROR("failed to flush logger with error: ({})", e.what());
    }
}

void interval_logger::stop() {
    if (!started_.exchange(false)) return;
    stopped_ = true;
    // On the executor's own thread the shutdown runs at once: whoever posts a
    // mark behind the stop finds it done.
    asio::dispatch(executor_, [self = shared_from_this()] { self->shutdown(); });
}

void interval_logger::shutdown() noexcept {
    if (timer_) timer_->stop();
    // Lines still waiting for a late channel are written now, not dropped.
    std::size_t waiting = 0;
    try {
        waiting = core_->write_remaining(core_->now(), std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        SORVIK_LOG_ERROR("failed to write the waiting lines with error: ({})", e.what());
    }
    release_pipeline();
    if (waiting > 0) {
        // Said once the writer is done: only the lines the file took are "written".
        const std::uint64_t handed = core_->line_count();
        const std::uint64_t taken = written_lines_->load();
        const std::uint64_t lost = handed > taken ? handed - taken : 0;
        if (lost == 0) {
            SORVIK_LOG_INFO("stop: wrote the {} line(s) still waiting", waiting);
        } else {
            // The last lines are the ones lost: the first failed write ends the writing.
            const std::uint64_t reached = waiting > lost ? waiting - lost : 0;
            SORVIK_LOG_WARNING(
                "stop: {} of the {} line(s) still waiting reached the file, {} of this run's lines "
                "did not: {}",
                reached, waiting, lost, failure_->reason());
        }
    }
    SORVIK_LOG_INFO("logger stopped");
}

void interval_logger::release_pipeline() noexcept {
    if (logger_) {
        // The flush queues behind every pending line; releasing the pool lets its
        // worker write them all and joins it.
        try {
            logger_->flush();
        } catch (const std::exception& e) {
            SORVIK_LOG_ERROR("failed to flush logger with error: ({})", e.what());
        }
        // Joining the writer first means the file is complete and closed, on this
        // thread, once the logger goes.
        pool_.reset();
        logger_.reset();
    }
    file_sink_.reset();
}

bool interval_logger::write_line(const std::string& line) {
    if (!logger_) return false;
    logger_->info(line);
    return true;
}

void interval_logger::note_zone(std::chrono::system_clock::time_point line) {
    const auto zone = common::timing::local_zone(line);
    if (zone_ && zone.utc_offset != zone_->utc_offset) {
        SORVIK_LOG_INFO("the local time's offset from UTC changed from {} ({}) to {} ({}) at the line at({})",
                        common::timing::format_utc_offset(zone_->utc_offset), zone_->abbreviation,
                        common::timing::format_utc_offset(zone.utc_offset), zone.abbreviation, line);
        if (on_zone_change_) on_zone_change_(line, *zone_, zone);
    }
    zone_ = zone;
}

void interval_logger::open_first_interval(std::chrono::system_clock::time_point start,
                                          std::optional<std::chrono::steady_clock::time_point> began) {
    asio::dispatch(executor_,
                   [self = shared_from_this(), start, began] { self->core_->open_first_interval(start, began); });
}

void interval_logger::update_channel(std::string id, std::chrono::system_clock::time_point timestamp,
                                     std::string value) {
    asio::dispatch(executor_, [self = shared_from_this(), id = std::move(id), timestamp, value = std::move(value)] {
        self->core_->update_channel(id, timestamp, value, self->started_.load());
    });
}

void interval_logger::update_channel(std::string id, std::chrono::system_clock::time_point timestamp, std::string value,
                                     std::chrono::steady_clock::time_point taken) {
    asio::dispatch(executor_,
                   [self = shared_from_this(), id = std::move(id), timestamp, value = std::move(value), taken] {
                       self->core_->update_channel(id, timestamp, value, self->started_.load(), taken);
                   });
}

void interval_logger::set_connection_state(std::string id, std::chrono::system_clock::time_point timestamp,
                                           bool connected) {
    asio::dispatch(executor_, [self = shared_from_this(), id = std::move(id), timestamp, connected] {
        self->core_->set_connection_state(id, timestamp, connected);
    });
}

std::uint64_t interval_logger::line_count() const { return written_lines_->load(); }

void interval_logger::failure_state::set(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (reason_.empty()) reason_ = text;
}

void interval_logger::failure_state::report(const std::string& text) {
    set(text);
    if (!running) return;
    error_handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = handler_;
    }
    if (handler) handler(text);
}

void interval_logger::failure_state::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    reason_.clear();
    start_failure_ = start_failure::none;
    holder_ = {};
}

std::string interval_logger::failure_state::reason() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reason_;
}

void interval_logger::failure_state::set_handler(error_handler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler_ = std::move(handler);
}

void interval_logger::failure_state::set_notice_handler(notice_handler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    notice_handler_ = std::move(handler);
}

void interval_logger::failure_state::notice(const file_notice& n) {
    notice_handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = notice_handler_;
    }
    if (handler) handler(n);
}

void interval_logger::failure_state::set_start_failure(start_failure kind, const common::file_lock::holder& by) {
    std::lock_guard<std::mutex> lock(mutex);
    start_failure_ = kind;
    holder_ = by;
}

start_failure interval_logger::failure_state::start_failed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return start_failure_;
}

common::file_lock::holder interval_logger::failure_state::holder() const {
    std::lock_guard<std::mutex> lock(mutex);
    return holder_;
}

std::string interval_logger::error() const { return failure_->reason(); }

void interval_logger::set_notice_handler(notice_handler handler) { failure_->set_notice_handler(std::move(handler)); }

start_failure interval_logger::failure_at_start() const { return failure_->start_failed(); }

common::file_lock::holder interval_logger::busy_holder() const { return failure_->holder(); }

std::string describe(const file_notice& n) {
    const std::string at = n.now_at.empty() ? std::string{"under a name the system does not tell"} : n.now_at;
    switch (n.what) {
    case file_notice::kind::moved: return "moved or renamed: the run writes on into it, now " + at;
    case file_notice::kind::replaced: return "its path names another file: the run writes on into its own, now " + at;
    case file_notice::kind::deleted:
        return "deleted: the lines go on into a new file at its path, behind the comment and header lines";
    case file_notice::kind::made_beside:
        return "deleted, and its path names another file, which the run leaves as it is: the lines go on into a new "
               "file, " +
               at + ", behind the comment and header lines";
    case file_notice::kind::emptied:
        return "emptied by another program: it begins again with the comment and header lines";
    case file_notice::kind::shrunk:
        return "cut to " + std::to_string(n.size) + " bytes by another program (" + std::to_string(n.bytes) + " fewer)";
    case file_notice::kind::grown: return std::to_string(n.bytes) + " bytes added by another program";
    }
    return "changed";
}

void interval_logger::set_error_handler(error_handler handler) { failure_->set_handler(std::move(handler)); }

std::vector<std::string> interval_logger::recent_lines() const {
    if (!memory_sink_) return {};
    return memory_sink_->lines();
}

void interval_logger::set_steady_clock(steady_source source) { core_->set_clock(std::move(source)); }

void interval_logger::set_clocks(steady_source steady, wall_source wall) {
    core_->set_clock(std::move(steady));
    core_->set_wall_clock(std::move(wall));
}

void interval_logger::set_clock_step_handler(clock_step_handler handler) {
    core_->set_step_handler(std::move(handler));
}

void interval_logger::set_zone_change_handler(zone_change_handler handler) { on_zone_change_ = std::move(handler); }

void interval_logger::set_stall_handler(stall_handler handler) { core_->set_stall_handler(std::move(handler)); }

}  // namespace sorvik::logging
