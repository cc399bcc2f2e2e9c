#include "sorvik/view/ui/input_helpers.hpp"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTimer>

namespace sorvik::view::ui {

namespace {

QLineEdit* first_line_edit(QWidget* widget) {
    if (auto* own = qobject_cast<QLineEdit*>(widget)) return own;
    return widget->findChild<QLineEdit*>(QString(), Qt::FindChildrenRecursively);
}

class focus_select_all_filter : public QObject {
public:
    explicit focus_select_all_filter(QWidget* watched) : QObject(watched), widget(watched) {}

    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == widget && event->type() == QEvent::FocusIn) {
            // Deferred: the widget's own focus handling places the cursor after us.
            QWidget* target = widget;
            QTimer::singleShot(0, target, [target] {
                if (QLineEdit* edit = first_line_edit(target)) edit->selectAll();
            });
        }
        return false;
    }

private:
    QWidget* widget;
};

template <typename Spin>
void deselect_after_change(Spin* spin) {
    QObject::connect(spin, &Spin::valueChanged, spin, [spin] {
        QTimer::singleShot(0, spin, [spin] {
            if (QLineEdit* edit = spin->template findChild<QLineEdit*>()) edit->deselect();
        });
    });
}

}  // namespace

void install_focus_select_all(QWidget* widget) {
    if (widget == nullptr) return;
    widget->installEventFilter(new focus_select_all_filter(widget));
}

void clear_selection_on_change(QSpinBox* spin) {
    if (spin != nullptr) deselect_after_change(spin);
}

void clear_selection_on_change_double(QDoubleSpinBox* spin) {
    if (spin != nullptr) deselect_after_change(spin);
}

}  // namespace sorvik::view::ui
