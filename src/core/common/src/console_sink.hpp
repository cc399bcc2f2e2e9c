#pragma once
// The log's console output, written on a thread of its own. A console that
// does not take the lines (standard output a pipe whose reader stopped
// reading, a terminal paused with Ctrl-S) never holds a thread that logs: the
// program's stop included. Lines wait in a bounded queue; past its bound they
// are dropped, and once the console takes lines again one line says, where
// the gap is, how many went missing. The log file keeps every line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

namespace sorvik::common::log {

// Writes formatted lines to standard output, in colour on a colour terminal
// (the pattern's %^ and %$ mark the coloured part). One thread uses it.
class stdout_writer_sink final : public spdlog::sinks::sink {
public:
    stdout_writer_sink();
    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

private:
    std::mutex mutex_;
    std::unique_ptr<spdlog::formatter> formatter_;
    bool colours_;
};

class console_sink final : public spdlog::sinks::sink {
public:
    // Text queued for the console, at most; further lines are dropped.
    static constexpr std::size_t queue_limit_bytes = 1 << 20;
    // A console that takes nothing for this long is not waited for at the end.
    static constexpr std::chrono::milliseconds stall_limit{250};

    // out does the writing (formatting and colours included), on the writer thread only.
    explicit console_sink(std::shared_ptr<spdlog::sinks::sink> out);
    // Waits for the lines still queued while the console takes them (see
    // drain), then leaves a writer that is stuck in a write behind.
    ~console_sink() override;
    console_sink(const console_sink&) = delete;
    console_sink& operator=(const console_sink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    // Never waits: the writer writes and flushes every line as it comes.
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    // Waits until every line queued so far is written, at most bound. Gives up
    // sooner when the console takes nothing for stall_limit, and at once while
    // the write it gave up on earlier has not returned. True when all is out.
    bool drain(std::chrono::milliseconds bound);

private:
    struct state {
        std::mutex mutex;
        std::condition_variable wake;      // the writer: lines or the end
        std::condition_variable progress;  // drain: lines written
        std::deque<spdlog::details::log_msg_buffer> queue;
        std::size_t queued_bytes = 0;
        std::uint64_t accepted = 0;             // lines (and gap notes) queued since the start
        std::uint64_t written = 0;              // of them, written
        std::uint64_t dropped = 0;              // lines dropped since the last gap note
        std::uint64_t gave_up_at = UINT64_MAX;  // written when a drain gave up
        bool writing = false;
        bool stop = false;
        std::shared_ptr<spdlog::sinks::sink> out;
    };
    static void run(const std::shared_ptr<state>& s);

    std::shared_ptr<state> state_;
    std::thread writer_;
};

}  // namespace sorvik::common::log
