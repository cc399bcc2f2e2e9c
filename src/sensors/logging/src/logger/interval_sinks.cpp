#include "interval_sinks.hpp"

#include <cerrno>
#include <system_error>

#include <sorvik/common/fs.hpp>
#include <sorvik/common/log.hpp>

#include "run_file.hpp"

namespace sorvik::logging {

namespace {

constexpr char bom[] = "\xEF\xBB\xBF";
constexpr char line_end[] = "\r\n";
// A new file made beside a path that names another file: "log (2).csv" and so
// on, up to this number.
constexpr int most_beside = 99;
// How often a write is made again behind what the file needed first (a line
// end, its sections) when another program changed it just before the write.
constexpr int most_rewrites = 2;

path_file_sink::write_call& write_call_slot() {
    static path_file_sink::write_call call;
    return call;
}

std::filesystem::path beside(const std::filesystem::path& place, int n) {
    std::filesystem::path name = place.stem();
    name += " (" + std::to_string(n) + ")";
    name += place.extension();
    return place.parent_path() / name;
}

}  // namespace

void path_file_sink::set_write_call(write_call call) { write_call_slot() = std::move(call); }

path_file_sink::path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines, failure_handler on_failure,
                               notice_handler on_notice)
    : written_lines_(std::move(written_lines)), on_failure_(std::move(on_failure)), on_notice_(std::move(on_notice)) {}

path_file_sink::~path_file_sink() {
    write_pending();
    run_file::close(reader_);
    run_file::close(fd_);
}

path_file_sink::open_result path_file_sink::open(const std::filesystem::path& path, bool append, std::string& reason,
                                                 common::file_lock::holder& by) {
    path_ = path;
    int error = 0;
    fd_ = run_file::open_to_append(path, created_, error);
    if (fd_ < 0) {
        reason = run_file::reason(error);
        return open_result::failed;
    }
    // A link the user chose is followed, and a file deleted during the run is
    // made again where the link led: at the name of the file it opened.
    place_ = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        const auto name = common::fs::open_file_name(fd_);
        place_ = name ? *name : common::fs::write_target(path);
    }
    const auto close_file = [this] {
        run_file::close(reader_);
        run_file::close(fd_);
        fd_ = -1;
        reader_ = -1;
        created_ = false;
    };
    run_file::status st;
    if (!run_file::look(fd_, st, error)) {
        reason = run_file::reason(error);
        close_file();
        return open_result::failed;
    }
    regular_ = st.regular;
    if (regular_) {
        reader_ = run_file::open_reader(fd_, path);
        if (common::file_lock::try_lock(fd_, by, error) == common::file_lock::outcome::held) {
            reason = "another program is writing it";
            close_file();
            return open_result::held;
        }
        if (!append && st.size != 0) {
            if (!run_file::resize(fd_, 0, error)) {
                reason = run_file::reason(error);
                close_file();
                return open_result::failed;
            }
            st.size = 0;
        }
    }
    complete_size_ = regular_ ? st.size : 0;
    // A file taken over whose last line has no end: the run's lines begin on a line of their own.
    ends_line_ = complete_size_ == 0 || ends_in_line_end(complete_size_);
    seen_ = path_view::ours;
    return open_result::opened;
}

void path_file_sink::set_sections(std::string sections, bool with_bom) {
    std::lock_guard<std::mutex> lock(mutex_);
    sections_ = std::move(sections);
    bom_ = with_bom;
}

void path_file_sink::remove_if_created_and_empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || !regular_ || fd_ < 0) return;
    // Only the file this sink made, still under its name and still empty.
    run_file::status own;
    run_file::status named;
    int error = 0;
    if (!run_file::look(fd_, own, error) || own.size != 0 || !run_file::look_at(path_, named, error) ||
        own.id != named.id) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::remove(path_, ec)) {
        SORVIK_LOG_WARNING("could not remove the empty log file({}) that the failed start made: {}", path_.string(),
                           ec ? ec.message() : std::string{"it was gone"});
        return;
    }
    created_ = false;
    SORVIK_LOG_INFO("removed the empty log file({}) that the failed start made", path_.string());
}

bool path_file_sink::write_now(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_lines(text);
}

void path_file_sink::watch() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) check_path();
}

void path_file_sink::fail(const std::string& reason) {
    failed_ = true;
    SORVIK_LOG_ERROR("failed to write to the log file({}): {}: this and later lines are lost", path_.string(), reason);
    if (on_failure_) on_failure_(reason);
}

void path_file_sink::tell(file_notice notice) {
    notice.at = std::chrono::system_clock::now();
    SORVIK_LOG_WARNING("log file({}): {}", path_.string(), describe(notice));
    if (on_notice_) on_notice_(notice);
}

