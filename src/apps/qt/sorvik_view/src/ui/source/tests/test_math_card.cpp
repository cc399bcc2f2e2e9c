// Math card: rows, ids, the channel cap, the stored list, results from the
// real math processor, select-all boxes, aliases and the help page.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStyleFactory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTextCursor>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QToolButton>
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/math_worker.hpp"
#include "sorvik/view/core/settings_writer.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_row_limit.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "math_card_test_support.hpp"
#include "math_worker_stand_in.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::channel_snapshot;
using sorvik::view::core::math_channel_def;
using sorvik::view::core::math_processor;
using sorvik::view::test::store_math_rows;
using sorvik::view::ui::expression_editor;
using sorvik::view::ui::math_card;
namespace test = sorvik::view::test;
using test::snapshot;

namespace {

QStringList ids_of(const math_card& card) {
    QStringList ids;
    for (const auto& d : card.defs()) {
        ids << d.id;
    }
    return ids;
}

using math_card_test = test::math_card_fixture;

TEST_F(math_card_test, empty_card_has_footer_only_and_unticked_disabled_select_all_boxes) {
    math_card card(config.get(), 1, &colours);
    EXPECT_TRUE(card.defs().isEmpty());
    // No math channel: nothing is shown in Big View or Graph, and the header says so.
    for (QCheckBox* box : {card.bigview_select_all(), card.graph_select_all()}) {
        EXPECT_EQ(box->checkState(), Qt::Unchecked);
        EXPECT_FALSE(box->isEnabled());
    }
    card.add()->click();
    EXPECT_EQ(card.bigview_select_all()->checkState(), Qt::Checked);
    EXPECT_TRUE(card.bigview_select_all()->isEnabled());
    card.table_rows().first().delete_button->click();
    EXPECT_EQ(card.graph_select_all()->checkState(), Qt::Unchecked);
    EXPECT_FALSE(card.graph_select_all()->isEnabled());
    EXPECT_EQ(card.objectName(), QStringLiteral("source"));
}

// Narrower than the description column's usual least width, each expression
// takes a line of its own below its row, across the columns from Expression to
// Alias; a row added then does too. Wider again, each goes back to its cell.
TEST_F(math_card_test, a_narrow_expression_column_puts_each_expression_on_a_line_of_its_own) {
    math_card card(config.get(), 1, &colours);
    card.add()->click();
    auto* grid = qobject_cast<QGridLayout*>(card.layout());
    ASSERT_NE(grid, nullptr);
    const auto cell_of = [grid](QWidget* w) {
        int row = 0, column = 0, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(w), &row, &column, &rows, &columns);
        return std::array<int, 4>{row, column, rows, columns};
    };
    const auto id_row = [&](const math_card::math_row& r) { return cell_of(r.id_label)[0]; };

    card.set_flexible_column_width(sorvik::view::ui::least_flexible_column_width);
    card.add()->click();
    EXPECT_TRUE(card.expressions_on_own_lines());
    ASSERT_EQ(card.table_rows().size(), 2);
    for (const math_card::math_row& r : card.table_rows()) {
        EXPECT_EQ(cell_of(r.editor), (std::array<int, 4>{id_row(r) + 1, 1, 1, 7})) << r.id.toStdString();
        EXPECT_LT(r.editor->minimumWidth(), r.editor->maximumWidth()) << r.id.toStdString();
    }
    // The second row and the footer come after the first row's expression line.
    EXPECT_GT(id_row(card.table_rows()[1]), cell_of(card.table_rows()[0].editor)[0]);
    EXPECT_GT(cell_of(card.add())[0], cell_of(card.table_rows()[1].editor)[0]);

    card.set_flexible_column_width(120);
    EXPECT_FALSE(card.expressions_on_own_lines());
    for (const math_card::math_row& r : card.table_rows()) {
        EXPECT_EQ(cell_of(r.editor), (std::array<int, 4>{id_row(r), 1, 1, 1})) << r.id.toStdString();
        EXPECT_EQ(r.editor->minimumWidth(), 120);
        EXPECT_EQ(r.editor->maximumWidth(), 120);
    }
}

TEST_F(math_card_test, add_creates_math_00_with_checked_choices_and_announces) {
    math_card card(config.get(), 1, &colours);
    QSignalSpy bigview(&card, &math_card::bigview_channel_toggled);
    QSignalSpy graph(&card, &math_card::graph_channel_toggled);
    QSignalSpy changed(&card, &math_card::math_channel_defs_changed);
    card.add()->click();
    ASSERT_EQ(card.defs().size(), 1);
    const auto& def = card.defs().first();
    EXPECT_EQ(def.id, QStringLiteral("MATH:00"));
    EXPECT_EQ(def.name, QStringLiteral("MATH:00"));
    EXPECT_TRUE(def.expression.isEmpty());
    EXPECT_EQ(def.unit, QStringLiteral("arb.unit"));
    const auto& row = card.table_rows().first();
    EXPECT_EQ(row.alias_edit->text(), QStringLiteral("MATH:00 -- MATH:00"));
    ASSERT_EQ(bigview.size(), 1);
    EXPECT_EQ(bigview.first().at(0).toString(), QStringLiteral("MATH:00"));
    EXPECT_TRUE(bigview.first().at(1).toBool());
    ASSERT_EQ(graph.size(), 1);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed.first().first().value<QList<math_channel_def>>().size(), 1);
    EXPECT_TRUE(config->bigview_checked(QStringLiteral("MATH:00")));
}

// The unit box of a math row shows its unit whole ("arb.unit" read "arb.ur"),
// whichever unit is chosen, in the light and the dark theme.
TEST_F(math_card_test, unit_box_shows_each_unit_whole) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        colours.apply(dark);
        math_card card(config.get(), 1, &colours);
        card.add()->click();
        card.show();
        QComboBox* box = card.table_rows().first().unit_combo;
        ASSERT_EQ(box->currentText().trimmed(), QStringLiteral("arb.unit"));
        const QFontMetrics metrics(box->font());
        QStringList cut;
        for (int i = 0; i < box->count(); ++i) {
            if (box->itemData(i, Qt::UserRole).toString().isEmpty()) continue;  // a heading
            box->setCurrentIndex(i);
            QStyleOptionComboBox option;
            option.initFrom(box);
            option.currentText = box->currentText();
            const QRect field =
                box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
            if (metrics.horizontalAdvance(box->currentText()) > field.width()) {
                cut << QStringLiteral("%1 (%2 > %3 px)")
                           .arg(box->currentText().trimmed())
                           .arg(metrics.horizontalAdvance(box->currentText()))
                           .arg(field.width());
            }
        }
        EXPECT_TRUE(cut.isEmpty()) << cut.join(QStringLiteral(", ")).toStdString();
    }
    colours.apply(false);
}

