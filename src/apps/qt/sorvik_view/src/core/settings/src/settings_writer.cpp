// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>

#include "sorvik/view/core/settings_writer.hpp"

#include "sorvik/view/core/settings_store_check.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/core/text_cut.hpp"

#include <sorvik/common/file_lock.hpp>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QTimer>

namespace sorvik::view::core {

settings_writer::settings_writer(QObject* parent) : QObject(parent) {}

void settings_writer::start() {
    if (store_ != nullptr) {
        return;
    }
    store_ = new QSettings(this);
    flush_timer_ = new QTimer(this);
    flush_timer_->setInterval(100);
    connect(flush_timer_, &QTimer::timeout, this, &settings_writer::flush);
    flush_timer_->start();
}

void settings_writer::on_setting_changed(QString key, QVariant value) {
    pending_settings_.insert(key, value);
    settings_dirty_ = true;
}

void settings_writer::on_math_channels_changed(QList<math_channel_def> defs) {
    pending_math_channels_ = defs;
    math_dirty_ = true;
}

void settings_writer::flush() {
    if (!settings_dirty_ && !math_dirty_) {
        return;
    }
    // After a pass that did not reach the file, the next try waits a little
    // (the last one, at the stop, does not).
    if (!unsaved_reason_.isEmpty() && !stopping_ && !next_try_.hasExpired()) {
        return;
    }
    pass_start before{pending_settings_, settings_dirty_, pending_math_channels_, math_dirty_};
    std::optional<QString> math_failure;
    // Before start() there is no store of our own yet: write through a
    // short-lived one so that nothing pending is lost.
    std::unique_ptr<QSettings> local;
    QSettings* store = store_;
    if (store == nullptr) {
        local = std::make_unique<QSettings>();
        store = local.get();
    }
    if (settings_dirty_) {
        for (auto it = pending_settings_.cbegin(); it != pending_settings_.cend(); ++it) {
            if (it.value().isValid()) {
                store->setValue(it.key(), it.value());
            } else {
                store->remove(it.key());
            }
        }
        pending_settings_.clear();
        settings_dirty_ = false;
    }
    if (math_dirty_) {
        math_failure = write_math_rows();
        pending_math_channels_.clear();
        math_dirty_ = false;
    }
    store->sync();
    std::optional<QString> failure = settings_store::check_written(*store);
    note_pass(store, failure ? failure : math_failure, std::move(before));
}

void settings_writer::on_math_rows_seen(math_rows_seen seen) { math_merge_.take_start(seen); }

std::optional<QString> settings_writer::write_math_rows() {
    QSettings array_store;
    // Copies of the program on these settings read, merge and write the rows
    // one at a time; the store is read again here, after any other's write.
    const sorvik::common::file_lock::folder_guard one_at_a_time(
        std::filesystem::path(QFileInfo(array_store.fileName()).absolutePath().toStdString()),
        sorvik::common::file_lock::folder_wait);
    array_store.sync();
    const stored_math_file file = read_math_entries(array_store);
    if (!math_merge_.has_start()) {
        // Not told what was loaded: the rows a copy loads from the file now.
        math_merge_.take_start(seen_in(file));
    }
    QList<math_row_elsewhere> told;
    const QList<stored_math_entry> rows = math_merge_.merge(pending_math_channels_, file.entries, told);
    const QString group = QStringLiteral("mathChannels");
    array_store.remove(group);
    array_store.beginWriteArray(group, static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        array_store.setArrayIndex(i);
        const QHash<QString, QVariant>& keys = rows.at(i).keys;
        for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
            array_store.setValue(it.key(), it.value());
        }
    }
    array_store.endArray();
    array_store.sync();
    std::optional<QString> failure = settings_store::check_written(array_store);
    if (!failure) {
        math_merge_.written();
    }
    log_math_rows_elsewhere(told);
    for (const math_row_elsewhere& row : told) {
        emit math_row_elsewhere_found(static_cast<int>(row.what), row.id, row.moved_to, row.expression);
    }
    return failure;
}

