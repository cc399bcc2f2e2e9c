#include "sorvik/view/ui/fitted_label.hpp"

#include <algorithm>

#include <QEvent>
#include <QFontMetrics>

#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {
const QString ellipsis = QStringLiteral("\u2026");
}  // namespace

fitted_label::fitted_label(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Any width from the least up: the layout decides.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void fitted_label::set_texts(const QString& shown, qsizetype kept, const QString& whole) {
    const bool wider = shown != shown_ || kept != kept_;
    shown_ = shown;
    kept_ = std::clamp<qsizetype>(kept, 0, shown.size());
    whole_ = whole.isEmpty() ? shown : whole;
    if (wider) updateGeometry();
    fit();
}

QSize fitted_label::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return QSize(metrics.horizontalAdvance(shown_) + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height());
}

QSize fitted_label::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    const QString least = kept_ < shown_.size() ? whole_left(shown_, kept_) + ellipsis : shown_;
    return QSize(metrics.horizontalAdvance(least) + m.left() + m.right() + 2 * margin(),
                 QLabel::minimumSizeHint().height());
}

void fitted_label::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    fit();
}

void fitted_label::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    fit();
}

void fitted_label::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        fit();
    }
}

void fitted_label::fit() {
    // Until it is laid out in view the label has no width of its own yet: it
    // holds the whole text, and is fitted once it is shown.
    QString text = shown_;
    if (isVisible()) {
        const int room = contentsRect().width() - 2 * margin();
        const QFontMetrics metrics(font());
        if (metrics.horizontalAdvance(shown_) > room) {
            const QString start = whole_left(shown_, kept_);
            const int rest = std::max(room - metrics.horizontalAdvance(start), 0);
            text = start + metrics.elidedText(shown_.mid(start.size()), Qt::ElideRight, rest);
            // Nothing of the rest fits: the start and the mark that something follows.
            if (text == start) text += ellipsis;
        }
    }
    if (text != QLabel::text()) setText(text);
    const bool partial = text != shown_ || whole_ != shown_;
    const QString tip = partial ? plain_tooltip(whole_) : QString();
    if (toolTip() != tip) setToolTip(tip);
    const QString name = partial ? whole_ : QString();
    if (accessibleName() != name) setAccessibleName(name);
}

}  // namespace sorvik::view::ui
