// What the file notice says of what another copy of the program, or an edit
// of a file, put into the settings file (math rows) or the clients file
// (Ostrels) while this copy ran: kept there, and taken at the next start.
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/file_notice.hpp"

#include <QFileInfo>

namespace sorvik::view {

void file_notice::on_math_row_elsewhere(int kind, QString id, QString moved_to, QString expression) {
    using what = core::math_row_elsewhere::kind;
    // A long text is cut: the row itself is in the file whole.
    if (expression.size() > 80) {
        expression = expression.left(79) + QChar(0x2026);
    }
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
    default: return;
    }
    // One paragraph a row, after what is said of the settings file at start
    // (keys with " settings " name the settings file below the text).
    set(QStringLiteral("1 settings math %1 %2").arg(kind).arg(moved_to.isEmpty() ? id : moved_to), text, false);
    show();
}

void file_notice::say_clients_elsewhere(const core::clients_file_notice& notice) {
    for (const QString& address : notice.addresses) {
        if (!clients_elsewhere_.contains(address)) {
            clients_elsewhere_ << address;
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