namespace {

std::string count_text(qsizetype n) { return QLocale(QLocale::English).toString(n).toStdString(); }

}  // namespace

// The rows another copy or a hand edit wrote can be thousands: the first few
// are named, one line each, and one line counts the others by kind.
void settings_writer::log_math_rows_elsewhere(const QList<math_row_elsewhere>& told) {
    for (const math_row_elsewhere& row : told.mid(0, math_rows_named)) {
        // The id and the text are the file's, of any length: quoted cut, as the window quotes them.
        SORVIK_LOG_INFO(
            "settings: math channel {} in the settings file was written by another copy or by hand ({}): "
            "kept{}",
            log_quote(row.id), log_quote(row.expression),
            row.moved_to.isEmpty() ? std::string() : " as " + log_quote(row.moved_to));
    }
    if (told.size() <= math_rows_named) {
        return;
    }
    std::array<qsizetype, 4> more{};
    for (const math_row_elsewhere& row : told.mid(math_rows_named)) {
        ++more.at(static_cast<std::size_t>(row.what));
    }
    using kind = math_row_elsewhere::kind;
    const std::pair<kind, const char*> kinds[] = {
        {kind::added, "that this copy does not show, kept in the file and shown at the next start"},
        {kind::moved, "added under an id this copy gave its own new row, kept under another id"},
        {kind::changed, "changed in the file, where that change is kept"},
        {kind::replaced, "changed both here and in the file, where the change made here is kept"},
    };
    std::string parts;
    for (const auto& [what, text] : kinds) {
        const qsizetype n = more.at(static_cast<std::size_t>(what));
        if (n == 0) continue;
        parts += (parts.empty() ? "" : "; ") + count_text(n) + " " + text;
    }
    const qsizetype total = told.size() - math_rows_named;
    SORVIK_LOG_INFO(
        "settings: ... and {} more math channel{} in the settings file written by another copy or by "
        "hand: kept ({})",
        count_text(total), total == 1 ? "" : "s", parts);
}

void settings_writer::stop() {
    stopping_ = true;
    flush();
    if (flush_timer_ != nullptr) {
        flush_timer_->stop();
    }
    if (!unsaved_reason_.isEmpty()) {
        const qsizetype lost = pending_settings_.size() + (math_dirty_ ? 1 : 0);
        SORVIK_LOG_ERROR("settings: {} change(s) could not be saved to {} ({}): they are lost", lost,
                         settings_store::folder_of(QSettings().fileName()).toStdString(),
                         unsaved_reason_.toStdString());
    }
}

void settings_writer::note_pass(QSettings* store, std::optional<QString> failure, pass_start before) {
    const QString file = store->fileName();
    if (!failure) {
        if (!unsaved_reason_.isEmpty()) {
            unsaved_reason_.clear();
            SORVIK_LOG_INFO("settings: saved to {} again, the changes that were waiting included",
                            settings_store::folder_of(file).toStdString());
            emit store_written_again(file);
        }
        return;
    }
    // Nothing of this pass counts as written: it goes again with what comes next
    // (nothing can come in between: changes arrive on this thread).
    pending_settings_ = std::move(before.settings);
    settings_dirty_ = before.settings_dirty;
    if (before.math_dirty) {
        pending_math_channels_ = std::move(before.math_channels);
        math_dirty_ = true;
    }
    next_try_ = QDeadlineTimer(2000);
    if (store == store_) {
        // A store keeps the first error it met: the next pass gets a fresh one,
        // whose state says how that pass went.
        delete store_;
        store_ = new QSettings(this);
    }
    if (unsaved_reason_.isEmpty()) {
        unsaved_reason_ = *failure;
        SORVIK_LOG_ERROR(
            "settings: changes cannot be saved to {} ({}): they are kept while the program runs, "
            "tried again, and lost at quit unless a later try reaches the file",
            settings_store::folder_of(file).toStdString(), failure->toStdString());
        emit store_unwritable(file, *failure);
    }
}

}  // namespace sorvik::view::core
