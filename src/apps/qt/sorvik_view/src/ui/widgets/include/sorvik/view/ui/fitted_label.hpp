#pragma once
// A one-line label that never widens the list it stands in: what does not fit
// the width its layout gives it is cut at its end with an ellipsis, and the
// whole text is then its tooltip and what a screen reader names it by. Its
// start (an id, say) is never cut: the least width it asks for shows that
// start and the ellipsis. It shows its text literally, never as markup, and
// stays selectable with the mouse where it was made so (it selects what it
// shows).

#include <QLabel>
#include <QString>

namespace sorvik::view::ui {

class fitted_label : public QLabel {
    Q_OBJECT

public:
    explicit fitted_label(QWidget* parent = nullptr);

    // shown: the text as the label shows it in room enough; its first `kept`
    // characters are never cut. whole: what the tooltip and a screen reader
    // give when the label shows less than shown, or a shown that is not whole
    // itself (an id cut by the id rule); empty: shown.
    void set_texts(const QString& shown, qsizetype kept = 0, const QString& whole = QString());
    const QString& full_text() const { return shown_; }
    // The label shows less than its text: it was cut to its width.
    bool cut() const { return text() != shown_; }

    // The room of the whole text; at least the kept start and an ellipsis.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Shows the text in the label's width, and the tooltip that goes with it.
    void fit();

    QString shown_;
    QString whole_;
    qsizetype kept_ = 0;
};

}  // namespace sorvik::view::ui