bool path_file_sink::ends_in_line_end(std::uint64_t size) {
    if (size == 0) return true;
    char last = 0;
    if (read_fd() < 0 || run_file::read_at(read_fd(), &last, 1, size - 1) != 1) return false;
    return last == '\n';
}

void path_file_sink::check_path() {
    if (fd_ < 0 || !regular_ || failed_) return;
    run_file::status own;
    int error = 0;
    if (!run_file::look(fd_, own, error)) return;
    if (own.links == 0) {
        take_path_again();
        return;
    }
    run_file::status named;
    path_view now = seen_;
    if (run_file::look_at(path_, named, error)) {
        now = named.id == own.id ? path_view::ours : path_view::other;
    } else if (run_file::names_nothing(error)) {
        now = path_view::missing;
    }  // else the path cannot be looked at now: nothing is concluded
    const bool another_other = now == path_view::other && seen_ == path_view::other &&
                               (named.id.device != seen_device_ || named.id.index != seen_inode_);
    if (now != seen_ || another_other) {
        seen_ = now;
        if (now == path_view::other) {
            seen_device_ = named.id.device;
            seen_inode_ = named.id.index;
        }
        if (now != path_view::ours) {
            file_notice n;
            n.what = now == path_view::missing ? file_notice::kind::moved : file_notice::kind::replaced;
            if (auto name = common::fs::open_file_name(fd_)) n.now_at = name->string();
            tell(n);
        }
    }
    note_size(own.size);
}

void path_file_sink::note_size(std::uint64_t size) {
    if (size == complete_size_) return;
    file_notice n;
    n.size = size;
    if (size < complete_size_) {
        n.what = size == 0 ? file_notice::kind::emptied : file_notice::kind::shrunk;
        n.bytes = complete_size_ - size;
    } else {
        n.what = file_notice::kind::grown;
        n.bytes = size - complete_size_;
    }
    complete_size_ = size;
    // A cut inside a line, or bytes added without a line end.
    ends_line_ = ends_in_line_end(size);
    tell(n);
    if (size == 0) begin_again();
}

void path_file_sink::begin_again() {
    std::string text = bom_ && complete_size_ == 0 ? std::string(bom, 3) : std::string{};
    text += sections_;
    if (!text.empty()) write_lines(text);
}

void path_file_sink::take_path_again() {
    // A new file of this run's own: never one that is at the path now, nor
    // what a link put there leads to.
    bool readable = false;
    int error = 0;
    std::filesystem::path made_at = place_;
    int fd = run_file::create_new(made_at, readable, error);
    const bool path_taken = fd < 0 && run_file::name_taken(error);
    for (int n = 2; fd < 0 && run_file::name_taken(error) && n <= most_beside; ++n) {
        made_at = beside(place_, n);
        fd = run_file::create_new(made_at, readable, error);
    }
    if (fd < 0) {
        fail(path_taken ? "the log file was deleted, its path names another file now, and no new file can be made "
                          "beside it: " +
                              run_file::reason(error)
                        : "the log file was deleted, and no file can be made at its path: " + run_file::reason(error));
        return;
    }
    common::file_lock::holder by;
    if (common::file_lock::try_lock(fd, by, error) == common::file_lock::outcome::held) {
        // Only a program that opened the new file at once could hold it.
        run_file::close(fd);
        fail("the log file was deleted, and another program is writing the new file at " + made_at.string() +
             common::file_lock::describe_after(by));
        return;
    }
    run_file::close(reader_);
    run_file::close(fd_);
    fd_ = fd;
    reader_ = -1;
    created_ = true;
    readable_ = readable;
    complete_size_ = 0;
    ends_line_ = true;
    seen_ = path_view::ours;
    file_notice n;
    n.what = file_notice::kind::deleted;
    if (path_taken) {
        // What the path names is another program's: looked at, never written.
        n.what = file_notice::kind::made_beside;
        n.now_at = made_at.string();
        if (auto name = common::fs::open_file_name(fd_)) n.now_at = name->string();
        run_file::status named;
        seen_ = path_view::other;
        if (run_file::look_at(path_, named, error)) {
            seen_device_ = named.id.device;
            seen_inode_ = named.id.index;
        } else {
            seen_ = path_view::missing;
        }
    }
    tell(n);
    begin_again();
}

