#include <sorvik/logging/interval_logger.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

namespace {

path_file_sink::write_call& write_call_slot() {
    static path_file_sink::write_call call;
    return call;
}

}  // namespace

void path_file_sink::set_write_call(write_call call) { write_call_slot() = std::move(call); }

path_file_sink::path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines, failure_handler on_failure)
    : written_lines_(std::move(written_lines)), on_failure_(std::move(on_failure)) {}

path_file_sink::~path_file_sink() {
    write_pending();
    if (fd_ >= 0) ::close(fd_);
}

bool path_file_sink::open(const std::filesystem::path& path, bool append, std::string& reason) {
    path_ = path;
    // Made new where there is no file of the name, so that a failed start knows
    // what it may remove; else opened as it is.
    const int mode = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    fd_ = ::open(path.c_str(), mode | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), mode | O_CREAT, 0666);
    if (fd_ < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    complete_size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void path_file_sink::remove_if_created_and_empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || !regular_ || fd_ < 0) return;
    // Only the file this sink made, still under its name and still empty.
    struct stat own {};
    struct stat named {};
    if (::fstat(fd_, &own) != 0 || own.st_size != 0 || ::stat(path_.c_str(), &named) != 0 ||
        own.st_dev != named.st_dev || own.st_ino != named.st_ino) {
        return;
    }
    if (::unlink(path_.c_str()) != 0) {
        SORVIK_LOG_WARNING("could not remove the empty log file({}) that the failed start made: {}", path_.string(),
                           std::strerror(errno));
        return;
    }
    created_ = false;
    SORVIK_LOG_INFO("removed the empty log file({}) that the failed start made", path_.string());
}

bool path_file_sink::write_now(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_all(text);
}

bool path_file_sink::write_all(std::string_view text) {
    if (failed_ || fd_ < 0) return false;
    const auto& call = write_call_slot();
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t rest = text.size() - done;
        const long n =
            call ? call(fd_, text.data() + done, rest) : static_cast<long>(::write(fd_, text.data() + done, rest));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing and gives no reason would loop for ever.
        const std::string reason = n < 0 ? std::strerror(errno) : std::string{"the file accepts no more data"};
        failed_ = true;
        // A torn line would be read as data: cut back to the last whole one, but
        // never into what the file held before this run.
        // (complete_size_ starts at the size the file was opened with.)
        // Only while the file is as this run left it: another writer's lines or a
        // file emptied meanwhile would be cut or padded with zeros.
        struct stat st {};
        const bool stated = regular_ && ::fstat(fd_, &st) == 0;
        const std::uint64_t left = complete_size_ + done;
        if (regular_ && (!stated || static_cast<std::uint64_t>(st.st_size) != left)) {
            SORVIK_LOG_ERROR(
                "the log file({}) is not as this run left it ({} bytes, this run left {}): it is not cut back, "
                "its last line may be torn",
                path_.string(), stated ? static_cast<std::int64_t>(st.st_size) : -1, left);
        } else if (regular_ && ::ftruncate(fd_, static_cast<off_t>(complete_size_)) != 0) {
            SORVIK_LOG_ERROR("could not cut the log file({}) back to its last complete line: {}", path_.string(),
                             std::strerror(errno));
        }
        SORVIK_LOG_ERROR("failed to write to the log file({}): {}: this and later lines are lost", path_.string(),
                         reason);
        if (on_failure_) on_failure_(reason);
        return false;
    }
    complete_size_ += text.size();
    return true;
}

void path_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
    if (failed_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    pending_.append(formatted.data(), formatted.size());
    ++pending_lines_;
    if (flush_each_line_) write_pending();
}

void path_file_sink::flush_() { write_pending(); }

void path_file_sink::write_pending() {
    if (pending_.empty()) return;
    if (write_all(pending_)) written_lines_->fetch_add(pending_lines_);
    pending_.clear();
    pending_lines_ = 0;
}

std::vector<std::string> memory_sink_mt::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void memory_sink_mt::sink_it_(const spdlog::details::log_msg& msg) {
    if (capacity_ == 0) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.emplace_back(formatted.data(), formatted.size());
}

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
        bool mark = write_bom_;
        if (append) {
            std::error_code ec;
            const auto status = std::filesystem::status(path_, ec);
            if (!ec && std::filesystem::exists(status)) {
                const auto size = std::filesystem::file_size(path_, ec);
                mark = write_bom_ && !ec && size == 0;
            }
        }

        // The handler outlives neither this logger's pipeline nor the logger: the
        // sink goes with the pipeline, and the state it reports into is shared.
        auto file_sink = std::make_shared<path_file_sink>(
            written_lines_, [failure = failure_](const std::string& reason) { failure->report(reason); });
        std::string reason;
        if (!file_sink->open(path_, append, reason)) {
            failure_->set(reason);
            SORVIK_LOG_ERROR("failed opening file {} for writing: {}", path_.string(), reason);
            return false;
        }
        file_sink->set_flush_each_line(log_interval_ >= write_period);
        file_sink_ = file_sink;
        bom_due_ = mark;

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
        return false;
    } catch (const std::exception& e) {
        SORVIK_LOG_ERROR("failed to create logger with error: ({})", e.what());
        failure_->set(e.what());
        return false;
    } catch (...) {
        SORVIK_LOG_ERROR("failed to create logger with unknown error");
        failure_->set("unknown error");
        return false;
    }

    comment_lines_ = make_comment_lines(created, log_interval_, comment_);
    zone_ = common::timing::local_zone(created);
    if (!write_sections()) {
        if (failure_->reason().empty()) failure_->set("the header could not be written");
        SORVIK_LOG_ERROR("failed to write the comment and header sections to file({})", path_.string());
        if (file_sink_) file_sink_->remove_if_created_and_empty();
        release_pipeline();
        return false;
    }
    last_write_request_ = std::chrono::steady_clock::now();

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
    if (!file_sink_->write_now(text)) return false;
    for (bool* written : marks) *written = true;
    for (const auto* line : lines) {
        memory_sink_->log(spdlog::details::log_msg(name_, spdlog::level::info, *line));
    }
    return true;
}

void interval_logger::on_timer() {
    core_->on_timer();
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
    try {
        core_->write_remaining(core_->now(), std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        SORVIK_LOG_ERROR("failed to write the waiting lines with error: ({})", e.what());
    }
    release_pipeline();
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
}

std::string interval_logger::failure_state::reason() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reason_;
}

void interval_logger::failure_state::set_handler(error_handler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handler_ = std::move(handler);
}

std::string interval_logger::error() const { return failure_->reason(); }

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

}  // namespace sorvik::logging
