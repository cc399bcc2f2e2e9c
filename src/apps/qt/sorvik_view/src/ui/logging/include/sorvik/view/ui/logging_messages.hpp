#pragma once
// The Logging tab's Messages: what the tab tells of its runs, one line each with
// the time it was said, as plain text; Clear Messages empties it and Save
// Messages writes it to a file the user chooses.

#include <QObject>
#include <QString>

class QTextEdit;
class QWidget;

namespace sorvik::common::file_lock {
struct holder;
}

namespace sorvik::view::ui {

class logging_messages : public QObject {
    Q_OBJECT

public:
    // Fills `box` with the text area and, under it, its two buttons; the
    // dialogs of Save stand over `over` (the tab).
    logging_messages(QWidget* box, QWidget* over);

    // Adds a line at the end; the view follows it when it showed the end.
    void append(const QString& text);
    void clear();
    // Asks for a file and writes the messages into it; a place that cannot
    // take them is said in a box, and nothing else is touched.
    void save();

    QTextEdit* text_area() const { return area; }

private:
    // "another program is writing it (process 1234, name)" and the like.
    QString busy_reason(const common::file_lock::holder& holder) const;

    QWidget* over;
    QTextEdit* area = nullptr;
};

}  // namespace sorvik::view::ui
