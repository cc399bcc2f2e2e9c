#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace sorvik::logging {

// File sink over a stream that the logger opens in place (overwrite or append).
// The stream has no buffer of its own: lines gather in the sink and reach the
// operating system only as whole lines, in one write per flush, so a process that
// dies leaves no torn line. A line counts as written once that write succeeded.
class path_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines);
    ~path_file_sink() override;

    // Opens the stream unbuffered; false when it did not open.
    bool open(const std::filesystem::path& path, std::ios::openmode mode);
    // Writes text straight to the file, ahead of every queued line; false on failure.
    bool write_now(std::string_view text);
    // With this set, every line is written as soon as it is formatted.
    void set_flush_each_line(bool each_line) { flush_each_line_ = each_line; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void write_pending();

    std::ofstream stream_;
    std::string pending_;
    std::uint64_t pending_lines_ = 0;
    bool flush_each_line_ = false;
    bool failure_reported_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> written_lines_;
};

// Keeps the last `capacity` formatted lines, line end included.
class memory_sink_mt final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit memory_sink_mt(std::uint64_t capacity) : capacity_(capacity) {}
    ~memory_sink_mt() override = default;

    std::vector<std::string> lines();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::uint64_t capacity_;
    std::deque<std::string> lines_;
};

}  // namespace sorvik::logging
