#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace sorvik::logging {

// File sink over a file that the logger opens in place (overwrite or append).
// Lines gather in the sink and reach the operating system only as whole lines, in
// one write per flush, so a process that dies leaves no torn line. A line counts
// as written once that write succeeded. The first failed write ends the sink's
// writing for good: the file is cut back to its last complete line (never below
// the size it had when opened), the failure goes to the handler with the system's
// reason, and later lines are dropped.
class path_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using failure_handler = std::function<void(const std::string& reason)>;
    // The system call that writes; tests replace it to fail after some bytes.
    using write_call = std::function<long(int fd, const void* data, std::size_t size)>;

    path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines, failure_handler on_failure);
    ~path_file_sink() override;

    // Opens the file, emptied or appended to; false with the system's reason when it
    // did not open.
    bool open(const std::filesystem::path& path, bool append, std::string& reason);
    // A file that open() created and that took nothing is removed (a start that
    // could not write its header leaves nothing behind); a file that was there
    // before, emptied or appended to, stays.
    void remove_if_created_and_empty();
    // Writes text straight to the file, ahead of every queued line; false on failure.
    bool write_now(std::string_view text);
    // With this set, every line is written as soon as it is formatted.
    void set_flush_each_line(bool each_line) { flush_each_line_ = each_line; }

    static void set_write_call(write_call call);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void write_pending();
    // Writes all of text; on failure cuts the file back and reports. Mutex held.
    bool write_all(std::string_view text);

    int fd_ = -1;
    std::filesystem::path path_;
    bool regular_ = false;  // only a regular file can be cut back
    bool created_ = false;  // open() made the file: there was none of that name
    // The file's size up to the end of its last complete line; it starts at the size
    // the file had when opened, so nothing from before is ever cut.
    std::uint64_t complete_size_ = 0;
    std::string pending_;
    std::uint64_t pending_lines_ = 0;
    bool flush_each_line_ = false;
    bool failed_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> written_lines_;
    failure_handler on_failure_;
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