// The texts of a row can be selected with the mouse, but a label is made
// selectable (with the text document that costs) only once the pointer enters
// it; the rows share one reset icon, read and drawn once.
TEST_F(math_card_test, row_labels_become_selectable_when_the_pointer_enters_and_rows_share_their_icon) {
    store_math_rows({{"MATH:00", "MATH:00", "1", "arb.unit"}, {"MATH:01", "MATH:01", "2", "arb.unit"}});
    math_card card(config.get(), 1, &colours);
    ASSERT_EQ(card.table_rows().size(), 2);
    const auto& row = card.table_rows().at(1);
    for (QLabel* label : {row.id_label, row.current_label, row.min_label, row.max_label}) {
        EXPECT_FALSE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(label, &enter);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    EXPECT_EQ(card.table_rows().at(0).reset_button->icon().cacheKey(), row.reset_button->icon().cacheKey());
}

// Counts, widget by widget, the style changes Qt sends.
class style_change_counter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange && watched->isWidgetType()) ++counts[watched];
        return false;
    }
    QHash<const QObject*, int> counts;
};

// Drawing the values anew restyles no label: each restyle of a widget inside
// the card's style sheet polishes it again and lays its row out anew.
TEST_F(math_card_test, a_refresh_restyles_no_row) {
    store_math_rows({{"MATH:00", "MATH:00", "1", "arb.unit"}, {"MATH:01", "MATH:01", "2", "arb.unit"}});
    math_card card(config.get(), 1, &colours);
    card.show();
    ASSERT_EQ(card.table_rows().size(), 2);
    card.on_math_channels_updated({snapshot(4.0, true)});
    style_change_counter counter;
    qApp->installEventFilter(&counter);
    for (int i = 0; i < 3; ++i) card.refresh_values();
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(card.table_rows().at(0).current_label->text(), QStringLiteral("4.000"));
    EXPECT_EQ(card.table_rows().at(1).current_label->text(), QStringLiteral("No Data"));
    EXPECT_TRUE(counter.counts.isEmpty()) << counter.counts.size() << " widgets restyled";
}

TEST_F(math_card_test, ids_reuse_the_smallest_free_number) {
    struct id_case {
        QStringList stored;
        const char* next;
    };
    const id_case cases[] = {
        {{}, "MATH:00"},
        {{"MATH:00", "MATH:05"}, "MATH:01"},
        {{"MATH:00", "MATH:01", "MATH:2"}, "MATH:03"},  // MATH:2 takes the number 2
        {{"math:00", "MATH:x", "MATH:-1", "OTHER"}, "MATH:00"},
        {{"MATH:00", "MATH:01", "MATH:02", "MATH:03", "MATH:04", "MATH:05", "MATH:06", "MATH:07", "MATH:08", "MATH:09"},
         "MATH:10"},
    };
    for (const auto& c : cases) {
        QList<QStringList> elements;
        for (const auto& id : c.stored) {
            elements.append({id, id, QString(), QStringLiteral("arb.unit")});
        }
        store_math_rows(elements);
        math_card card(config.get(), 1, &colours);
        EXPECT_EQ(card.next_id(), QString::fromUtf8(c.next)) << c.stored.join(',').toStdString();
    }
}

// Another copy of the program on these settings, or an edit of the file, may
// put rows there while the card runs: a new row takes an id the file does not
// hold; a row deleted here gives its id back though the file holds it until
// the next write.
TEST_F(math_card_test, a_new_row_takes_an_id_the_settings_file_does_not_hold) {
    store_math_rows({});
    math_card card(config.get(), 1, &colours);
    EXPECT_EQ(card.next_id(), QStringLiteral("MATH:00"));
    store_math_rows({{"MATH:00", "MATH:00", "'Theirs'.length", "arb.unit"}});
    card.add()->click();
    EXPECT_EQ(ids_of(card), (QStringList{"MATH:01"}));
    card.add()->click();
    EXPECT_EQ(ids_of(card), (QStringList{"MATH:01", "MATH:02"}));

    store_math_rows({{"MATH:00", "MATH:00", "1", "arb.unit"}, {"MATH:01", "MATH:01", "2", "arb.unit"}});
    math_card loaded(config.get(), 1, &colours);
    loaded.delete_channel(QStringLiteral("MATH:01"));
    loaded.add()->click();
    EXPECT_EQ(ids_of(loaded), (QStringList{"MATH:00", "MATH:01"}));
}

// What the card found at start is what the settings writer merges against:
// the rows as the file held them (before any unit was mended, those without
// an id included), and the ids of the rows past its limit.
TEST_F(math_card_test, the_rows_seen_at_start_are_the_files_as_they_were) {
    QList<QStringList> stored{{"MATH:00", "MATH:00", "1"}, {"", "dropped", "2", "arb.unit"}};
    for (int i = 2; i < math_card::max_channels + 2; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        stored.append({id, id, QString::number(i), QStringLiteral("arb.unit")});
    }
    store_math_rows(stored);
    math_card card(config.get(), 1, &colours);
    const auto& seen = card.rows_seen_at_start();
    ASSERT_EQ(seen.loaded.size(), math_card::max_channels);
    EXPECT_EQ(seen.loaded.at(0).unit, QString());
    EXPECT_EQ(seen.loaded.at(1).name, QStringLiteral("dropped"));
    EXPECT_EQ(seen.left_in_file, (QStringList{"MATH:100", "MATH:101"}));
}

TEST_F(math_card_test, only_the_last_row_can_be_deleted_and_its_number_returns) {
    math_card card(config.get(), 1, &colours);
    for (int i = 0; i < 3; ++i) {
        card.add()->click();
    }
    ASSERT_EQ(ids_of(card), (QStringList{"MATH:00", "MATH:01", "MATH:02"}));
    EXPECT_FALSE(card.table_rows().at(0).delete_button->isEnabled());
    EXPECT_FALSE(card.table_rows().at(1).delete_button->isEnabled());
    EXPECT_TRUE(card.table_rows().at(2).delete_button->isEnabled());
    card.delete_channel(QStringLiteral("MATH:00"));  // not the last: nothing happens
    EXPECT_EQ(card.defs().size(), 3);
    QSignalSpy changed(&card, &math_card::math_channel_defs_changed);
    card.table_rows().at(2).delete_button->click();
    EXPECT_EQ(ids_of(card), (QStringList{"MATH:00", "MATH:01"}));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_TRUE(card.table_rows().at(1).delete_button->isEnabled());
    card.add()->click();
    EXPECT_EQ(card.defs().last().id, QStringLiteral("MATH:02"));
}

