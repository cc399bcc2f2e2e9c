/*
 * Separates logging threads from a slow console by means of a bounded queue and one writer thread.
 * console_sink::log only queues a record, or counts it as dropped when the queue is full; run
 * takes the records out in batches and passes them to the wrapped sink. stdout_writer_sink can be
 * that sink: it formats a record, colours part of it and writes it to standard output. The queue,
 * its byte count and the accepted and written counters live in one shared state under one mutex,
 * and drain compares the two counters to learn when the lines are out.
 */
#include "console_sink.hpp"

#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>

#include "platform.hpp"
#include "sorvik/common/crash.hpp"

namespace sorvik::common::log {

namespace {

// What a queued line costs against the queue's bound.
std::size_t cost(const spdlog::details::log_msg& msg) { return msg.payload.size() + msg.logger_name.size() + 64; }

// The console colours of the levels trace to critical.
constexpr std::string_view level_colours[] = {"\033[37m",        "\033[36m",        "\033[32m", "\033[33m\033[1m",
                                              "\033[31m\033[1m", "\033[1m\033[41m", ""};
constexpr std::string_view colour_reset = "\033[m";

}  // namespace

stdout_writer_sink::stdout_writer_sink()
    : formatter_(std::make_unique<spdlog::pattern_formatter>()),
      colours_(spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal()) {}

void stdout_writer_sink::log(const spdlog::details::log_msg& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The formatter sets this range only when its pattern marks one. Clearing it first keeps a
    // range left by another sink's formatter from being applied to this text; an unmarked pattern
    // leaves 0 to 0 and the line goes out plain.
    msg.color_range_start = 0;
    msg.color_range_end = 0;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const auto level = static_cast<std::size_t>(msg.level);
    if (colours_ && msg.color_range_end > msg.color_range_start && level < std::size(level_colours)) {
        // For "[info] x" with the range 1 to 5, the result is "[", the colour, "info", the reset,
        // "] x". It is put together first so that the line goes out in one write.
        spdlog::memory_buf_t coloured;
        coloured.append(formatted.data(), formatted.data() + msg.color_range_start);
        coloured.append(level_colours[level].data(), level_colours[level].data() + level_colours[level].size());
        coloured.append(formatted.data() + msg.color_range_start, formatted.data() + msg.color_range_end);
        coloured.append(colour_reset.data(), colour_reset.data() + colour_reset.size());
        coloured.append(formatted.data() + msg.color_range_end, formatted.data() + formatted.size());
        platform::write_stdout(coloured.data(), coloured.size());
    } else {
        platform::write_stdout(formatted.data(), formatted.size());
    }
}

void stdout_writer_sink::set_pattern(const std::string& pattern) {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void stdout_writer_sink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
    std::lock_guard<std::mutex> lock(mutex_);
    formatter_ = std::move(sink_formatter);
}

console_sink::console_sink(std::shared_ptr<spdlog::sinks::sink> out) : state_(std::make_shared<state>()) {
    // Set before the thread starts, because run uses it without a check.
    state_->out = std::move(out);
    // The thread holds the state: when it is left behind in a write, nothing
    // it uses goes away under it.
    writer_ = std::thread([s = state_] { run(s); });
}

console_sink::~console_sink() {
    // A console that takes lines slowly must not hold the program's exit either.
    drain(std::chrono::seconds(2));
    bool stuck = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
        // An empty queue alone does not mean idle: run takes whole batches out of it, and writing
        // covers the lines it still holds.
        stuck = state_->writing || !state_->queue.empty();
    }
    state_->wake.notify_all();
    if (stuck) {
        // It may never come back from its write: ending the process does not wait for it.
        writer_.detach();
    } else {
        writer_.join();
    }
}

void console_sink::log(const spdlog::details::log_msg& msg) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const std::size_t bytes = cost(msg);
        // queued_bytes falls only after a line is written, so the limit covers the batch in the
        // writer's hands as well as the queue. A 100-byte payload under a 6-character logger name
        // costs 170; the fixed 64 makes even empty lines count.
        if (state_->queued_bytes + bytes > queue_limit_bytes) {
            // A dropped line is not counted as accepted, so drain never waits for it.
            ++state_->dropped;
            return;
        }
        if (state_->dropped > 0) {
            // The console takes lines again: the gap is said where it is.
            const std::string note = fmt::format(
                "{} log line(s) dropped here: the console did not take them (the log file has them)", state_->dropped);
            const spdlog::details::log_msg gap(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn,
                                               note);
            state_->queue.emplace_back(gap);
            state_->queued_bytes += cost(gap);
            ++state_->accepted;
            state_->dropped = 0;
        }
        state_->queue.emplace_back(msg);
        state_->queued_bytes += bytes;
        ++state_->accepted;
    }
    state_->wake.notify_one();
}

// Returns at once, so a flush does not wait for the console; drain is the call that waits.
void console_sink::flush() {}

// Lines are queued unformatted, so a new pattern also applies to those still waiting.
void console_sink::set_pattern(const std::string& pattern) { state_->out->set_pattern(pattern); }

void console_sink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
    state_->out->set_formatter(std::move(sink_formatter));
}

bool console_sink::drain(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Fixed at entry: lines logged during the wait do not prolong it.
    const std::uint64_t target = state_->accepted;
    while (state_->written < target) {
        // Nothing has been written since an earlier drain gave up, so this one fails without
        // waiting. If that was at 7 lines written, calls return false at once until the count
        // reaches 8.
        if (state_->written == state_->gave_up_at) {
            return false;
        }
        const std::uint64_t before = state_->written;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        const auto wait_until = std::min(end, now + stall_limit);
        state_->progress.wait_until(lock, wait_until, [&] { return state_->written != before; });
        // Only a full stall_limit without progress counts as giving up. When the caller's bound
        // ends the wait sooner, the mark stays unset and the next pass returns false at the time
        // check.
        if (state_->written == before && std::chrono::steady_clock::now() >= now + stall_limit) {
            state_->gave_up_at = before;
            return false;
        }
    }
    return true;
}

void console_sink::run(const std::shared_ptr<state>& s) {
    crash::install_thread_stack();
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [&] { return s->stop || !s->queue.empty(); });
        // Reached with an empty queue only after stop, so lines queued before the stop are still
        // written first.
        if (s->queue.empty()) {
            return;
        }
        std::deque<spdlog::details::log_msg_buffer> batch;
        // Swapping takes the whole queue in one short step, so logging threads are not blocked
        // while the console is being written to.
        batch.swap(s->queue);
        s->writing = true;
        lock.unlock();
        for (const auto& msg : batch) {
            try {
                // Written with each line: a line counted as written is out.
                s->out->log(msg);
            } catch (...) {
                // A line that cannot be written is lost; the rest still go.
            }
            lock.lock();
            // The buffered copy has the same payload and name lengths as the original, so this
            // takes off exactly what log added.
            s->queued_bytes -= cost(msg);
            // Counted even when the write threw; otherwise drain would wait for a number that is
            // never reached.
            ++s->written;
            lock.unlock();
            s->progress.notify_all();
        }
        lock.lock();
        s->writing = false;
    }
}

}  // namespace sorvik::common::log
