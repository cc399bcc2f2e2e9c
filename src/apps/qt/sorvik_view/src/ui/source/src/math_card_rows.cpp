// The math card's rows at start: the stored rows are read with the card; their
// texts are sent to be checked when the card gets its processor (or after the
// typing pause without one), and each row's widgets made once the card has
// been drawn (a few rows per event-loop turn), or at once when anything needs
// them.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/math_card.hpp"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/background_call.hpp"
#include "sorvik/view/ui/expression_editor.hpp"

namespace sorvik::view::ui {

namespace {

// Share of one event-loop turn that making rows may take: a row costs about
// a millisecond to make and as much again to lay out and draw, so fifty at
// once would hold the window's first picture, clicks and painting.
constexpr std::chrono::milliseconds row_share{10};

}  // namespace

const QList<math_card::math_row>& math_card::table_rows() {
    make_all_rows();
    return rows;
}

// After the card's first picture: the window shows first, the rows come in
// behind it.
void math_card::paintEvent(QPaintEvent* event) {
    QGroupBox::paintEvent(event);
    drawn = true;
    make_rows_soon();
}

void math_card::make_rows_soon() {
    if (!drawn || rows_scheduled || made_rows == rows.size()) {
        return;
    }
    rows_scheduled = true;
    if (row_maker == nullptr) row_maker = new background_call(this);
    row_maker->post([this] { make_some_rows(); });
}

void math_card::make_some_rows() {
    rows_scheduled = false;
    const int first = made_rows;
    QElapsedTimer spent;
    spent.start();
    while (made_rows < rows.size() && spent.elapsed() < row_share.count()) {
        make_stored_row();
    }
    show_rows_from(first);
    make_rows_soon();
}

void math_card::make_stored_row() {
    const int r = made_rows;
    build_row(r, false);
    // Drawn as the rows made with the card were on the card's last refresh;
    // a value that came before the row was made is drawn at once, as a made
    // row draws its first value as it comes.
    if (values_drawn || rows.at(r).last.valid) {
        refresh_row(rows[r]);
    }
}

void math_card::make_all_rows() {
    const int first = made_rows;
    while (made_rows < rows.size()) {
        make_stored_row();
    }
    // Asked for at once: shown and laid out at once too, not on the next turn.
    show_rows_from(first);
}

// Shows the rows made from first on, in a card that is shown, and lays the
// card out once. The grid is held meanwhile: each widget shown into a grid
// that is laid out would lay out the grid, and the window around it, anew.
void math_card::show_rows_from(int first) {
    if (first == made_rows || !isVisible()) {
        return;
    }
    grid->setEnabled(false);
    for (int r = first; r < made_rows; ++r) {
        for (QWidget* part : widgets_of(rows.at(r))) part->show();
    }
    grid->setEnabled(true);
    grid->activate();
}

void math_card::order_tab_stops(int index) {
    const math_row& row = rows.at(index);
    QWidget* before = index == 0 ? restart_button : rows.at(index - 1).delete_button;
    QWidget* const stops[] = {row.editor->input_widget(), row.reset_button, row.unit_combo,   row.alias_edit,
                              row.bigview_check,          row.graph_check,  row.delete_button};
    for (QWidget* stop : stops) {
        QWidget::setTabOrder(before, stop);
        before = stop;
    }
}

QList<QWidget*> math_card::widgets_of(const math_row& row) {
    return {row.id_label,   row.editor,     row.current_label, row.min_label,   row.max_label,    row.reset_button,
            row.unit_combo, row.alias_edit, row.bigview_check, row.graph_check, row.delete_button};
}

bool math_card::ticked(const math_row& row, bool bigview) const {
    if (row.built()) {
        return (bigview ? row.bigview_check : row.graph_check)->isChecked();
    }
    return bigview ? row.bigview : row.graph;
}

void math_card::check_stored_rows() {
    // A row made before its text was sent (something needed its widgets) has
    // its editor wait for the typing pause with the stored text: not waited for.
    for (int r = 0; r < made_rows; ++r) {
        if (!rows.at(r).stored_check_sent) rows.at(r).editor->check_now();
    }
    for (int r = made_rows; r < rows.size(); ++r) {
        math_row& row = rows[r];
        const QString expression = _defs.at(r).expression.trimmed();
        // An empty text is committed by its editor, as typed.
        if (row.stored_check_sent || expression.isEmpty()) {
            continue;
        }
        row.stored_check_sent = true;
        // The checker keeps one request per owner: each row has its own.
        row.stored_check = new QObject(this);
        const QString id = row.id;
        expression_check_runner->request(
            row.stored_check, expression_check_script(expression), eval_limit_ms,
            [this, id, expression](const expression_check& check) { on_stored_check_done(id, expression, check); });
    }
}

void math_card::on_stored_check_done(const QString& id, const QString& expression, const expression_check& check) {
    const int r = row_index(id);
    if (r < 0) {
        return;
    }
    math_row& row = rows[r];
    if (row.stored_check != nullptr) {
        row.stored_check->deleteLater();
        row.stored_check = nullptr;
    }
    if (row.built()) {
        // Its editor waits for this answer, unless its text changed since.
        row.editor->take_check(expression, check);
    } else {
        // Kept for the editor, which shows it and tells the card once made.
        row.stored_verdict = check;
        if (check.ok && !check.not_run && _defs.at(r).expression == expression) {
            SORVIK_LOG_DEBUG("math_card: the stored text of {} passed its check", id.toStdString());
            row.passed = true;
            row.passed_expression = expression;
            push_defs_soon();
        }
    }
    // The last answer: the processor computes the rows now, not once the
    // window has made its next rows and drawn them.
    if (stored_checks_answered()) {
        push_defs_to_processor();
    }
}

bool math_card::stored_checks_answered() const {
    return std::none_of(rows.cbegin(), rows.cend(), [](const math_row& row) { return row.stored_check != nullptr; });
}

void math_card::push_defs_soon() {
    if (push_scheduled) {
        return;
    }
    push_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        push_scheduled = false;
        push_defs_to_processor();
    });
}

}  // namespace sorvik::view::ui