TEST_F(math_card_test, a_deleted_channel_leaves_no_alias_or_view_choices_for_the_next_one) {
    math_card card(config.get(), 1, &colours);
    card.add()->click();
    auto row = card.table_rows().first();
    row.alias_edit->setText(QStringLiteral("Dew point"));
    Q_EMIT row.alias_edit->editingFinished();
    EXPECT_EQ(config->alias(QStringLiteral("MATH:00")), QStringLiteral("Dew point"));
    ASSERT_TRUE(config->graph_checked(QStringLiteral("MATH:00")));
    config->set_source_checked(QStringLiteral("MATH:00"), true);  // ticked in the Logging tab

    QSignalSpy graph(&card, &math_card::graph_channel_toggled);
    row.delete_button->click();
    EXPECT_TRUE(config->alias(QStringLiteral("MATH:00")).isEmpty());
    EXPECT_FALSE(config->source_checked(QStringLiteral("MATH:00")));
    EXPECT_FALSE(config->bigview_checked(QStringLiteral("MATH:00")));
    EXPECT_FALSE(config->graph_checked(QStringLiteral("MATH:00")));
    ASSERT_EQ(graph.size(), 1);
    EXPECT_FALSE(graph.first().at(1).toBool());

    // Unchecked select-all boxes: the new channel starts with nothing inherited.
    card.add()->click();
    card.bigview_select_all()->click();
    card.graph_select_all()->click();
    ASSERT_EQ(card.bigview_select_all()->checkState(), Qt::Unchecked);
    card.add()->click();
    row = card.table_rows().last();
    EXPECT_EQ(row.id, QStringLiteral("MATH:01"));
    EXPECT_EQ(row.alias_edit->text(), QStringLiteral("MATH:01 -- MATH:01"));
    EXPECT_FALSE(row.bigview_check->isChecked());
    EXPECT_FALSE(row.graph_check->isChecked());
}

TEST_F(math_card_test, add_stops_at_one_hundred_channels) {
    math_card card(config.get(), 100000, &colours);
    for (int i = 0; i < 100; ++i) {
        card.add()->click();
    }
    ASSERT_EQ(card.defs().size(), 100);
    EXPECT_EQ(card.defs().last().id, QStringLiteral("MATH:99"));
    QSignalSpy changed(&card, &math_card::math_channel_defs_changed);
    card.add()->click();
    EXPECT_EQ(card.defs().size(), 100);
    EXPECT_EQ(changed.size(), 0);
}

// A stored list longer than the program handles: the first hundred load, one
// warning says so, and an edit leaves the others in the store as they were.
TEST_F(math_card_test, a_longer_stored_list_loads_the_first_hundred_and_an_edit_keeps_the_rest) {
    QList<QStringList> elements;
    for (int i = 0; i < 150; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        elements.append({id, id, QString::number(i), QStringLiteral("arb.unit")});
    }
    store_math_rows(elements);
    sorvik::test_support::log_capture capture;
    math_card card(config.get(), 100000, &colours);
    EXPECT_EQ(card.defs().size(), 100);
    EXPECT_EQ(card.defs().last().id, QStringLiteral("MATH:99"));
    EXPECT_EQ(capture.count_containing("settings hold 150 math channels, more than the 100 this program handles: the "
                                       "first 100 are loaded, the other 50 stay in the settings file untouched"),
              1U);
    card.add()->click();
    EXPECT_EQ(card.defs().size(), 100);

    // Two edits in a row (the last row deleted, then the list sent again).
    sorvik::view::core::settings_writer writer;
    QList<math_channel_def> defs = card.defs();
    defs.removeLast();
    writer.on_math_channels_changed(defs);
    writer.flush();
    writer.on_math_channels_changed(defs);
    writer.flush();

    QSettings settings;
    const int n = settings.beginReadArray(QStringLiteral("mathChannels"));
    ASSERT_EQ(n, 149);
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        const int element = i < 99 ? i : i + 1;
        EXPECT_EQ(settings.value(QStringLiteral("id")).toString(), elements.at(element).at(0)) << i;
        EXPECT_EQ(settings.value(QStringLiteral("expression")).toString(), elements.at(element).at(2)) << i;
    }
    settings.endArray();
}

// The stored count is checked against the entries the file holds: the entries
// present load, and a count that does not fit them gets one warning.
TEST_F(math_card_test, a_stored_count_that_does_not_fit_the_entries_is_refused_once) {
    struct row {
        const char* name;
        std::optional<QString> size;  // none: no count stored
        QList<int> entries;           // the file's entry numbers (from 1), each a channel
        QStringList loaded;
        const char* warning;  // the one warning, or nullptr for none
    };
    const std::vector<row> rows = {
        {"count of two thousand million beside one entry",
         QStringLiteral("2000000000"),
         {1},
         {"MATH:01"},
         "settings: 'mathChannels/size' holds '2000000000', which is not within 0 to 1: the count of the entries "
         "present, 1, is used"},
        {"count that is not a number",
         QStringLiteral("abc"),
         {1},
         {"MATH:01"},
         "settings: 'mathChannels/size' holds 'abc', which is not a whole number: the count of the entries present, "
         "1, is used"},
        {"negative count",
         QStringLiteral("-1"),
         {1, 2},
         {"MATH:01", "MATH:02"},
         "settings: 'mathChannels/size' holds '-1', which is not within 0 to 2"},
        {"no count", std::nullopt, {1, 2}, {"MATH:01", "MATH:02"}, nullptr},
        {"count short of a stray entry", QStringLiteral("2"), {1, 2, 4}, {"MATH:01", "MATH:02"}, nullptr},
        {"count over a gap", QStringLiteral("3"), {1, 3}, {"MATH:01", "MATH:03"}, nullptr},
    };
    for (const auto& r : rows) {
        {
            QSettings settings;
            settings.clear();
            if (r.size) {
                settings.setValue(QStringLiteral("mathChannels/size"), *r.size);
            }
            for (const int e : r.entries) {
                const QString id = QStringLiteral("MATH:%1").arg(e, 2, 10, QLatin1Char('0'));
                settings.setValue(QStringLiteral("mathChannels/%1/id").arg(e), id);
                settings.setValue(QStringLiteral("mathChannels/%1/expression").arg(e), QStringLiteral("1"));
            }
            settings.sync();
        }
        sorvik::test_support::log_capture capture;
        math_card card(config.get(), 100000, &colours);
        EXPECT_EQ(ids_of(card), r.loaded) << r.name;
        EXPECT_EQ(capture.count_containing("mathChannels/size"), r.warning != nullptr ? 1U : 0U) << r.name;
        if (r.warning != nullptr) {
            EXPECT_EQ(capture.count_containing(r.warning), 1U) << r.name;
        }
        EXPECT_EQ(capture.count_containing("math channels, more than"), 0U) << r.name;
    }
}

