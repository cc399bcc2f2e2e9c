#pragma once
// Reads the end of a log file and then follows it, with a bound on every read:
// the first read takes the last lines from the end of the file, whatever its
// size; each later read takes what was appended since. A file that shrank or
// was replaced (another file at the path, or another run's first bytes) is read
// again from its end, and so is one that grew by more than a follow read takes.
// Each read also tells what became of the file (deleted, moved, replaced,
// emptied or cut by another program) when that changed.
// A line cut by a bound begins and ends on whole characters. Only a regular
// file is opened: a pipe or a device at the path is never opened, not even to
// look at it. Plain file work with no Qt objects: it runs on the viewer's own
// thread.

#include <functional>
#include <optional>
#include <string>

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace sorvik::view::ui {

struct log_tail_limits {
    qint64 chunk_bytes = 64 * 1024;       // one read back from the end
    int max_lines = 500;                  // what the view keeps
    qint64 tail_bytes = 4 * 1024 * 1024;  // the most read back from the end
    qint64 follow_bytes = 1024 * 1024;    // the most read in one follow step
    int line_chars = 10000;               // longer lines are shown cut
};

// What became of the file shown, as a read found it.
enum class log_tail_notice {
    none,        // the file is at its path as it was (again)
    gone,        // no file at the path: deleted, moved or renamed
    replaced,    // another file at the path: the one shown was renamed or replaced
    emptied,     // emptied by another program
    cut,         // cut, or written anew, by another program
    unreadable,  // the file is there but cannot be read (a failing disk): `reason` says why
};

// What one read found.
struct log_tail_update {
    // The view starts over with these lines: the first read, or a file that
    // shrank, was replaced or ran ahead of the follow reads.
    bool restart = false;
    // Anything new: lines, a changed partial line, a restart or an error.
    bool changed = false;
    QStringList lines;  // complete lines, oldest first
    // The text after the last line end (a line still being written): it
    // replaces the partial line shown before.
    QString partial;
    QString error;  // why the file cannot be read (with restart)
    // Set (with changed) when what became of the file changed since the last read.
    std::optional<log_tail_notice> notice;
    QString reason;  // with unreadable: the system's words
};

class log_tail_reader {
public:
    explicit log_tail_reader(QString path, log_tail_limits limits = {});
    ~log_tail_reader();
    log_tail_reader(const log_tail_reader&) = delete;
    log_tail_reader& operator=(const log_tail_reader&) = delete;

    // The first call reads the file's last lines; later calls what came since.
    log_tail_update read();

    const QString& path() const { return path_; }

    // The call that reads at an offset (the bytes read, or -1 with errno set);
    // tests replace it to have a file stop answering.
    using read_call = std::function<qint64(int fd, char* into, qint64 size, qint64 offset)>;
    static void set_read_call(read_call call);

private:
    // The file is open but a read failed (an errno value): what is shown
    // stays, and the view says why nothing more comes, once.
    log_tail_update unreadable(int error);
    log_tail_update read_once();
    log_tail_update open_and_read_tail();
    // The file closed, and the view told why it cannot be read (an errno
    // value; zero: it is no regular file).
    log_tail_update failed(int error);
    // The file's last lines; a failed read while following keeps what is shown.
    log_tail_update read_tail(qint64 size, bool following);
    log_tail_update read_appended(qint64 size);
    int head_changed();
    // The lines of bytes from `from` on; what follows the last line end is kept
    // as the pending line. The first line began before the bytes (cut_before)
    // or is longer than it shows (first_cut).
    log_tail_update split(const QByteArray& bytes, qsizetype from, bool first_cut_before, bool first_cut);
    // The text shown for bytes[from, to): cut before it or after it, or a
    // line still being written (its end may be inside a character).
    QString line_text(const QByteArray& bytes, qsizetype from, qsizetype to, bool cut_before, bool cut_after,
                      bool still_written = false) const;
    void keep_pending(const QByteArray& bytes, qsizetype from, bool cut_before, bool cut);
    void close();

    QString path_;
    std::string native_path_;  // the path as the system takes it
    log_tail_limits limits_;
    int fd_ = -1;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
    bool gone_ = false;                // no file at the path at the last read
    bool unreadable_ = false;          // the last look or read of the file failed
    QByteArray head_;                  // the file's first bytes when it was opened
    qint64 offset_ = 0;                // read up to here
    QByteArray pending_;               // the bytes after the last line end (at most a cut line's worth)
    bool pending_cut_ = false;         // the pending line is longer than it shows
    bool pending_cut_before_ = false;  // and it began before the bytes read
};

}  // namespace sorvik::view::ui

Q_DECLARE_METATYPE(sorvik::view::ui::log_tail_update)
