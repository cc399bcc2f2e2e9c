#pragma once
// The box the file notice speaks in: an icon, what is said (it scrolls when it
// is longer than the screen has room for), the folders it names below it, and
// Close. Non-modal; it sizes itself to the screen of its window, at most
// nine tenths of its room, each time what it says changes.

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QScrollArea;

namespace sorvik::view {

class file_notice_box : public QDialog {
    Q_OBJECT

public:
    explicit file_notice_box(QWidget* window);

    void say(const QString& text, const QString& where, bool warning);

    QString text() const { return text_; }
    QString where() const { return where_; }
    bool warning() const { return warning_; }
    QPushButton* close_button() const { return close_; }
    QScrollArea* scroll_area() const { return scroll_; }

private:
    // Takes the width a paragraph reads well at, no more than the screen has
    // room for, and the height of what it says up to the room's; then stands
    // over its window, inside the room.
    void fit();

    QString text_;
    QString where_;
    bool warning_ = true;
    QLabel* icon_label_ = nullptr;
    QLabel* text_label_ = nullptr;
    QLabel* where_label_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace sorvik::view