TEST_F(math_card_test, stored_list_round_trip_through_the_settings_writer) {
    store_math_rows({{"MATH:00", "MATH:00", "[E1:00] + 1", "\u00B0C"},
                     {"", "dropped", "1", "arb.unit"},
                     {"MATH:01", "MATH:01", "2 * 3"}});  // no unit
    {
        math_card card(config.get(), 1, &colours);
        QSignalSpy changed(&card, &math_card::math_channel_defs_changed);
        ASSERT_EQ(ids_of(card), (QStringList{"MATH:00", "MATH:01"}));
        EXPECT_EQ(card.defs().at(0).expression, QStringLiteral("[E1:00] + 1"));
        EXPECT_EQ(card.defs().at(0).unit, QStringLiteral("\u00B0C"));
        EXPECT_EQ(card.defs().at(1).unit, QStringLiteral("arb.unit"));
        // The corrected unit is announced once control is back in the event loop.
        ASSERT_TRUE(test::wait_until([&] { return changed.size() > 0; }));
        const auto announced = changed.first().first().value<QList<math_channel_def>>();
        EXPECT_EQ(announced.at(1).unit, QStringLiteral("arb.unit"));

        sorvik::view::core::settings_writer writer;
        writer.on_math_channels_changed(announced);
        writer.flush();
    }
    math_card again(config.get(), 1, &colours);
    ASSERT_EQ(ids_of(again), (QStringList{"MATH:00", "MATH:01"}));
    EXPECT_EQ(again.defs().at(1).expression, QStringLiteral("2 * 3"));
    EXPECT_EQ(again.defs().at(1).unit, QStringLiteral("arb.unit"));
    EXPECT_EQ(again.defs().at(0).unit, QStringLiteral("\u00B0C"));
}

// A stored expression of several lines is used whole, so it is shown whole.
TEST_F(math_card_test, a_stored_expression_of_several_lines_shows_every_line) {
    const QString stored = QStringLiteral("[SIM0001:00]\n+ 100\n* 2");
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), stored}});
    math_card card(config.get(), 100000, &colours);
    card.show();
    ASSERT_EQ(card.table_rows().size(), 1);
    const expression_editor* editor = card.table_rows().first().editor;
    EXPECT_EQ(editor->text(), stored);
    auto* input = editor->input_widget();
    QTextCursor end(input->document());
    end.movePosition(QTextCursor::End);
    EXPECT_LE(input->cursorRect(end).bottom(), input->viewport()->height());
    QTextCursor start(input->document());
    EXPECT_GE(input->cursorRect(start).top(), 0);

    // A new row, for typed text, has one line.
    card.add()->click();
    EXPECT_EQ(card.table_rows().last().editor->input_widget()->height(), expression_editor::single_line_height);
}

// Stands in for the math processor: records every definition list it is given.
class recording_processor : public QObject {
    Q_OBJECT
    Q_PROPERTY(int eval_timeout_ms READ eval_timeout CONSTANT)
public:
    explicit recording_processor(int limit_ms) : limit(limit_ms) {}
    int eval_timeout() const { return limit; }
    QList<QList<math_channel_def>> received;
    // What the row computes now: its expression, or "" while it is not
    // computed (the expression it goes on with is still sent).
    QString expression_of(const QString& id) const {
        for (const auto& d : received.isEmpty() ? QList<math_channel_def>{} : received.last()) {
            if (d.id == id) {
                return d.suspended ? QString() : d.expression;
            }
        }
        return QStringLiteral("<none>");
    }
    QString sent_expression_of(const QString& id) const {
        for (const auto& d : received.isEmpty() ? QList<math_channel_def>{} : received.last()) {
            if (d.id == id) {
                return d.expression;
            }
        }
        return QStringLiteral("<none>");
    }
    int restarts_asked = 0;
Q_SIGNALS:
    void worker_restarts_stopped(bool stopped);
public Q_SLOTS:
    void set_defs(QList<sorvik::view::core::math_channel_def> defs) { received.append(defs); }
    void restart_worker() { ++restarts_asked; }

private:
    int limit;
};

// A stored expression of any length goes to the processor whole; the log line
// that says what the card sent quotes it cut.
TEST_F(math_card_test, a_long_stored_expression_is_sent_whole_and_logged_cut) {
    const QString expression = QString(100'000, QLatin1Char('1'));
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), expression}});
    sorvik::test_support::log_capture capture;
    math_card card(config.get(), 1, &colours);
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    ASSERT_TRUE(test::wait_until([&] { return processor.sent_expression_of(QStringLiteral("MATH:00")) == expression; }));
    std::size_t said = 0;
    for (const std::string& message : capture.messages()) {
        if (message.find("push_defs_to_processor: id=MATH:00") != std::string::npos) {
            ++said;
            EXPECT_LT(message.size(), 400U) << message.substr(0, 400);
            EXPECT_NE(message.find(std::string(79, '1') + "\u2026\""), std::string::npos) << message.substr(0, 400);
        }
    }
    EXPECT_GE(said, 1U) << capture.dump().substr(0, 2000);
}

