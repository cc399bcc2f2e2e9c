/*
 * Makes a label's text selectable by mouse only once the pointer first enters it. The labels share
 * one event filter, which adds the flag to those already set, takes itself off the label and lets
 * the event through.
 */
#include "sorvik/view/ui/hover_selectable.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>

namespace sorvik::view::ui {

namespace {

// One filter for all such labels, owned by the application.
class first_hover_filter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Enter) {
            if (auto* label = qobject_cast<QLabel*>(watched)) {
                label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
                label->removeEventFilter(this);
            }
        }
        return false;
    }
};

}  // namespace

void select_on_first_hover(QLabel* label) {
    // The application owns the filter, so this pointer turns null when the application goes, and
    // the next call makes a new filter.
    static QPointer<first_hover_filter> filter;
    if (filter.isNull()) {
        if (QCoreApplication::instance() == nullptr) {
            label->setTextInteractionFlags(label->textInteractionFlags() | Qt::TextSelectableByMouse);
            return;
        }
        filter = new first_hover_filter(QCoreApplication::instance());
    }
    label->installEventFilter(filter);
}

}  // namespace sorvik::view::ui
