// What the file notice says of what another copy of the program, or an edit
// of a file, put into the settings file (math rows) or the clients file
// (Ostrels) while this copy ran: kept there, and taken at the next start.
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/core/text_cut.hpp"
#include "sorvik/view/file_notice.hpp"

#include <QFileInfo>
#include <QLocale>

namespace sorvik::view {

namespace {

// The keys of the math rows' paragraphs start so; the paragraph that counts
// the rows past the first few sorts after them ('~' after ' ').
const QString math_row_key = QStringLiteral("1 settings math ");
const QString more_math_rows_key = QStringLiteral("1 settings math~");

}  // namespace

void file_notice::on_math_row_elsewhere(int kind, QString id, QString moved_to, QString expression) {
    using what = core::math_row_elsewhere::kind;
    if (kind < static_cast<int>(what::added) || kind > static_cast<int>(what::replaced)) {
        return;
    }
    // One paragraph a row, after what is said of the settings file at start
    // (keys with " settings " name the settings file below the text); past the
    // first few in a box, one paragraph counts the others.
    const QString key = math_row_key + QStringLiteral("%1 %2").arg(kind).arg(moved_to.isEmpty() ? id : moved_to);
    if (entries_.count(key) == 0 && math_rows_in_box() >= math_rows_named) {
        say_more_math_rows(kind);
        return;
    }
    // A long text is cut: the row itself is in the file whole.
    id = core::cut_quote(id);
    moved_to = core::cut_quote(moved_to);
    expression = core::cut_quote(expression);
    const QString shown = expression.isEmpty() ? tr("no expression yet") : tr("\"%1\"").arg(expression);
    QString text;
    switch (static_cast<what>(kind)) {
    case what::added:
        text = tr("The settings file holds the math channel %1 (%2), which this window does not show: another copy "
                  "of the program or an edit of the file wrote it while this one ran. It is kept in the file, and "
                  "shows at the next start.")
                   .arg(id, shown);
        break;
    case what::moved:
        text = tr("Another copy of the program or an edit of the settings file added a math channel (%1) under %2 "
                  "at the moment this window gave %2 to its new row. Both are kept: the other one as %3, which "
                  "shows at the next start.")
                   .arg(shown, id, moved_to);
        break;
    case what::changed:
        text = tr("The math channel %1 was changed in the settings file by another copy of the program or an edit "
                  "of the file (now %2). The file keeps that change, which this window shows at the next start; a "
                  "change made here to %1 replaces it.")
                   .arg(id, shown);
        break;
    case what::replaced:
        text = tr("The math channel %1 was changed both here and, by another copy of the program or an edit of the "
                  "file, in the settings file (to %2): the change made here, the later one, is what the file keeps.")
                   .arg(id, shown);
        break;
    }
    set(key, text, false);
    show();
}

bool file_notice::in_open_box(const QString& key) const { return !box_.isNull() && in_box_.count(key) != 0; }

int file_notice::math_rows_in_box() const {
    // The rows said in the open box, or waiting for one; those of a box since closed are not said again.
    int n = 0;
    for (auto it = entries_.lower_bound(math_row_key); it != entries_.end() && it->first.startsWith(math_row_key);
         ++it) {
        if (!it->second.shown || in_open_box(it->first)) {
            ++n;
        }
    }
    return n;
}

void file_notice::say_more_math_rows(int kind) {
    const auto said = entries_.find(more_math_rows_key);
    if (said != entries_.end() && said->second.shown && !in_open_box(more_math_rows_key)) {
        math_rows_more_ = {};  // counted in a box since closed
    }
    ++math_rows_more_.at(static_cast<std::size_t>(kind));
    if (more_math_rows_due_) {
        return;
    }
    // Thousands may come at once: the paragraph is made, and the box laid out,
    // once for all that came meanwhile.
    more_math_rows_due_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            more_math_rows_due_ = false;
            say_more_math_rows_counted();
        },
        Qt::QueuedConnection);
}

void file_notice::say_more_math_rows_counted() {
    const auto& [added, changed, moved, replaced] = math_rows_more_;
    const QLocale locale;
    QStringList parts;
    if (added > 0) {
        parts << tr("%1 that this window does not show, kept in the file and shown at the next start")
                     .arg(locale.toString(added));
    }
    if (moved > 0) {
        parts << tr("%1 added under an id this window gave its own new row, kept under another id")
                     .arg(locale.toString(moved));
    }
    if (changed > 0) {
        parts << tr("%1 changed in the file, where that change is kept").arg(locale.toString(changed));
    }
    if (replaced > 0) {
        parts << tr("%1 changed both here and in the file, where the change made here is kept")
                     .arg(locale.toString(replaced));
    }
    const int total = added + changed + moved + replaced;
    const QString count =
        total == 1 ? tr("1 more math channel") : tr("%1 more math channels").arg(locale.toString(total));
    set(more_math_rows_key,
        tr("Another copy of the program or an edit of the settings file wrote %1 while this one ran: %2. The "
           "program's log names up to %3 of them at each save and counts the others.")
            .arg(count, parts.join(QStringLiteral("; ")), locale.toString(core::math_rows_named)),
        false);
    show();
}

void file_notice::say_clients_elsewhere(const core::clients_file_notice& notice) {
    for (const QString& address : notice.addresses) {
        // An address is the file's text, of any length: it is named cut.
        const QString named_as = core::cut_quote(address);
        if (!clients_elsewhere_seen_.contains(named_as)) {
            clients_elsewhere_seen_.insert(named_as);
            clients_elsewhere_ << named_as;
        }
    }
    if (clients_elsewhere_.isEmpty()) {
        return;
    }
    constexpr int named = 10;
    QString list = clients_elsewhere_.mid(0, named).join(QStringLiteral(", "));
    if (clients_elsewhere_.size() > named) {
        list = tr("%1 and %2 more").arg(list).arg(clients_elsewhere_.size() - named);
    }
    set(QStringLiteral("8 data clients elsewhere"),
        tr("The clients file %1 holds Ostrels that another copy of the program or an edit of the file put there "
           "while this one ran: %2. They are kept in the file, and dialled at the next start.")
            .arg(QFileInfo(notice.file).fileName(), list),
        false);
    show();
}

}  // namespace sorvik::view