// A text whose check could not run (its worker stopped answering, and the new
// one tried after it ended at once) is neither passed nor refused: the row
// goes on computing its last checked expression, which is also what the
// settings keep, and says so; once a text passes, it runs. Also after a
// refused text, whose row had stopped.
// Types `text` into the row's editor while no worker answers: the running
// worker is stopped and the one tried after it ends at once, so the text's
// check cannot run. `before` runs just before the text is typed. True once
// the editor says the text is not checked.
::testing::AssertionResult type_while_no_worker_answers(math_card& card, expression_editor* editor, const QString& text,
                                                        const std::function<void()>& before = {}) {
    const qint64 worker = card.checker()->worker_process_id();
    if (worker <= 0) {
        return ::testing::AssertionFailure() << "no worker";
    }
    if (::kill(static_cast<pid_t>(worker), SIGSTOP) != 0) {
        return ::testing::AssertionFailure() << "the worker could not be stopped";
    }
    const test::stand_in_worker ends_at_once(QStringLiteral("exit 3\n"));
    if (before) {
        before();
    }
    editor->set_expression(text);
    const bool answered = test::wait_until([&] { return editor->unchecked(); }, 60000);
    return answered ? ::testing::AssertionSuccess()
                    : ::testing::AssertionFailure() << "the text was not left unchecked";
}

// While a check waits, the note names the expression that runs meanwhile,
// cut on a whole character: an emoji astride the cut is left out rather
// than split in two.
TEST_F(math_card_test, the_running_expression_is_named_cut_on_a_whole_character) {
    const QString head = QStringLiteral("[A:00] * 2 + 0 * ('") + QString(59, QLatin1Char('x'));
    ASSERT_EQ(head.size(), 78);
    const QString expression = head + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("').length");
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), expression}});
    math_card card(config.get(), 1, &colours);
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    const auto& row = card.table_rows().first();
    const QString id = QStringLiteral("MATH:00");
    ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == expression; }));
    row.editor->set_recheck_pauses(3'600'000, 3'600'000);
    ASSERT_TRUE(type_while_no_worker_answers(card, row.editor, QStringLiteral("[A:00] * 3")));
    const QString said = row.editor->warning()->text();
    EXPECT_TRUE(said.contains(head.toHtmlEscaped() + QChar(0x2026) + QLatin1Char('.'))) << said.toStdString();
    for (qsizetype i = 0; i < said.size(); ++i) {
        ASSERT_FALSE(said[i].isHighSurrogate() && (i + 1 == said.size() || !said[i + 1].isLowSurrogate())) << i;
    }
}

TEST_F(math_card_test, a_text_whose_check_could_not_run_leaves_the_last_checked_one_running) {
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), QStringLiteral("[A:00] * 2")}});
    math_card card(config.get(), 1, &colours);
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    QSignalSpy stored(&card, &math_card::math_channel_defs_changed);
    const auto& row = card.table_rows().first();
    // Here the text is not checked again meanwhile (see the next test).
    row.editor->set_recheck_pauses(3'600'000, 3'600'000);
    const QString id = QStringLiteral("MATH:00");
    ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }));

    for (const char* before : {"", "[A:00] +"}) {
        SCOPED_TRACE(before);
        if (*before != 0) {
            row.editor->set_expression(QString::fromUtf8(before));
            ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id).isEmpty(); }));
            ASSERT_TRUE(row.editor->validation_error_shown_now());
            // Stopped, with the expression whose series it goes on with.
            EXPECT_EQ(processor.sent_expression_of(id), QStringLiteral("[A:00] * 2"));
        }
        ASSERT_TRUE(type_while_no_worker_answers(card, row.editor, QStringLiteral("[A:00] * 3"), [&] {
            processor.received.clear();
            stored.clear();
        }));
        EXPECT_FALSE(row.editor->validation_error_shown_now());
        // The definitions reach the processor queued, as they cross to its thread.
        EXPECT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }))
            << processor.expression_of(id).toStdString();
        EXPECT_EQ(card.defs().first().expression, QStringLiteral("[A:00] * 2"));
        for (const auto& emitted : stored) {
            EXPECT_EQ(emitted.at(0).value<QList<math_channel_def>>().first().expression, QStringLiteral("[A:00] * 2"));
        }
        const QString said = row.editor->warning()->text();
        EXPECT_TRUE(said.contains(QStringLiteral("The expression could not be checked")) &&
                    said.contains(QStringLiteral(
                        "Not checked yet: until it is, the row computes its last checked expression, [A:00] * 2.")))
            << said.toStdString();
        EXPECT_TRUE(row.editor->warning()->isVisibleTo(&card));

        // The next text is checked by a new worker, and runs once it passes.
        row.editor->set_expression(QStringLiteral("[A:00] * 4"));
        ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 4"); }));
        EXPECT_FALSE(row.editor->unchecked());
        EXPECT_FALSE(row.editor->warning()->isVisibleTo(&card));
        EXPECT_EQ(card.defs().first().expression, QStringLiteral("[A:00] * 4"));
        row.editor->set_expression(QStringLiteral("[A:00] * 2"));
        ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }));
    }
}

// A processor that stopped starting its worker has the card show a button
// that asks it to try again; the button goes once it does.
TEST_F(math_card_test, a_restart_button_stands_while_the_math_worker_is_not_restarted) {
    math_card card(config.get(), 100000, &colours);
    recording_processor processor(10);
    card.set_math_processor(&processor);
    card.show();
    EXPECT_FALSE(card.restart()->isVisible());
    Q_EMIT processor.worker_restarts_stopped(true);
    EXPECT_TRUE(card.restart()->isVisible());
    card.restart()->click();
    EXPECT_TRUE(test::wait_until([&] { return processor.restarts_asked == 1; }));
    Q_EMIT processor.worker_restarts_stopped(false);
    EXPECT_FALSE(card.restart()->isVisible());
}

TEST_F(math_card_test, stored_texts_reach_the_processor_only_after_their_check_passed) {
    QList<QStringList> elements;
    for (int i = 0; i < 20; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        elements.append({id, id, i == 7 ? QStringLiteral("nope + 1") : QStringLiteral("%1 + 1").arg(i)});
    }
    store_math_rows(elements);
    math_card card(config.get(), 1, &colours);
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    // The twenty checks run off the GUI thread, one after another in the
    // worker: sent, not answered, when the card has its processor. (How many
    // are answered by the next look depends on the machine's speed.)
    EXPECT_TRUE(card.checker()->running() || card.checker()->waiting() > 0);
    // The card takes the processor's limit for its checks.
    EXPECT_EQ(card.eval_limit(), 5000);
    EXPECT_EQ(card.table_rows().first().editor->eval_limit(), 5000);
    // Nothing has been checked yet: the processor computes no expression.
    ASSERT_TRUE(test::wait_until([&] { return !processor.received.isEmpty(); }));
    for (const auto& d : processor.received.first()) {
        EXPECT_TRUE(d.suspended) << d.id.toStdString();
    }
    ASSERT_TRUE(test::wait_until([&] {
        return !card.checker()->running() && card.checker()->waiting() == 0 &&
               processor.expression_of(QStringLiteral("MATH:19")) == QStringLiteral("19 + 1");
    }));
    EXPECT_EQ(processor.expression_of(QStringLiteral("MATH:00")), QStringLiteral("0 + 1"));
    EXPECT_EQ(processor.expression_of(QStringLiteral("MATH:07")), QString());
    EXPECT_TRUE(card.table_rows().at(7).editor->validation_error_shown_now());
    EXPECT_EQ(card.defs().at(7).expression, QStringLiteral("nope + 1"));  // the stored text stays
}

