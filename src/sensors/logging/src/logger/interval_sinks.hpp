#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/logging/interval_logger.hpp>

namespace sorvik::logging {

// File sink over a file that the logger opens in place (emptied or appended
// to), always in append mode: where another program empties the file, the
// next line goes to its new end, never past a hole of zeros. The file's lock
// is taken before anything is emptied, and held for the run: a file another
// run writes is left as it is.
// Lines gather in the sink and reach the operating system only as whole lines, in
// one write per flush, so a process that dies leaves no torn line. A line counts
// as written once that write succeeded. The first failed write ends the sink's
// writing for good: the file is cut back to its last complete line (never below
// the size it had when opened), the failure goes to the handler with the system's
// reason, and later lines are dropped.
// Before each write, after it, and when asked (watch), the sink compares the
// file it writes with the one its path names: a file deleted, moved, replaced,
// emptied, cut or added to by another program is told to the notice handler
// once. Where the file was deleted the lines go on into a new file that the
// sink makes at the path, behind the comment and header lines again, and so
// do they after the file was emptied; where the path names another file then
// (a link put there, for one), that file is never opened: the new file is made
// beside it. A write never goes on a line that another program left without
// its end: a line end comes first.
class path_file_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using failure_handler = std::function<void(const std::string& reason)>;
    using notice_handler = std::function<void(const file_notice& notice)>;
    // The system call that writes; tests replace it to fail after some bytes.
    using write_call = std::function<long(int fd, const void* data, std::size_t size)>;

    path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines, failure_handler on_failure,
                   notice_handler on_notice = {});
    ~path_file_sink() override;

    // How an open ended.
    enum class open_result { opened, failed, held };
    // Opens the file, emptied or appended to, once its lock is taken. failed:
    // with the system's reason; held: another open file holds the lock (its
    // holder in `by`), and the file is left as it was. A link at the path is
    // followed: the user chose it.
    open_result open(const std::filesystem::path& path, bool append, std::string& reason,
                     common::file_lock::holder& by);
    // The file's size once opened (after emptying it).
    std::uint64_t opened_size() const { return complete_size_; }
    // A file that open() created and that took nothing is removed (a start that
    // could not write its header leaves nothing behind); a file that was there
    // before, emptied or appended to, stays.
    void remove_if_created_and_empty();
    // Writes text straight to the file, ahead of every queued line; false on failure.
    bool write_now(std::string_view text);
    // With this set, every line is written as soon as it is formatted.
    void set_flush_each_line(bool each_line) { flush_each_line_ = each_line; }
    // The comment and header lines that begin a file taken anew, with the
    // byte-order mark before them in an empty file when `bom`.
    void set_sections(std::string sections, bool bom);
    // Compares the file with its path now, unless a write is under way (it
    // compares them itself).
    void watch();

    static void set_write_call(write_call call);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // Where the path leads, as last seen.
    enum class path_view { ours, missing, other };

    void write_pending();
    // Writes whole lines, after a line end where the file does not end in
    // one, and looks at the file again after the write. Mutex held.
    bool write_lines(std::string_view text, int depth = 0);
    // Writes all of text; on failure cuts the file back and reports. Mutex held.
    bool write_all(std::string_view text);
    // After a write (`lead` bytes of line end, then the lines) found the file
    // at `size` bytes, not where this run left it (`before` plus the write):
    // says what another program did meanwhile and, where it cut, emptied or
    // added to the file just before the write, writes the lines again behind
    // what the file needs first. Mutex held.
    bool after_write(std::string_view written, std::size_t lead, std::uint64_t before, std::uint64_t size, int depth);
    // The comparison of the file with its path. Mutex held.
    void check_path();
    // The file's size as looked at: a change by another program is told.
    void note_size(std::uint64_t size);
    // Whether the file's last byte (of `size`) ends a line; a file that cannot
    // be read is taken to end inside a line.
    bool ends_in_line_end(std::uint64_t size);
    // The file has no name any more: the lines go on into a new file made at
    // its place, or beside it where that name is taken. Mutex held.
    void take_path_again();
    // The file emptied by another program begins again with its sections.
    void begin_again();
    void fail(const std::string& reason);
    void tell(file_notice notice);

    int fd_ = -1;
    std::filesystem::path path_;   // as the user chose it
    std::filesystem::path place_;  // where a new file is made: the file a link at Start named, else path_
    int reader_ = -1;              // reads the file fd_ writes, where fd_ cannot
    bool readable_ = false;        // fd_ itself is open to read too
    int read_fd() const { return reader_ >= 0 ? reader_ : readable_ ? fd_ : -1; }
    bool regular_ = false;  // only a regular file can be cut back
    bool created_ = false;  // open() made the file: there was none of that name
    // The file's size up to the end of its last complete line; it starts at the size
    // the file had when opened, so nothing from before is ever cut.
    std::uint64_t complete_size_ = 0;
    // The file is empty or ends in a line end, as far as this run knows.
    bool ends_line_ = true;
    std::string pending_;
    std::uint64_t pending_lines_ = 0;
    bool flush_each_line_ = false;
    bool failed_ = false;
    std::string sections_;
    bool bom_ = false;
    path_view seen_ = path_view::ours;
    unsigned long long seen_device_ = 0;  // the other file at the path, as last seen
    unsigned long long seen_inode_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> written_lines_;
    failure_handler on_failure_;
    notice_handler on_notice_;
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
