#include "sorvik/view/ui/log_tail_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <QList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvik::view::ui {

namespace {

// How many of the file's first bytes tell one run's file from another's (its
// "# Created" comment holds the time it was made).
constexpr qint64 head_size = 64;

// Reads up to `size` bytes at `offset`; the bytes read (fewer at the file's
// end), or -1 with errno set.
qint64 read_at(int fd, char* into, qint64 size, qint64 offset) {
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, static_cast<size_t>(size - done), static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

QString system_reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

log_tail_reader::log_tail_reader(QString path, log_tail_limits limits) : path_(std::move(path)), limits_(limits) {
    limits_.chunk_bytes = std::max<qint64>(limits_.chunk_bytes, 1);
    limits_.max_lines = std::max(limits_.max_lines, 1);
    limits_.tail_bytes = std::max(limits_.tail_bytes, limits_.chunk_bytes);
    limits_.follow_bytes = std::max<qint64>(limits_.follow_bytes, 1);
    limits_.line_chars = std::max(limits_.line_chars, 1);
}

log_tail_reader::~log_tail_reader() { close(); }

void log_tail_reader::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

log_tail_update log_tail_reader::read() {
    if (fd_ < 0) {
        return open_and_read_tail();
    }
    struct stat st {};
    if (::stat(path_.toLocal8Bit().constData(), &st) != 0) {
        return {};  // gone for now: what was shown stays until a file is back
    }
    if (static_cast<unsigned long long>(st.st_dev) != device_ || static_cast<unsigned long long>(st.st_ino) != inode_ ||
        st.st_size < offset_ || head_changed()) {
        return open_and_read_tail();
    }
    const qint64 size = st.st_size;
    if (size == offset_) {
        return {};
    }
    if (size - offset_ > limits_.follow_bytes) {
        return read_tail(size);  // what the view keeps lies in the newest bytes
    }
    return read_appended(size);
}

log_tail_update log_tail_reader::failed(int error) {
    close();
    log_tail_update u;
    u.restart = true;
    u.changed = true;
    u.error = error != 0 ? system_reason(error) : QStringLiteral("not a regular file");
    return u;
}

log_tail_update log_tail_reader::open_and_read_tail() {
    close();
    // Never blocks on a pipe: a log target that is one is not read (its reader
    // would take the lines meant for another).
    fd_ = ::open(path_.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        return failed(errno);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(0);
    }
    device_ = static_cast<unsigned long long>(st.st_dev);
    inode_ = static_cast<unsigned long long>(st.st_ino);
    head_.clear();
    (void)head_changed();
    return read_tail(st.st_size);
}

// Compares the file's first bytes with those seen so far, and takes more of
// them while the file was shorter than the head.
bool log_tail_reader::head_changed() {
    QByteArray now(head_size, Qt::Uninitialized);
    const qint64 n = read_at(fd_, now.data(), head_size, 0);
    if (n < 0) {
        return false;  // a failing read shows at the next read of the tail
    }
    now.truncate(n);
    if (!now.startsWith(head_)) {
        return true;
    }
    head_ = std::move(now);
    return false;
}

QString log_tail_reader::line_text(const QByteArray& bytes, qsizetype from, qsizetype to, bool cut_before,
                                   bool cut_after) const {
    const qsizetype most = static_cast<qsizetype>(limits_.line_chars) * 4;  // UTF-8 takes up to 4 bytes a character
    bool cut = cut_after || to - from > most;
    // Shown without the white space around it, as the lines always were.
    QString text = QString::fromUtf8(bytes.constData() + from, std::min(to - from, most)).trimmed();
    if (text.size() > limits_.line_chars) {
        text.truncate(limits_.line_chars);
        cut = true;
    }
    if (cut) {
        text += QStringLiteral(" \u2026");
    }
    if (cut_before) {
        text.prepend(QStringLiteral("\u2026 "));
    }
    return text;
}

void log_tail_reader::keep_pending(const QByteArray& bytes, qsizetype from, bool cut_before, bool cut) {
    const qsizetype most = static_cast<qsizetype>(limits_.line_chars) * 4;
    pending_ = bytes.mid(from, most);
    pending_cut_ = cut || bytes.size() - from > most;
    pending_cut_before_ = cut_before;
}

log_tail_update log_tail_reader::split(const QByteArray& bytes, qsizetype from, bool first_cut_before, bool first_cut) {
    log_tail_update u;
    u.changed = true;
    bool cut_before = first_cut_before;
    bool cut = first_cut;
    for (qsizetype end = bytes.indexOf('\n', from); end >= 0; end = bytes.indexOf('\n', from)) {
        u.lines.append(line_text(bytes, from, end, cut_before, cut));
        cut_before = false;
        cut = false;
        from = end + 1;
    }
    keep_pending(bytes, from, cut_before, cut);
    if (!pending_.isEmpty()) {
        u.partial = line_text(pending_, 0, pending_.size(), pending_cut_before_, pending_cut_);
    }
    const qsizetype room = limits_.max_lines - (u.partial.isEmpty() ? 0 : 1);
    if (u.lines.size() > room) {
        u.lines.remove(0, u.lines.size() - room);
    }
    return u;
}

log_tail_update log_tail_reader::read_tail(qint64 size) {
    // Back from the end, a chunk at a time, until the lines the view keeps
    // have begun (one line end more than it keeps) or the bound is reached.
    QList<QByteArray> chunks;
    qint64 start = size;
    qint64 total = 0;
    qsizetype line_ends = 0;
    while (start > 0 && total < limits_.tail_bytes && line_ends <= limits_.max_lines) {
        const qint64 n = std::min({limits_.chunk_bytes, start, limits_.tail_bytes - total});
        QByteArray chunk(n, Qt::Uninitialized);
        const qint64 got = read_at(fd_, chunk.data(), n, start - n);
        if (got < 0) {
            return failed(errno);
        }
        if (got < n) {
            // The file shrank while read: the next read starts over.
            offset_ = size + 1;
            return {};
        }
        start -= n;
        total += n;
        line_ends += chunk.count('\n');
        chunks.prepend(std::move(chunk));
    }
    QByteArray bytes;
    bytes.reserve(total);
    for (const QByteArray& c : std::as_const(chunks)) {
        bytes.append(c);
    }
    offset_ = size;
    qsizetype from = 0;
    bool cut_before = false;
    if (start > 0) {
        // The first bytes are the end of a line begun before them: left out
        // when the lines kept are all there, else shown as cut.
        if (line_ends > limits_.max_lines) {
            from = bytes.indexOf('\n') + 1;
        } else {
            cut_before = true;
        }
    }
    log_tail_update u = split(bytes, from, cut_before, false);
    u.restart = true;
    return u;
}

log_tail_update log_tail_reader::read_appended(qint64 size) {
    const qint64 n = size - offset_;
    QByteArray fresh(n, Qt::Uninitialized);
    const qint64 got = read_at(fd_, fresh.data(), n, offset_);
    if (got < 0) {
        return failed(errno);
    }
    fresh.truncate(got);
    offset_ += got;
    // The line begun before goes on with the new bytes.
    QByteArray bytes = std::exchange(pending_, QByteArray());
    bytes.append(fresh);
    return split(bytes, 0, pending_cut_before_, pending_cut_);
}

}  // namespace sorvik::view::ui