// A text that crashes the script engine (here with the engine's value stack
// made small, as an environment may set it) is checked with fresh workers
// until it has ended two of them; meanwhile the row computes its last
// checked expression, and then the text is refused as any other.
TEST_F(math_card_test, a_text_that_crashes_the_engine_is_refused_and_the_row_runs_on_meanwhile) {
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), QStringLiteral("[A:00] * 2")}});
    math_card card(config.get(), 1, &colours);
    recording_processor processor(3'600'000);
    card.set_math_processor(&processor);
    const QString id = QStringLiteral("MATH:00");
    ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }));

    const test::stand_in_worker small_stack(QStringLiteral("QV4_JS_MAX_STACK_SIZE=1048576 exec \"$worker\" \"$@\"\n"));

    // The next check starts a worker with the small stack.
    ::kill(static_cast<pid_t>(card.checker()->worker_process_id()), SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return card.checker()->worker_process_id() == 0; }));
    const auto& row = card.table_rows().first();
    processor.received.clear();
    row.editor->set_expression(QStringLiteral("JSON.parse('[' + '1,'.repeat(3e5) + '1]').length + [A:00]"));
    ASSERT_TRUE(test::wait_until([&] { return row.editor->validation_error_shown_now(); }, 60000));
    EXPECT_TRUE(row.editor->warning()->text().contains(QStringLiteral("Equation crashes the script engine")))
        << row.editor->warning()->text().toStdString();
    // Until the verdict, what the processor got ran the last checked text;
    // from it, the row stops, as for any refused text.
    ASSERT_FALSE(processor.received.isEmpty());
    for (qsizetype k = 0; k + 1 < processor.received.size(); ++k) {
        for (const auto& d : processor.received.at(k)) {
            EXPECT_EQ(d.expression, QStringLiteral("[A:00] * 2"));
        }
    }
    EXPECT_EQ(processor.expression_of(id), QString());
    EXPECT_EQ(processor.sent_expression_of(id), QStringLiteral("[A:00] * 2"));
    EXPECT_EQ(card.defs().first().expression, QStringLiteral("[A:00] * 2"));
}

// Stored texts need no typing pause: once the card has its processor (and
// its limit), every stored row is checked, however long the pause.
TEST_F(math_card_test, stored_texts_are_checked_without_a_typing_pause) {
    store_math_rows(
        {{"MATH:00", "MATH:00", "1 + 1"}, {"MATH:01", "MATH:01", "2 * 3"}, {"MATH:02", "MATH:02", "[A:00]"}});
    math_card card(config.get(), 100'000'000, &colours);
    for (const auto& row : card.table_rows()) {
        EXPECT_TRUE(row.editor->check_scheduled());
    }
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    ASSERT_TRUE(test::wait_until([&] {
        return processor.expression_of(QStringLiteral("MATH:00")) == QStringLiteral("1 + 1") &&
               processor.expression_of(QStringLiteral("MATH:01")) == QStringLiteral("2 * 3") &&
               processor.expression_of(QStringLiteral("MATH:02")) == QStringLiteral("[A:00]");
    }));
    for (const auto& row : card.table_rows()) {
        EXPECT_FALSE(row.editor->check_scheduled());
    }
}

// A check not answered for long says so, with what the row computes
// meanwhile; one that could not run at all (two workers that never answer)
// leaves the last checked expression running and is tried again after a
// pause, and then its text runs. The screen and the settings agree all along.
TEST_F(math_card_test, a_check_that_cannot_be_answered_is_said_and_tried_again) {
    store_math_rows({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), QStringLiteral("[A:00] * 2")}});
    math_card card(config.get(), 1, &colours);
    recording_processor processor(5000);
    card.set_math_processor(&processor);
    QSignalSpy stored(&card, &math_card::math_channel_defs_changed);
    const auto& row = card.table_rows().first();
    const QString id = QStringLiteral("MATH:00");
    ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }));
    // Reply bound: about 4 s.
    card.checker()->set_idle_limit(2000);
    row.editor->set_recheck_pauses(500, 500);

    // The next two workers never say a word; the third is the real one.
    ::kill(static_cast<pid_t>(card.checker()->worker_process_id()), SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return card.checker()->worker_process_id() == 0; }));
    const test::stand_in_worker silent_twice(
        QStringLiteral("if [ $(wc -l < \"$starts\") -le 2 ]; then exec sleep 600; fi\nexec \"$worker\" \"$@\"\n"));

    processor.received.clear();
    stored.clear();
    row.editor->set_expression(QStringLiteral("[A:00] * 3"));
    const QString running =
        QStringLiteral("Not checked yet: until it is, the row computes its last checked expression, [A:00] * 2.");
    ASSERT_TRUE(test::wait_until([&] {
        const QString said = row.editor->warning()->text();
        return said.contains(QStringLiteral("Checking the expression\u2026 (no answer for ")) && said.contains(running);
    })) << row.editor->warning()->text().toStdString();
    ASSERT_TRUE(test::wait_until([&] { return row.editor->unchecked(); }, 60000));
    const QString said = row.editor->warning()->text();
    EXPECT_TRUE(said.contains(QStringLiteral("The expression could not be checked: the math worker did not answer.")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(running)) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Checked again in "))) << said.toStdString();
    EXPECT_FALSE(row.editor->validation_error_shown_now());
    EXPECT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 2"); }));
    EXPECT_EQ(card.defs().first().expression, QStringLiteral("[A:00] * 2"));
    EXPECT_TRUE(stored.isEmpty());

    // Tried again: the third worker answers, and the new text runs.
    ASSERT_TRUE(test::wait_until([&] { return processor.expression_of(id) == QStringLiteral("[A:00] * 3"); }, 30000))
        << row.editor->warning()->text().toStdString();
    EXPECT_FALSE(row.editor->unchecked());
    EXPECT_FALSE(row.editor->recheck_scheduled());
    EXPECT_EQ(card.defs().first().expression, QStringLiteral("[A:00] * 3"));
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(stored.last().at(0).value<QList<math_channel_def>>().first().expression, QStringLiteral("[A:00] * 3"));
    EXPECT_EQ(silent_twice.starts(), 3);
}

