/*
 * Answers accessibility queries for combo boxes, so that a screen reader gets the name the program
 * gave the box and, apart from it, the current choice as its value. Once install_accessible_names
 * has registered combo_factory, Qt calls that function when it needs an interface, and a QComboBox
 * gets an accessible_combo_box. The wrapper keeps no state of its own: it reads the box at each
 * call, so a change of text, name or editability needs no update here.
 */
#include "sorvik/view/ui/accessible_names.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractItemView>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>

namespace sorvik::view::ui {

namespace {

// As Qt's interface of a combo box (its popup list and, when editable, its text
// field as children; opening the popup as its action), named by the box's
// accessible name when it has one.
class accessible_combo_box : public QAccessibleWidget {
public:
    explicit accessible_combo_box(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QComboBox* box() const { return static_cast<QComboBox*>(object()); }

    // A box named "Unit" that shows "kPa" gives "Unit" as name and "kPa" as value; without an
    // accessible name it gives "kPa" for both. Other kinds of text, and results still empty, fall
    // back to QAccessibleWidget.
    QString text(QAccessible::Text t) const override {
        QString s;
        switch (t) {
        case QAccessible::Name:
            s = box()->accessibleName();
            if (s.isEmpty()) s = current();
            break;
        case QAccessible::Value: s = current(); break;
        case QAccessible::Accelerator: s = QKeySequence(Qt::Key_Down).toString(QKeySequence::NativeText); break;
        default: break;
        }
        return s.isEmpty() ? QAccessibleWidget::text(t) : s;
    }

    // Keep in step with child and indexOfChild: index 0 is the popup's view, index 1 the line
    // edit, which exists only while the box is editable.
    int childCount() const override { return box()->isEditable() ? 2 : 1; }

    QAccessibleInterface* child(int index) const override {
        if (index == 0) return QAccessible::queryAccessibleInterface(box()->view());
        if (index == 1 && box()->isEditable()) return QAccessible::queryAccessibleInterface(box()->lineEdit());
        return nullptr;
    }

    int indexOfChild(const QAccessibleInterface* c) const override {
        if (c == nullptr) return -1;
        // Compares the objects behind the interfaces, not the interface pointers.
        if (c->object() == box()->view()) return 0;
        if (box()->isEditable() && c->object() == box()->lineEdit()) return 1;
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        if (box()->isEditable() && box()->lineEdit()->rect().contains(x, y)) return child(1);
        return nullptr;
    }

    QAccessibleInterface* focusChild() const override { return box()->isEditable() ? child(1) : nullptr; }

    QStringList actionNames() const override {
        return {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()};
    }

    QString localizedActionDescription(const QString& action) const override {
        if (action == QAccessibleActionInterface::showMenuAction() ||
            action == QAccessibleActionInterface::pressAction()) {
            return QComboBox::tr("Open the combo box selection popup");
        }
        return {};
    }

    // Both actions toggle: with the popup open, either one closes it. Other action names do
    // nothing.
    void doAction(const QString& action) override {
        if (action != QAccessibleActionInterface::showMenuAction() &&
            action != QAccessibleActionInterface::pressAction()) {
            return;
        }
        if (box()->view()->isVisible()) {
            box()->hidePopup();
        } else {
            box()->showPopup();
        }
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QString current() const { return box()->isEditable() ? box()->lineEdit()->text() : box()->currentText(); }
};

QAccessibleInterface* combo_factory(const QString& class_name, QObject* object) {
    // Asked for each class of the object from the most derived up: answering
    // for QComboBox covers every box, subclasses included.
    if (class_name != QLatin1String("QComboBox")) return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    // Null lets Qt go on to its other factories; a returned interface belongs to Qt's
    // accessibility cache, which deletes it.
    return box != nullptr ? new accessible_combo_box(box) : nullptr;
}

}  // namespace

// Interfaces already cached for a box stay in use, so this has to run before the first query about
// one.
void install_accessible_names() { QAccessible::installFactory(combo_factory); }

}  // namespace sorvik::view::ui
