#include "sorvik/view/ui/log_tail_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <QFile>
#include <QList>
#include <QTextBoundaryFinder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvik/common/fs.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::view::ui {

namespace {

// How many of the file's first bytes tell one run's file from another's (its
// "# Created" comment holds the time it was made).
constexpr qint64 head_size = 64;

log_tail_reader::read_call& read_call_slot() {
    static log_tail_reader::read_call call;
    return call;
}

// Reads up to `size` bytes at `offset`; the bytes read (fewer at the file's
// end), or -1 with errno set.
qint64 read_at(int fd, char* into, qint64 size, qint64 offset) {
    const auto& call = read_call_slot();
    qint64 done = 0;
    while (done < size) {
        const qint64 n = call ? call(fd, into + done, size - done, offset + done)
                              : static_cast<qint64>(::pread(fd, into + done, static_cast<size_t>(size - done),
                                                            static_cast<off_t>(offset + done)));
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

// UTF-8: the bytes that go on a character begun before them.
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; }

// The end, at most `to`, of the whole characters of bytes[from, to): a
// character that the bound `to` cuts is left out. Only bytes before `to` are
// looked at (what follows them may belong to another read).
qsizetype whole_characters_end(const QByteArray& bytes, qsizetype from, qsizetype to) {
    return from + static_cast<qsizetype>(common::string::whole_utf8_size(
                      std::string_view(bytes.constData() + from, static_cast<std::size_t>(to - from))));
}

// Where the first character that begins in bytes[from, to) begins: bytes that
// go on a character begun before `from` are left out.
qsizetype whole_characters_start(const QByteArray& bytes, qsizetype from, qsizetype to) {
    qsizetype start = from;
    while (start < to && start - from < 3 && continues_character(bytes[start])) {
        ++start;
    }
    return start;
}

// The text cut to at most `most` characters (code points), and back to where
// a character as the user sees it ends: never inside a pair of UTF-16 units,
// nor between a letter and its marks. The text itself when it is shorter.
QString whole_character_prefix(const QString& text, qsizetype most) {
    qsizetype end = 0;
    for (qsizetype n = 0; end < text.size() && n < most; ++n) {
        end += text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
    }
    if (end >= text.size()) {
        return text;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary()) {
        const qsizetype before = graphemes.toPreviousBoundary();
        if (before > 0) {
            end = before;
        }
    }
    return text.left(end);
}

// Marks (accents, joiners, variation selectors) at the start of a text cut
// before: they belong to a character left out.
QString without_leading_marks(QString text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i].isMark() || text[i] == QChar(0x200D))) {
        ++i;
    }
    return i == 0 ? text : text.mid(i);
}

}  // namespace