TEST_F(math_card_test, select_all_boxes_follow_the_rows) {
    store_math_rows({{"MATH:00", "MATH:00", ""}, {"MATH:01", "MATH:01", ""}, {"MATH:02", "MATH:02", ""}});
    config->set_bigview_checked(QStringLiteral("MATH:00"), true);
    math_card card(config.get(), 100000, &colours);
    EXPECT_EQ(card.bigview_select_all()->checkState(), Qt::PartiallyChecked);
    QSignalSpy bigview(&card, &math_card::bigview_channel_toggled);
    const int header_updates = card.header_updates();
    card.bigview_select_all()->click();
    ASSERT_EQ(bigview.size(), 2);
    EXPECT_EQ(bigview.first().at(0).toString(), QStringLiteral("MATH:01"));
    EXPECT_EQ(card.bigview_select_all()->checkState(), Qt::Checked);
    // The header is set once for the rows it ticks, not once per row over every row.
    EXPECT_EQ(card.header_updates() - header_updates, 1);
    card.bigview_select_all()->click();
    EXPECT_EQ(card.bigview_select_all()->checkState(), Qt::Unchecked);
    EXPECT_FALSE(card.table_rows().at(0).bigview_check->isChecked());
}

TEST_F(math_card_test, alias_field_shows_the_default_label_when_cleared) {
    math_card card(config.get(), 100000, &colours);
    card.add()->click();
    auto* edit = card.table_rows().first().alias_edit;
    edit->setText(QStringLiteral("  Boiler  "));
    Q_EMIT edit->editingFinished();
    EXPECT_EQ(config->alias(QStringLiteral("MATH:00")), QStringLiteral("Boiler"));
    EXPECT_EQ(edit->text(), QStringLiteral("Boiler"));
    edit->clear();
    Q_EMIT edit->editingFinished();
    EXPECT_TRUE(config->alias(QStringLiteral("MATH:00")).isEmpty());
    EXPECT_EQ(edit->text(), QStringLiteral("MATH:00 -- MATH:00"));
    edit->setText(QStringLiteral("MATH:00 -- MATH:00"));
    Q_EMIT edit->editingFinished();
    EXPECT_TRUE(config->alias(QStringLiteral("MATH:00")).isEmpty());
}

// Runs the real math processor on a thread of its own, wired as the program wires it.
class processor_fixture {
public:
    // The card takes the processor's limit for its checks: room enough for a
    // plain expression on a loaded machine, short enough for the endless one.
    explicit processor_fixture(math_card& card, int limit_ms = 500) {
        processor = new math_processor(10, limit_ms);
        processor->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, processor, &math_processor::start);
        QObject::connect(&thread, &QThread::finished, processor, &QObject::deleteLater);
        QObject::connect(processor, &math_processor::math_channels_updated, &card,
                         &math_card::on_math_channels_updated);
        thread.start();
        card.set_math_processor(processor);
    }
    ~processor_fixture() {
        thread.quit();
        thread.wait();
    }
    void feed(const QString& id, double value) {
        channel_snapshot s;
        s.channel_id = id;
        s.value = value;
        s.valid = true;
        QMetaObject::invokeMethod(processor, "on_channels_updated", Qt::QueuedConnection,
                                  Q_ARG(QString, id.section(':', 0, 0)),
                                  Q_ARG(QList<sorvik::view::core::channel_snapshot>, {s}));
    }

    QThread thread;
    math_processor* processor = nullptr;
};

TEST_F(math_card_test, rows_drive_the_real_math_processor) {
    math_card card(config.get(), 1, &colours);
    processor_fixture fixture(card);
    EXPECT_EQ(card.eval_limit(), 500);  // one limit for the checks and the processor
    fixture.feed(QStringLiteral("E1:00"), 5.0);
    card.add()->click();
    card.add()->click();
    const auto rows = card.table_rows();
    rows.at(0).editor->set_expression(QStringLiteral("[E1:00] * 2"));
    // Validates with 1.0 in place of the reference, never ends with the real value.
    rows.at(1).editor->set_expression(QStringLiteral("[E1:00] > 2 ? (function(){ for(;;){} })() : 1"));

    const bool shown = test::wait_until([&] {
        card.refresh_values();
        return rows.at(0).current_label->text() == QStringLiteral("10.000") &&
               rows.at(1).editor->warning()->text().contains(QStringLiteral("Equation too slow"));
    });
    EXPECT_TRUE(shown) << rows.at(0).current_label->text().toStdString();
    EXPECT_EQ(rows.at(1).current_label->text(), QStringLiteral("No Data"));

    // An expression that stops validating is not evaluated any more and its
    // row no longer shows the last value as live.
    QSignalSpy failed(rows.at(0).editor, &expression_editor::validation_failed);
    rows.at(0).editor->set_expression(QStringLiteral("[E1:00] *"));
    ASSERT_TRUE(test::wait_until([&] { return failed.size() > 0; }));
    EXPECT_EQ(card.defs().at(0).expression, QStringLiteral("[E1:00] * 2"));  // the stored text stays
    EXPECT_TRUE(test::wait_until([&] {
        card.refresh_values();
        return rows.at(0).current_label->text() == QStringLiteral("No Data");
    }));
}

