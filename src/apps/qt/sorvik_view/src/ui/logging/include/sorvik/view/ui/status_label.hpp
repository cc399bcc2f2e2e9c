#pragma once
// A status whose text never widens its layout: what does not fit the width it
// is given wraps onto a second and a third line (at spaces where it can,
// anywhere in a long word), so that the reason of a failure stays readable
// however narrow the row; only a text longer than three lines is cut at its
// end. The whole text shows as its tooltip. text() is the whole text.

#include <QLabel>
#include <QStringList>

namespace sorvik::view::ui {

class status_label : public QLabel {
    Q_OBJECT

public:
    static constexpr int max_lines = 3;

    explicit status_label(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // The text as drawn in the room the label has now, its lines joined by
    // line feeds.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    // The lines of the text in a width, at most max_lines, the last one cut
    // with an ellipsis when more would be needed.
    QStringList lines_for(int width) const;
};

}  // namespace sorvik::view::ui