log_tail_reader::log_tail_reader(QString path, log_tail_limits limits)
    : path_(std::move(path)), native_path_(QFile::encodeName(path_).toStdString()), limits_(limits) {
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

void log_tail_reader::set_read_call(read_call call) { read_call_slot() = std::move(call); }

log_tail_update log_tail_reader::read() {
    const bool was_unreadable = std::exchange(unreadable_, false);
    log_tail_update u = read_once();
    if (unreadable_) {
        return was_unreadable ? log_tail_update{} : u;  // said once, until it reads again
    }
    if (was_unreadable && !u.notice) {
        u.changed = true;
        u.notice = log_tail_notice::none;
    }
    return u;
}

log_tail_update log_tail_reader::unreadable(int error) {
    unreadable_ = true;
    log_tail_update u;
    u.changed = true;
    u.notice = log_tail_notice::unreadable;
    u.reason = QString::fromLocal8Bit(std::strerror(error));
    return u;
}

log_tail_update log_tail_reader::read_once() {
    if (fd_ < 0) {
        return open_and_read_tail();
    }
    const auto noticed = [](log_tail_update u, log_tail_notice n) {
        u.changed = true;
        u.notice = n;
        return u;
    };
    struct stat st {};
    if (::stat(native_path_.c_str(), &st) != 0) {
        // Gone for now: what was shown stays until a file is back, and the
        // view says why nothing comes.
        if (errno != ENOENT && errno != ENOTDIR) {
            return unreadable(errno);
        }
        if (!std::exchange(gone_, true)) {
            return noticed({}, log_tail_notice::gone);
        }
        return {};
    }
    if (static_cast<unsigned long long>(st.st_dev) != device_ || static_cast<unsigned long long>(st.st_ino) != inode_) {
        gone_ = false;
        return noticed(open_and_read_tail(), log_tail_notice::replaced);
    }
    std::optional<log_tail_notice> back;
    if (std::exchange(gone_, false)) {
        back = log_tail_notice::none;  // renamed back: followed as before
    }
    if (st.st_size < offset_) {
        return noticed(open_and_read_tail(), st.st_size == 0 ? log_tail_notice::emptied : log_tail_notice::cut);
    }
    const int head = head_changed();
    if (head < 0) {
        return unreadable(errno);
    }
    if (head > 0) {
        return noticed(open_and_read_tail(), log_tail_notice::cut);
    }
    const qint64 size = st.st_size;
    if (size == offset_) {
        return back ? noticed({}, *back) : log_tail_update{};
    }
    if (back) {
        log_tail_update u = size - offset_ > limits_.follow_bytes ? read_tail(size, true) : read_appended(size);
        return u.notice ? u : noticed(std::move(u), *back);
    }
    if (size - offset_ > limits_.follow_bytes) {
        return read_tail(size, true);  // what the view keeps lies in the newest bytes
    }
    return read_appended(size);
}

log_tail_update log_tail_reader::failed(int error) {
    close();
    log_tail_update u;
    u.restart = true;
    u.changed = true;
    u.error = QString::fromLocal8Bit(common::fs::open_failure_reason(error));
    return u;
}

log_tail_update log_tail_reader::open_and_read_tail() {
    close();
    // A log target that is a pipe (or a device) is never opened, not even for
    // a moment: that would release a writer waiting in its open and then leave
    // its next write without a reader. Nothing here waits on one either.
    int error = 0;
    fd_ = common::fs::open_regular_file(native_path_, error);
    if (fd_ < 0) {
        return failed(error);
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
    return read_tail(st.st_size, false);
}

// Compares the file's first bytes with those seen so far, and takes more of
// them while the file was shorter than the head: 1 when they changed, 0 when
// not, -1 (errno set) when they cannot be read.
int log_tail_reader::head_changed() {
    QByteArray now(head_size, Qt::Uninitialized);
    const qint64 n = read_at(fd_, now.data(), head_size, 0);
    if (n < 0) {
        return -1;  // the first read of the tail says it
    }
    now.truncate(n);
    if (!now.startsWith(head_)) {
        return 1;
    }
    head_ = std::move(now);
    return 0;
}

QString log_tail_reader::line_text(const QByteArray& bytes, qsizetype from, qsizetype to, bool cut_before,
                                   bool cut_after, bool still_written) const {
    const qsizetype most = static_cast<qsizetype>(limits_.line_chars) * 4;  // UTF-8 takes up to 4 bytes a character
    // A line cut by a bound starts and ends on whole characters: a bound on
    // bytes falls anywhere in a character of several. So does the line being
    // written, whose last character may not be all there yet.
    if (cut_before) {
        from = whole_characters_start(bytes, from, to);
    }
    bool cut = cut_after || to - from > most;
    qsizetype end = std::min(to, from + most);
    if (end < to || cut_after || still_written) {
        end = whole_characters_end(bytes, from, end);
    }
    // Shown without the white space around it, as the lines always were.
    QString text = QString::fromUtf8(bytes.constData() + from, end - from);
    if (cut_before) {
        text = without_leading_marks(std::move(text));
    }
    text = text.trimmed();
    const QString shown = whole_character_prefix(text, limits_.line_chars);
    if (shown.size() < text.size()) {
        text = shown;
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
    if (cut_before) {
        // From its first whole character, as it is shown: the bytes kept are
        // then the ones line_text shows, and what is appended later goes on
        // from where they end.
        from = whole_characters_start(bytes, from, bytes.size());
    }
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
        u.partial = line_text(pending_, 0, pending_.size(), pending_cut_before_, pending_cut_, true);
    }
    const qsizetype room = limits_.max_lines - (u.partial.isEmpty() ? 0 : 1);
    if (u.lines.size() > room) {
        u.lines.remove(0, u.lines.size() - room);
    }
    return u;
}

log_tail_update log_tail_reader::read_tail(qint64 size, bool following) {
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
            return following ? unreadable(errno) : failed(errno);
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
        return unreadable(errno);  // what is shown stays: the file may answer again
    }
    fresh.truncate(got);
    offset_ += got;
    // The line begun before goes on with the new bytes.
    QByteArray bytes = std::exchange(pending_, QByteArray());
    bytes.append(fresh);
    return split(bytes, 0, pending_cut_before_, pending_cut_);
}

}  // namespace sorvik::view::ui