// A refused text on the way (a character deleted, then typed again) stops the
// row, but the same checked expression back goes on with its series: the
// minimum and maximum stand, and the processor begins no new series.
TEST_F(math_card_test, a_refused_text_on_the_way_back_to_the_same_expression_keeps_the_series) {
    math_card card(config.get(), 1, &colours);
    processor_fixture fixture(card);
    fixture.feed(QStringLiteral("E1:00"), 5.0);
    card.add()->click();
    const auto& row = card.table_rows().first();
    row.editor->set_expression(QStringLiteral("[E1:00] * 2"));
    const auto shows = [&](const QString& text) {
        return test::wait_until([&] {
            card.refresh_values();
            return row.current_label->text() == text;
        });
    };
    ASSERT_TRUE(shows(QStringLiteral("10.000")));
    fixture.feed(QStringLiteral("E1:00"), 6.0);
    ASSERT_TRUE(shows(QStringLiteral("12.000")));
    const std::uint64_t series = card.table_rows().first().series;
    ASSERT_NE(series, 0U);

    QSignalSpy failed(row.editor, &expression_editor::validation_failed);
    row.editor->set_expression(QStringLiteral("[E1:00] *"));
    ASSERT_TRUE(test::wait_until([&] { return failed.size() > 0; }));
    ASSERT_TRUE(shows(QStringLiteral("No Data")));
    fixture.feed(QStringLiteral("E1:00"), 5.5);
    row.editor->set_expression(QStringLiteral("[E1:00] * 2"));
    ASSERT_TRUE(shows(QStringLiteral("11.000")));
    EXPECT_EQ(card.table_rows().first().series, series);
    EXPECT_EQ(row.min_label->text(), QStringLiteral("10.000"));
    EXPECT_EQ(row.max_label->text(), QStringLiteral("12.000"));

    // Another checked expression is another series.
    row.editor->set_expression(QStringLiteral("[E1:00] * 3"));
    ASSERT_TRUE(shows(QStringLiteral("16.500")));
    EXPECT_NE(card.table_rows().first().series, series);
    EXPECT_EQ(row.min_label->text(), QStringLiteral("16.500"));
}

TEST_F(math_card_test, help_page_follows_the_theme_and_keeps_percent_signs) {
    const QString light = sorvik::view::ui::math_channel_help_html(colours.light_palette(), &colours);
    const QString dark = sorvik::view::ui::math_channel_help_html(colours.dark_palette(), &colours);
    EXPECT_TRUE(light.contains(colours.code_block_bg(colours.light_palette()).name()));
    EXPECT_TRUE(dark.contains(colours.code_block_bg(colours.dark_palette()).name()));
    EXPECT_TRUE(light.contains(QStringLiteral("Modulo (%)")));
    EXPECT_TRUE(light.contains(QStringLiteral("(\u00B0C, K, %, ppm")));
    EXPECT_TRUE(light.contains(QStringLiteral("'Overpass Mono', monospace")));
    EXPECT_TRUE(light.contains(QStringLiteral("[E01234:01] &gt; 10 ? 1 : 0")));

    QWidget parent;
    QDialog* dialog = sorvik::view::ui::make_math_channel_help(&parent, &colours);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Math Channel Help"));
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_NE(dialog->findChild<QTextBrowser*>(), nullptr);
}

// From the keyboard the help page is reached: Tab from Close lands on the
// help text, named, and Tab from there goes back to Close; no stop in between
// is without a name.
TEST_F(math_card_test, tab_from_close_reaches_the_help_text) {
    QApplication::setStyle(sorvik::view::core::theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    const auto restore = qScopeGuard([] { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); });
    QWidget parent;
    parent.setPalette(colours.light_palette());
    QDialog* dialog = sorvik::view::ui::make_math_channel_help(&parent, &colours);
    dialog->show();
    QApplication::setActiveWindow(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    auto* browser = dialog->findChild<QTextBrowser*>();
    auto* close = dialog->findChild<QPushButton*>();
    ASSERT_NE(browser, nullptr);
    ASSERT_NE(close, nullptr);
    close->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(close->hasFocus());
    const auto name_of = [](QWidget* w) {
        QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
        return a ? a->text(QAccessible::Name) : QString();
    };
    QStringList stops;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        stops << QStringLiteral("%1 \"%2\"").arg(now ? now->metaObject()->className() : "nothing", name_of(now));
        EXPECT_FALSE(name_of(now).isEmpty()) << stops.join(QStringLiteral(", ")).toStdString();
        if (i == 0) {
            // The help text shows that it has the focus: the focus mark around it.
            QApplication::processEvents();
            const QImage shot = browser->grab().toImage();
            const QColor edge = shot.pixelColor(shot.width() / 2, 0);
            const QColor page = dialog->palette().color(QPalette::Window);
            EXPECT_GE(sorvik::view::core::theme::contrast(edge, page), 3.0) << edge.name().toStdString();
            if (qEnvironmentVariableIsSet("HELP_SHOT")) dialog->grab().save(qEnvironmentVariable("HELP_SHOT"));
        }
    }
    EXPECT_EQ(stops.at(0), QStringLiteral("QTextBrowser \"Math Channel Help\"")) << stops.join(", ").toStdString();
    EXPECT_EQ(stops.at(1), QStringLiteral("QPushButton \"Close\"")) << stops.join(", ").toStdString();
    EXPECT_EQ(stops.at(2), stops.at(0));
    dialog->close();
}

// The limit of math channels is said in the window, not only in the program's
// log: the stored rows it leaves in the settings file, and that Add adds no
// row past it (its tooltip and description say why).
QLabel* limit_note(const math_card& card) { return card.findChild<QLabel*>(QStringLiteral("math_row_limit_note")); }

TEST_F(math_card_test, the_row_limit_is_said_in_the_card) {
    {
        math_card card(config.get(), 100000, &colours);
        card.show();
        for (int i = 0; i < 99; ++i) {
            card.add()->click();
        }
        EXPECT_FALSE(limit_note(card)->isVisible());
        EXPECT_TRUE(card.add()->accessibleDescription().isEmpty());
        card.add()->click();
        ASSERT_EQ(card.defs().size(), 100);
        EXPECT_TRUE(limit_note(card)->isVisible());
        EXPECT_EQ(limit_note(card)->text(),
                  QStringLiteral("100 math channels are the most there can be: delete one to add another."));
        EXPECT_EQ(card.add()->toolTip(), limit_note(card)->text());
        EXPECT_EQ(card.add()->accessibleDescription(), limit_note(card)->text());
    }
    QList<QStringList> elements;
    for (int i = 0; i < 150; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        elements.append({id, id, QString::number(i), QStringLiteral("arb.unit")});
    }
    store_math_rows(elements);
    math_card card(config.get(), 100000, &colours);
    card.show();
    EXPECT_TRUE(limit_note(card)->isVisible());
    EXPECT_TRUE(limit_note(card)->text().startsWith(
        QStringLiteral("The settings hold 50 more math channels than the 100 this program handles: they are not "
                       "loaded, and stay in the settings file untouched.")))
        << limit_note(card)->text().toStdString();
    // The hundred loaded fill the card: Add adds none, and the note says so too.
    QApplication::processEvents();
    EXPECT_TRUE(limit_note(card)->text().endsWith(
        QStringLiteral("100 math channels are the most there can be: delete one to add another.")))
        << limit_note(card)->text().toStdString();
}

}  // namespace

#include "test_math_card.moc"
