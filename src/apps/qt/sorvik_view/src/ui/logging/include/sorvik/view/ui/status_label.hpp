#pragma once
// A one-line status whose text never widens its layout: what does not fit the
// room it is given is elided in the middle (its start and end stay), and the
// whole text shows as its tooltip. text() is the whole text.

#include <QLabel>

namespace sorvik::view::ui {

class status_label : public QLabel {
    Q_OBJECT

public:
    explicit status_label(const QString& text, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // The text as drawn in the room the label has now.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace sorvik::view::ui
