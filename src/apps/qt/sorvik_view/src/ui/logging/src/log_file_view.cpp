// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/log_file_view.hpp"

#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>

#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/ui/fonts.hpp"

namespace sorvik::view::ui {

namespace {

// The threads of closed viewers that may still be in a read (a file that
// blocks): the window never waits for them, the stop does, within its bound.
struct closed_viewer {
    QThread* thread = nullptr;
    log_tail_worker* worker = nullptr;
};

std::vector<closed_viewer>& closed_viewers() {
    static std::vector<closed_viewer> list;
    return list;
}

// Frees the closed viewers whose thread has ended.
void free_ended_viewers() {
    auto& list = closed_viewers();
    for (auto it = list.begin(); it != list.end();) {
        if (it->thread->isFinished()) {
            delete it->worker;
            delete it->thread;
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void log_tail_worker::read(const QString& path, std::uint64_t serial, bool start_over) {
    if (start_over || !reader || reader->path() != path) {
        reader = std::make_unique<log_tail_reader>(path, limits);
    }
    emit read_done(serial, reader->read());
}

log_file_view::log_file_view(const QString& path, std::chrono::milliseconds follow_interval, QWidget* parent,
                             log_tail_limits limits)
    : QDialog(parent) {
    qRegisterMetaType<sorvik::view::ui::log_tail_update>();
    setAttribute(Qt::WA_DeleteOnClose);
    resize(800, 500);
    auto* layout = new QVBoxLayout(this);
    text = new QPlainTextEdit(this);
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setMaximumBlockCount(limits.max_lines);
    text->setFont(QFont(mono_font_family, 9));
    layout->addWidget(text);
    notice_label = new QLabel(this);
    notice_label->setWordWrap(true);
    notice_label->setTextFormat(Qt::RichText);
    notice_label->hide();
    layout->addWidget(notice_label);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* close = new QPushButton(tr("Close"), this);
    row->addWidget(close);
    layout->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    free_ended_viewers();
    // No parent: a thread still in a read when the window closes is left to
    // end on its own, and freed once it has.
    thread = new QThread;
    thread->setObjectName(QStringLiteral("log file viewer"));
    worker = new log_tail_worker(limits);
    worker->moveToThread(thread);
    connect(worker, &log_tail_worker::read_done, this, &log_file_view::on_read_done, Qt::QueuedConnection);
    connect(
        thread, &QThread::finished, QCoreApplication::instance(), [] { free_ended_viewers(); }, Qt::QueuedConnection);
    thread->start(QThread::LowPriority);

    // The view stays at the newest line until the user scrolls away from it,
    // and again once the user is back at the end; a scroll bar that comes or a
    // new size does not count as the user's.
    QScrollBar* bar = text->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!updating) {
            keep_at_end = value >= bar->maximum();
        }
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (keep_at_end) {
            const bool was_updating = std::exchange(updating, true);
            bar->setValue(maximum);
            updating = was_updating;
        }
    });

    follow_timer.setInterval(static_cast<int>(follow_interval.count()));
    connect(&follow_timer, &QTimer::timeout, this, &log_file_view::request_read);
    set_path(path);
}

log_file_view::~log_file_view() {
    follow_timer.stop();
    worker->disconnect(this);
    thread->quit();
    closed_viewers().push_back({thread, worker});
}

void log_file_view::set_path(const QString& path) {
    // The same path too is read again from its end: a run that appends keeps
    // the file (its inode, its first bytes), and what it adds is only the end
    // of the lines to show, its header block among them. What is shown stays
    // until the new read replaces it; another file's lines go at once.
    if (path != file_path) {
        file_path = path;
        setWindowTitle(QFileInfo(path).fileName());
        text->clear();
        text->setPlaceholderText(tr("Reading the end of %1...").arg(path));
        partial_shown = false;
        shown_error.clear();
    }
    show_notice(log_tail_notice::none);  // a new run's file, as it is
    keep_at_end = true;
    // A read begun before may still be under way: its answer is dropped.
    reading = false;
    start_over = true;
    path_serial = serial + 1;
    request_read();
}

void log_file_view::request_read() {
    if (reading) {
        return;  // one read at a time: a slow file is asked again once it has answered
    }
    reading = true;
    const std::uint64_t s = ++serial;
    QMetaObject::invokeMethod(
        worker, [w = worker, p = file_path, s, again = std::exchange(start_over, false)] { w->read(p, s, again); },
        Qt::QueuedConnection);
}

void log_file_view::on_read_done(std::uint64_t s, const log_tail_update& update) {
    ++answered;
    if (s < path_serial) {
        return;  // the file shown before
    }
    reading = false;
    show_update(update);
    if (!follow_timer.isActive()) {
        follow_timer.start();
    }
}

void log_file_view::follow_file(const QString& path) {
    const QString before = file_path;
    set_path(path);
    show_said(tr("At %1 the run's file was no longer at %2: it writes it at %3, which is shown from here on.")
                  .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss")), before, path));
}

void log_file_view::show_notice(log_tail_notice notice, const QString& reason) {
    const QString at = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    QString said;
    switch (notice) {
    case log_tail_notice::none:
        notice_label->clear();
        notice_label->hide();
        return;
    case log_tail_notice::unreadable:
        said = tr("At %1 %2 could no longer be read (%3): the lines shown are the last it gave, and nothing "
                  "newer shows until it can be read again.")
                   .arg(at, file_path, reason);
        break;
    case log_tail_notice::gone:
        said = tr("At %1 the file was no longer at %2 (deleted, moved or renamed): the lines shown are the last "
                  "it had.")
                   .arg(at, file_path);
        break;
    case log_tail_notice::replaced:
        said = tr("At %1 %2 was another file: the one shown was deleted, renamed or replaced. The file now at "
                  "%2 is shown from its end.")
                   .arg(at, file_path);
        break;
    case log_tail_notice::emptied:
        said = tr("At %1 %2 was emptied by another program: it is shown again from its start.").arg(at, file_path);
        break;
    case log_tail_notice::cut:
        said = tr("At %1 %2 was cut or written anew by another program: it is shown again from its end.")
                   .arg(at, file_path);
        break;
    }
    show_said(said);
}

void log_file_view::show_said(const QString& said) {
    notice_label->setText(QStringLiteral("<img src=':/assets/svg/icon_orange_warning.svg' width='12' height='12'> %1")
                              .arg(said.toHtmlEscaped()));
    notice_label->setAccessibleName(said);
    notice_label->show();
}

void log_file_view::show_update(const log_tail_update& update) {
    if (!update.changed) {
        return;
    }
    if (update.notice) {
        show_notice(*update.notice, update.reason);
    }
    if (!update.error.isEmpty()) {
        const QString message =
            tr("Cannot open file:") + QLatin1Char('\n') + file_path + QLatin1Char('\n') + update.error;
        if (message != shown_error) {
            text->setPlainText(message);
            shown_error = message;
            partial_shown = false;
        }
        return;
    }
    const bool was_updating = std::exchange(updating, true);
    if (update.restart || !shown_error.isEmpty()) {
        text->clear();
        shown_error.clear();
        partial_shown = false;
    } else if (partial_shown) {
        // The line being written before: its whole text comes again.
        QTextCursor cursor(text->document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        if (text->document()->blockCount() > 1) {
            cursor.deletePreviousChar();
        }
        partial_shown = false;
    }
    QStringList shown = update.lines;
    if (!update.partial.isEmpty()) {
        shown.append(update.partial);
        partial_shown = true;
    }
    if (!shown.isEmpty()) {
        text->appendPlainText(shown.join(QLatin1Char('\n')));
    }
    if (text->document()->isEmpty()) {
        text->setPlaceholderText(tr("%1 is empty.").arg(file_path));
    }
    if (keep_at_end || update.restart) {
        // The newest line, from its start.
        QTextCursor last(text->document());
        last.movePosition(QTextCursor::End);
        last.movePosition(QTextCursor::StartOfBlock);
        text->setTextCursor(last);
        QScrollBar* bar = text->verticalScrollBar();
        bar->setValue(bar->maximum());
        keep_at_end = true;
    }
    updating = was_updating;
}

bool log_file_view::wait_for_closed_viewers(const QDeadlineTimer& deadline) {
    free_ended_viewers();
    auto& list = closed_viewers();
    if (list.empty()) {
        return true;
    }
    bool all_ended = true;
    core::shutdown::waiting_for waiting("log file viewer");
    for (const closed_viewer& v : list) {
        v.thread->quit();
        if (v.thread->wait(deadline)) {
            delete v.worker;
            delete v.thread;
            continue;
        }
        SORVIK_LOG_ERROR("log file viewer: its reading thread did not finish within {} ms: it is left in place",
                         core::shutdown::wait_bound().count());
        core::shutdown::note_stalled("log file viewer");
        all_ended = false;
    }
    list.clear();
    return all_ended;
}

}  // namespace sorvik::view::ui
