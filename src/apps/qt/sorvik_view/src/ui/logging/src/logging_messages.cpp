// The Logging tab's Messages box: the lines it shows, Clear and Save.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_messages.hpp"

#include <filesystem>
#include <string>

#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/fs.hpp>
#include <sorvik/common/string.hpp>

#include "sorvik/view/ui/logging_prompts.hpp"

namespace sorvik::view::ui {

logging_messages::logging_messages(QWidget* box, QWidget* over_) : QObject(box), over(over_) {
    auto* messages_layout = new QVBoxLayout(box);
    area = new QTextEdit(box);
    area->setAccessibleName(tr("Messages"));
    area->setReadOnly(true);
    messages_layout->addWidget(area, 1);
    auto* messages_row = new QHBoxLayout;
    messages_row->setContentsMargins(0, 0, 0, 0);
    messages_layout->addLayout(messages_row);
    auto* clear_button =
        new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_clear_messages.svg")), tr("Clear Messages"), box);
    auto* save_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_save.svg")), tr("Save Messages..."), box);
    messages_row->addWidget(clear_button);
    messages_row->addWidget(save_button);
    messages_row->addStretch();
    connect(clear_button, &QPushButton::clicked, this, &logging_messages::clear);
    connect(save_button, &QPushButton::clicked, this, &logging_messages::save);
}

void logging_messages::append(const QString& text) {
    // As plain text: a path or an expression with "<" or "&" is no markup.
    QScrollBar* bar = area->verticalScrollBar();
    const bool at_end = bar->value() == bar->maximum();
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    if (!area->document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertText(QDateTime::currentDateTime().toString(QStringLiteral("(yyyy-MM-dd hh:mm:ss)  ")) + text);
    if (at_end) {
        bar->setValue(bar->maximum());
    }
}

void logging_messages::clear() { area->clear(); }

void logging_messages::save() {
    const QString name =
        logging_prompts::save_file_name(over, tr("Save Messages"), QString(), tr("Text files (*.txt)"));
    if (name.isEmpty()) {
        return;
    }
    // Only a regular file is opened, in the one step that looks at it: a pipe
    // nobody reads would hold the window. A file another program writes (a
    // running log among them) is left as it is.
    std::string reason;
    common::file_lock::holder holder;
    const QByteArray bytes = area->toPlainText().toUtf8();
    const auto result =
        common::fs::write_in_place(std::filesystem::path(name.toStdU16String()), bytes.toStdString(), reason, holder);
    QString why;
    switch (result) {
    case common::fs::in_place_result::written: return;
    case common::fs::in_place_result::not_regular:
        why = tr("it is not a regular file (a pipe, a device or a folder)");
        break;
    case common::fs::in_place_result::held: why = busy_reason(holder); break;
    case common::fs::in_place_result::failed: why = QString::fromLocal8Bit(reason); break;
    }
    SORVIK_LOG_WARNING("messages not saved to {}: {}", common::string::clip(name.toStdString()),
                       common::string::clip(why.toStdString()));
    logging_prompts::critical(over, tr("Error"), tr("The messages could not be saved to %1: %2").arg(name, why));
}

QString logging_messages::busy_reason(const common::file_lock::holder& holder) const {
    if (holder.this_process) {
        return tr("this program is writing it already (a log conversion, or another run)");
    }
    if (holder.pid <= 0) {
        return tr("another program is writing it");
    }
    if (holder.program.empty()) {
        return tr("another program is writing it (process %1)").arg(holder.pid);
    }
    return tr("another program is writing it (process %1, %2)")
        .arg(holder.pid)
        .arg(QString::fromStdString(holder.program));
}

}  // namespace sorvik::view::ui
