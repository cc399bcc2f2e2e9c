/*
 * Mirrors the state of one row onto six labels in a grid, and builds the label text of a channel
 * without an alias. make_widgets has to run first: until then the text, tooltip and greying
 * updates do nothing, while placing and taking the value labels expects them to exist.
 * update_texts sets the label, swaps number and message when validity changed, marks a stale
 * reading, then writes the value. The fields showing_message, marked and marked_time record what
 * was last drawn, so that swapping and greying happen only on a change.
 */
#include "big_view_cell.hpp"

#include <algorithm>

#include <QCoreApplication>
#include <QGridLayout>

#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

const QString big_view_label_separator = QStringLiteral(" -- ");

namespace {

// Fewest characters of a description worth showing after the separator.
constexpr int min_description_chars = 4;

QString integer_text(const QString& t) {
    const int point = t.indexOf(QLatin1Char('.'));
    return point < 0 ? t : t.left(point);
}

void set_leader(grid_cell_label* w, bool on) {
    if (w->leader == on) return;
    w->leader = on;
    w->update();
}

}  // namespace

QString big_view_value_text(double value, int digits) { return value_text(value, digits); }

QString big_view_id_label(const QString& id, int at, const QString& description, int id_width, int max_chars) {
    const int width = std::min(id_width, max_chars);
    const int room = max_chars - width - static_cast<int>(big_view_label_separator.size());
    // With id_width 11 and max_chars 30, room is 30 - 11 - 4 = 15. A two-character description
    // needs room for only two; a longer one needs four. Otherwise the id gets all of max_chars. An
    // empty description is tested apart, or a separator would end the label.
    if (room < std::min(min_description_chars, static_cast<int>(description.size())) || description.isEmpty()) {
        return cut_id(id, max_chars, at);
    }
    return cut_id(id, width, at).leftJustified(width, QLatin1Char(' ')) + big_view_label_separator +
           cut_end(description, room);
}

void big_view::cell::make_widgets(QWidget* holder) {
    if (has_widgets()) return;
    auto make = [this, holder](Qt::Alignment horizontal) {
        auto* w = new grid_cell_label(holder);
        w->hide();
        // Names and messages may contain markup characters; QLabel would otherwise guess whether
        // to render them as rich text.
        w->setTextFormat(Qt::PlainText);
        w->setTextInteractionFlags(Qt::TextSelectableByMouse);
        w->setAlignment(Qt::AlignVCenter);
        w->set_side(horizontal);
        w->setToolTip(plain_tooltip(tooltip));
        return w;
    };
    label_widget = make(Qt::AlignLeading);
    integer_widget = make(Qt::AlignTrailing);
    fraction_widget = make(Qt::AlignLeading);
    message_widget = make(Qt::AlignTrailing);
    gap_widget = make(Qt::AlignLeading);
    unit_widget = make(Qt::AlignLeading);
    // What the new labels show of the cell is drawn on them.
    marked = false;
    // With the marks cleared, a cell that is already stale differs from them, so update_texts
    // greys the new labels too.
    marked_time = QDateTime();
    update_texts();
}

QList<grid_cell_label*> big_view::cell::all_widgets() const {
    if (!has_widgets()) return {};
    return {label_widget, integer_widget, fraction_widget, message_widget, gap_widget, unit_widget};
}

QString big_view::cell::label_within(int max_chars, int id_width) const {
    if (custom_label) return cut_end(label, max_chars);
    return big_view_id_label(label_id, label_id_place, label_description, id_width, max_chars);
}

void big_view::cell::update_tooltips() {
    if (!has_widgets()) return;
    // Compares with the text on the widget, so the label must be set before this runs, as
    // update_texts does.
    QString full =
        label_shown() && label_widget->text() != padded_label ? label + QLatin1Char('\n') + tooltip : tooltip;
    if (stale) full += QLatin1Char('\n') + stale_value_tooltip(reading_time);
    const QString text = plain_tooltip(full);
    for (grid_cell_label* w : all_widgets()) {
        if (w->toolTip() != text) w->setToolTip(text);
    }
}

QString big_view::cell::message_text() const {
    return error.isEmpty() ? QCoreApplication::translate("sorvik::view::ui::big_view", "No Data") : error;
}

void big_view::cell::place_value_widgets() {
    showing_message = !valid;
    if (valid) {
        layout->addWidget(integer_widget, row, 1);
        layout->addWidget(fraction_widget, row, 2);
        integer_widget->show();
        fraction_widget->show();
        message_widget->hide();
    } else {
        layout->addWidget(message_widget, row, 1, 1, 2);
        message_widget->show();
        integer_widget->hide();
        fraction_widget->hide();
    }
}

void big_view::cell::take_value_widgets() {
    for (grid_cell_label* w : {integer_widget, fraction_widget, message_widget}) {
        // Either the number's two labels or the message is in the grid, so each is looked up
        // first.
        if (layout->indexOf(w) >= 0) layout->removeWidget(w);
        w->hide();
    }
}

void big_view::cell::hide_widgets() {
    for (grid_cell_label* w : all_widgets()) {
        // isHidden, not isVisible: under a hidden parent a label is not visible, yet would
        // reappear with that parent unless hidden itself.
        if (!w->isHidden()) w->hide();
    }
}

void big_view::cell::update_texts() {
    if (!has_widgets()) return;
    const bool with_label = label_shown();
    label_widget->setText(with_label ? display_label : QString());
    set_leader(label_widget, with_label);

    // Equal flags mean a mismatch: a first reading makes valid true while showing_message is still
    // true.
    if (placed && showing_message == valid) {
        take_value_widgets();
        place_value_widgets();
    }

    show_currentness();
    if (valid) {
        const QString t = big_view_value_text(value, digits);
        const int point = t.indexOf(QLatin1Char('.'));
        integer_widget->setText(integer_text(t));
        set_leader(integer_widget, with_label);
        // Keeps the point and whatever follows, an exponent included: "1.000e+300" splits into "1"
        // and ".000e+300".
        fraction_widget->setText(point < 0 ? QString() : t.mid(point));
        gap_widget->setText(QString());
        unit_widget->setText(show_unit && !unit.isEmpty() ? unit : QString());
    } else {
        message_widget->setText(message_text());
        set_leader(message_widget, with_label);
        gap_widget->setText(QString());
        unit_widget->setText(out_of_range && show_unit ? unit : QString());
    }
}

void big_view::cell::show_currentness() {
    // A new reading time matters only while stale, since only then does the tooltip show it.
    if (!has_widgets() || (stale == marked && (!stale || reading_time == marked_time))) return;
    marked = stale;
    marked_time = reading_time;
    for (grid_cell_label* w : {integer_widget, fraction_widget, unit_widget}) w->setEnabled(!stale);
    update_tooltips();
}

void big_view::cell::apply_font(const QFont& font, int fixed_height) {
    // Set every time: a change of theme may have given the labels another font since.
    for (grid_cell_label* w : all_widgets()) {
        w->setFont(font);
        w->setFixedHeight(fixed_height);
    }
    update_texts();
}

void big_view::cell::release_widgets() {
    for (grid_cell_label* w : all_widgets()) {
        if (layout->indexOf(w) >= 0) layout->removeWidget(w);
        // Deletion waits for the event loop; hiding takes the label off the screen now.
        w->hide();
        w->deleteLater();
    }
    placed = false;
}

}  // namespace sorvik::view::ui