bool path_file_sink::write_lines(std::string_view text, int depth) {
    if (failed_ || fd_ < 0) return false;
    const std::uint64_t before = complete_size_;
    std::string lead;
    if (!ends_line_ && complete_size_ > 0) lead = line_end;
    std::string joined;
    std::string_view out = text;
    if (!lead.empty()) {
        joined = lead;
        joined += text;
        out = joined;
    }
    if (!write_all(out)) return false;
    ends_line_ = out.empty() ? ends_line_ : out.back() == '\n';
    if (!regular_) return true;
    // Another program may have cut, emptied or added to the file between the
    // look before the write and the write itself.
    run_file::status after;
    int error = 0;
    if (!run_file::look(fd_, after, error)) return true;
    if (after.links == 0 && depth < most_rewrites) {
        // Deleted between the look and the write: the lines go again into
        // the file that takes its place, behind its sections.
        take_path_again();
        return !failed_ && write_lines(text, depth + 1);
    }
    if (after.size == complete_size_) return true;
    return after_write(out, lead.size(), before, after.size, depth);
}

bool path_file_sink::after_write(std::string_view written, std::size_t lead, std::uint64_t before, std::uint64_t size,
                                 int depth) {
    const std::uint64_t n = written.size();
    std::string tail;
    if (read_fd() >= 0 && size >= n) {
        tail.resize(static_cast<std::size_t>(n));
        if (run_file::read_at(read_fd(), tail.data(), tail.size(), size - n) != static_cast<long>(n)) tail.clear();
    }
    if (tail.size() != n || tail != written) {
        // Written to after this write too (or not to be read): the next look says what the file holds.
        complete_size_ = before + n;
        return true;
    }
    // The text is the file's end: what stands before it is what another program
    // left just before the write.
    const std::uint64_t prefix = size - n;
    complete_size_ = prefix + n;
    file_notice notice;
    notice.size = prefix;
    if (prefix < before) {
        notice.what = prefix == 0 ? file_notice::kind::emptied : file_notice::kind::shrunk;
        notice.bytes = before - prefix;
    } else {
        notice.what = file_notice::kind::grown;
        notice.bytes = prefix - before;
    }
    tell(notice);
    const std::string_view text = written.substr(lead);
    const bool needs_sections = prefix == 0 && !sections_.empty() && text.substr(0, 3) != std::string_view(bom, 3) &&
                                text.substr(0, sections_.size()) != sections_;
    // A line end written first that now follows one, or none, is taken back too.
    const bool wants_line_end = prefix > 0 && !ends_in_line_end(prefix);
    if ((!needs_sections && wants_line_end == (lead > 0)) || depth >= most_rewrites) return true;
    // Written again behind what the file needs first; only this run's own
    // bytes, the text just written, are taken back.
    int error = 0;
    if (!run_file::resize(fd_, prefix, error)) {
        SORVIK_LOG_ERROR(
            "could not take back the lines just written to the log file({}) to begin them {}: {}", path_.string(),
            needs_sections ? "behind the comment and header lines" : "on lines of their own", run_file::reason(error));
        return true;
    }
    complete_size_ = prefix;
    ends_line_ = !wants_line_end;
    std::string again;
    if (needs_sections) {
        if (bom_) again = std::string(bom, 3);
        again += sections_;
    }
    again += text;
    return write_lines(again, depth + 1);
}

bool path_file_sink::write_all(std::string_view text) {
    if (failed_ || fd_ < 0) return false;
    const auto& call = write_call_slot();
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t rest = text.size() - done;
        const long n = call ? call(fd_, text.data() + done, rest) : run_file::write_some(fd_, text.data() + done, rest);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing and gives no reason would loop for ever.
        const std::string reason = n < 0 ? run_file::reason(errno) : std::string{"the file accepts no more data"};
        // A torn line would be read as data: cut back to the last whole one, but
        // never into what the file held before this run.
        // (complete_size_ starts at the size the file was opened with.)
        // Only while the file is as this run left it: another writer's lines or a
        // file emptied meanwhile would be cut or padded with zeros.
        run_file::status st;
        int error = 0;
        const std::uint64_t left = complete_size_ + done;
        if (regular_ && !run_file::look(fd_, st, error)) {
            SORVIK_LOG_ERROR(
                "the log file({}) could not be looked at after the failed write ({}): it is not cut back, "
                "its last line may be torn",
                path_.string(), run_file::reason(error));
        } else if (regular_ && st.size != left) {
            SORVIK_LOG_ERROR(
                "the log file({}) is not as this run left it ({} bytes, this run left {}): it is not cut back, "
                "its last line may be torn",
                path_.string(), st.size, left);
        } else if (regular_ && !run_file::resize(fd_, complete_size_, error)) {
            SORVIK_LOG_ERROR("could not cut the log file({}) back to its last complete line: {}", path_.string(),
                             run_file::reason(error));
        }
        fail(reason);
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
    // Never into a file that no name leads to any more, unsaid.
    check_path();
    if (write_lines(pending_)) written_lines_->fetch_add(pending_lines_);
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

}  // namespace sorvik::logging
