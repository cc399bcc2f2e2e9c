// Source card: routing, drawing, aliases, toggles, and both dialogs with the
// exact command documents they send.

#include <gtest/gtest.h>

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QFocusEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>
#include <QLayout>
#include <QToolButton>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/source_boxes.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_columns.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using namespace std::chrono_literals;

namespace {

struct box_log {
    QStringList warnings;
    QStringList questions;
    bool answer = true;
};

class source_card_test : public ::testing::Test {
protected:
    void SetUp() override {
        t::app();
        t::load_embedded_fonts();
        QSettings().clear();
        config = std::make_unique<core::app_config>(nullptr);
        ui::source_boxes::set_warning([this](QWidget*, const QString& title, const QString& text) {
            boxes.warnings << title + QStringLiteral(": ") + text;
        });
        ui::source_boxes::set_confirm([this](QWidget*, const QString& title, const QString& text) {
            boxes.questions << title + QStringLiteral(": ") + text;
            return boxes.answer;
        });
    }
    void TearDown() override {
        ui::source_boxes::set_warning({});
        ui::source_boxes::set_confirm({});
    }

    std::unique_ptr<ui::source_card> make_card(const core::device_info& info, std::chrono::milliseconds timeout = 10s) {
        auto card = std::make_unique<ui::source_card>(config.get(), info, timeout, &theme, nullptr);
        QObject::connect(card.get(), &ui::source_card::command_requested, card.get(),
                         [this](const QString& json) { sent << json; });
        return card;
    }

    core::theme theme;
    std::unique_ptr<core::app_config> config;
    QStringList sent;
    box_log boxes;
};

core::device_info calibration_device() {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 2);
    d.channels[0].key = QStringLiteral("temperature");
    d.channels[0].has_user_calibration = true;
    d.channels[0].has_set_user_calibration = true;
    return d;
}

core::device_info gas_device(const QString& zam) {
    core::device_info d = t::make_device(QStringLiteral("G00001"), 1);
    d.channels[0].key = QStringLiteral("co2");
    d.channels[0].has_asc_support = zam == QLatin1String("100");
    d.channels[0].has_frc_support = zam == QLatin1String("100");
    d.channels[0].has_kz_support = zam == QLatin1String("200");
    d.channels[0].zam_version = zam;
    return d;
}

TEST_F(source_card_test, readings_follow_the_apply_calibration_choice) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    config->set_apply_calibration(QStringLiteral("E01234:01"), false);
    card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    card->on_channels_updated(QStringLiteral("E01234"),
                              {t::reading("E01234:00", 1.0), t::reading("E01234:00_nc", 2.0),
                               t::reading("E01234:01", 3.0), t::reading("E01234:01_nc", 4.0)});
    card->on_channels_updated(QStringLiteral("OTHER"), {t::reading("E01234:00", 99.0)});
    card->refresh_values();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), QStringLiteral("1.000"));
    EXPECT_EQ(card->channel_rows()[1].value_label->text(), QStringLiteral("4.000"));
}

// The texts of a row can be selected with the mouse, but a label is made
// selectable (with the text document that costs) only once the pointer enters it.
TEST_F(source_card_test, labels_become_selectable_when_the_pointer_enters) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    const ui::channel_row& row = card->channel_rows()[1];
    for (QLabel* label : {row.id_label, row.description_label, row.value_label, row.minimum_label}) {
        EXPECT_FALSE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(label, &enter);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

TEST_F(source_card_test, minimum_and_maximum_take_every_reading_and_follow_unit_changes) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 1));
    const auto& row = card->channel_rows()[0];
    for (double v : {20.0, 19.0, 25.5}) {
        card->on_channels_updated("E01234", {t::reading("E01234:00", v)});
        card->refresh_values();
    }
    // Readings replaced before the tick count all the same; the tick draws them.
    card->on_channels_updated("E01234", {t::reading("E01234:00", -50.0)});
    card->on_channels_updated("E01234", {t::reading("E01234:00", 40.0)});
    card->on_channels_updated("E01234", {t::reading("E01234:00", 19.0)});
    EXPECT_EQ(row.minimum_label->text(), "19.000");
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "19.000");
    EXPECT_EQ(row.minimum_label->text(), "-50.000");
    EXPECT_EQ(row.maximum_label->text(), "40.000");

    // Reset, then 10 and 30 in degrees Celsius; then readings in Fahrenheit.
    row.reset_button->click();
    EXPECT_EQ(row.minimum_label->text(), "---");
    for (double v : {10.0, 30.0}) {
        card->on_channels_updated("E01234", {t::reading("E01234:00", v)});
        card->refresh_values();
    }
    card->on_channels_updated("E01234", {t::reading("E01234:00", 68.0, QStringLiteral("\u00B0F"))});
    card->refresh_values();
    EXPECT_EQ(row.minimum_label->text(), "50.000");
    EXPECT_EQ(row.maximum_label->text(), "86.000");
    EXPECT_EQ(row.displayed_unit, QStringLiteral("\u00B0F"));

    // Invalid readings keep the extremes and show the error text or "No Data".
    row.reset_button->click();
    core::channel_snapshot bad;
    bad.channel_id = "E01234:00";
    card->on_channels_updated("E01234", {bad});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "No Data");
    bad.error = "Sensor error";
    card->on_channels_updated("E01234", {bad});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "Sensor error");
    EXPECT_EQ(row.minimum_label->text(), "---");
    config->set_display_digits(1);
    EXPECT_EQ(row.minimum_label->text(), "---");
}

// Min/Max follow the unit of the readings: converted when every extreme converts,
// started again from the next reading when one does not (a placeholder of no unit
// that the device sent before its first reading, a temperature below absolute zero
// kept in °C). A number never stands beside a unit it is not in.
TEST_F(source_card_test, minimum_and_maximum_never_stand_under_a_unit_they_are_not_in) {
    const QString raw = QStringLiteral("(raw)");
    const QString deg_c = QStringLiteral("\u00B0C");
    const QString deg_f = QStringLiteral("\u00B0F");
    const QString kelvin = QStringLiteral("K");
    struct unit_case {
        const char* name;
        QList<QPair<double, QString>> readings;
        const char* minimum;
        const char* maximum;
    };
    const unit_case cases[] = {
        {"a raw placeholder before the first reading",
         {{0.0, raw}, {14000.0, deg_c}, {14001.0, deg_c}},
         "14000.000",
         "14001.000"},
        {"below absolute zero, then in the display unit again",
         {{-380.0, deg_c}, {-390.0, deg_c}, {68.0, deg_f}},
         "68.000",
         "68.000"},
        {"in the display unit, then below absolute zero", {{68.0, deg_f}, {-380.0, deg_c}}, "-380.000", "20.000"},
        {"a unit each converts to", {{10.0, deg_c}, {30.0, deg_c}, {300.0, kelvin}}, "283.150", "303.150"},
        {"unit texts the model does not know",
         {{5.0, QStringLiteral("furlongs")}, {6.0, QStringLiteral("chains")}},
         "6.000",
         "6.000"},
    };
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = make_card(t::make_device(QStringLiteral("E01234"), 1));
        const auto& row = card->channel_rows()[0];
        for (const auto& [value, unit] : c.readings) {
            card->on_channels_updated("E01234", {t::reading("E01234:00", value, unit)});
            card->refresh_values();
        }
        EXPECT_EQ(row.displayed_unit, c.readings.last().second);
        EXPECT_EQ(row.minimum_label->text(), c.minimum);
        EXPECT_EQ(row.maximum_label->text(), c.maximum);
    }
}

// A reading out of range in the chosen unit (below absolute zero in K) shows as out
// of range under that unit, the first reading of the row included; Min/Max skip
// such readings and never start again for them.
TEST_F(source_card_test, a_reading_out_of_range_shows_under_the_chosen_unit_and_min_max_skip_it) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 1));
    const auto& row = card->channel_rows()[0];
    const auto beyond = [] {
        core::channel_snapshot s = t::reading("E01234:00", std::nan(""), QStringLiteral("K"));
        s.valid = false;
        s.unconverted = true;
        s.error = QStringLiteral("Out Of Range");
        return s;
    };
    card->on_channels_updated("E01234", {beyond()});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "Out Of Range");
    EXPECT_EQ(row.displayed_unit, "K");
    EXPECT_EQ(row.minimum_label->text(), "---");
    for (const double v : {0.74, 16.015, std::nan(""), 3.0, std::nan(""), std::nan("")}) {
        card->on_channels_updated("E01234", {std::isnan(v) ? beyond() : t::reading("E01234:00", v, "K")});
        card->refresh_values();
        EXPECT_EQ(row.displayed_unit, "K");
    }
    EXPECT_EQ(row.value_label->text(), "Out Of Range");
    EXPECT_EQ(row.minimum_label->text(), "0.740");
    EXPECT_EQ(row.maximum_label->text(), "16.015");
    card->mark_disconnected();
    EXPECT_EQ(row.value_label->text(), "Out Of Range") << "no number once it went away";
    EXPECT_EQ(row.displayed_unit, "K");
}

// A poller's repeat of a reading it delivered before is no new reading: after the
// extremes restart (calibration switched off), a repeat of the reading before the
// switch, stamped anew, does not bring the old value back.
TEST_F(source_card_test, a_repeated_reading_does_not_count_again_after_a_restart) {
    auto card = make_card(calibration_device());
    const auto& row = card->channel_rows()[0];
    core::channel_snapshot before = t::reading("E01234:00_nc", 50.0);
    config->set_apply_calibration("E01234:00", false);
    EXPECT_EQ(row.minimum_label->text(), "---");
    core::channel_snapshot repeat = before;
    repeat.timestamp = QDateTime::currentDateTimeUtc().addSecs(1);
    repeat.repeat = true;
    card->on_channels_updated("E01234", {repeat});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "50.000");
    EXPECT_EQ(row.minimum_label->text(), "---");
    core::channel_snapshot next = t::reading("E01234:00_nc", 20.0);
    next.timestamp = repeat.timestamp;
    card->on_channels_updated("E01234", {next});
    card->refresh_values();
    EXPECT_EQ(row.minimum_label->text(), "20.000");
    EXPECT_EQ(row.maximum_label->text(), "20.000");
}

// A reading without a value names a unit too, and it may not be the row's (a
// peer's error in its own unit): the row keeps its unit, so Min/Max and the
// calibration points stay in it, and the good readings after it count as before.
TEST_F(source_card_test, a_reading_without_a_value_keeps_the_rows_unit_and_extremes) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 1));
    const auto& row = card->channel_rows()[0];
    const QString kpa = QStringLiteral("kPa");
    for (double v : {100.0, 101.0}) {
        card->on_channels_updated("E01234", {t::reading("E01234:00", v, kpa)});
        card->refresh_values();
    }
    core::channel_snapshot bad;
    bad.channel_id = "E01234:00";
    bad.unit = QStringLiteral("Pa");
    for (const QString& error : {QStringLiteral("Sensor error"), QString()}) {
        SCOPED_TRACE(error.isEmpty() ? "no value" : "error");
        bad.error = error;
        card->on_channels_updated("E01234", {bad});
        card->refresh_values();
        EXPECT_EQ(row.value_label->text(), error.isEmpty() ? QStringLiteral("No Data") : error);
        EXPECT_EQ(row.displayed_unit, kpa);
        EXPECT_EQ(row.unit_box->currentData().toString(), kpa);
        EXPECT_EQ(row.minimum_label->text(), "100.000");
        EXPECT_EQ(row.maximum_label->text(), "101.000");
    }
    card->on_channels_updated("E01234", {t::reading("E01234:00", 100.5, kpa)});
    card->refresh_values();
    EXPECT_EQ(row.displayed_unit, kpa);
    EXPECT_EQ(row.minimum_label->text(), "100.000");
    EXPECT_EQ(row.maximum_label->text(), "101.000");
}
// Altitudes are re-based to the reference pressure: a new reference restarts their
// extremes, and a reading taken under the old one (still the latest of a slow device,
// or on its way) does not bring the old extremes back. Other channels keep theirs.
TEST_F(source_card_test, altitude_extremes_restart_when_the_reference_changes) {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 2);
    d.channels[0].key = QStringLiteral("altitude");
    auto card = make_card(d);
    const auto& altitude = card->channel_rows()[0];
    const auto& other = card->channel_rows()[1];
    const auto at = [](const QString& id, double v, const QDateTime& when) {
        core::channel_snapshot s = t::reading(id, v, QStringLiteral("m"));
        s.timestamp = when;
        return s;
    };
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    for (double v : {120.0, 80.0}) {
        card->on_channels_updated("E01234", {at("E01234:00", v, before), at("E01234:01", v, before)});
        card->refresh_values();
    }
    EXPECT_EQ(altitude.maximum_label->text(), "120.000");

    config->set_ref_slp(95.0);
    EXPECT_EQ(altitude.minimum_label->text(), "---");
    EXPECT_EQ(altitude.maximum_label->text(), "---");
    EXPECT_EQ(other.maximum_label->text(), "120.000");
    // The latest reading is still one under the old reference, or one on its way:
    // shown, not counted.
    card->on_channels_updated("E01234", {at("E01234:00", 80.0, before)});
    card->refresh_values();
    EXPECT_EQ(altitude.value_label->text(), "80.000");
    EXPECT_EQ(altitude.maximum_label->text(), "---");

    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    card->on_channels_updated("E01234", {at("E01234:00", 570.0, after)});
    card->refresh_values();
    EXPECT_EQ(altitude.minimum_label->text(), "570.000");
    EXPECT_EQ(altitude.maximum_label->text(), "570.000");
}

// The restart is told from the readings by the steady clock when they carry it:
// after the wall clock stepped back, a reading stamped before the restart is
// still one taken after it, and one taken before it stays out however its
// stamp reads.
TEST_F(source_card_test, extremes_restart_by_the_steady_clock_through_a_step_of_the_wall_clock) {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 1);
    d.channels[0].key = QStringLiteral("altitude");
    auto card = make_card(d);
    const auto& altitude = card->channel_rows()[0];
    const auto at = [](double v, const QDateTime& when, std::int64_t taken_ns) {
        core::channel_snapshot s = t::reading(QStringLiteral("E01234:00"), v, QStringLiteral("m"));
        s.timestamp = when;
        s.taken_ns = taken_ns;
        return s;
    };
    const std::int64_t taken_before = core::snapshot_clock_ns();
    card->on_channels_updated("E01234", {at(120.0, QDateTime::currentDateTimeUtc(), taken_before)});
    card->refresh_values();
    config->set_ref_slp(95.0);
    EXPECT_EQ(altitude.maximum_label->text(), "---");

    // Taken before the restart, stamped by a clock that stepped forward.
    card->on_channels_updated("E01234", {at(130.0, QDateTime::currentDateTimeUtc().addSecs(3600), taken_before + 1)});
    card->refresh_values();
    EXPECT_EQ(altitude.maximum_label->text(), "---");
    // Taken after it, stamped by a clock that stepped back ten minutes.
    card->on_channels_updated("E01234",
                              {at(570.0, QDateTime::currentDateTimeUtc().addSecs(-600), core::snapshot_clock_ns())});
    card->refresh_values();
    EXPECT_EQ(altitude.minimum_label->text(), "570.000");
    EXPECT_EQ(altitude.maximum_label->text(), "570.000");
}

TEST_F(source_card_test, alias_placeholders_pad_ids_to_the_longest_without_alias) {
    core::device_info d = t::make_device(QStringLiteral("E1"), 3);
    d.channels[0].id = "E1:0";
    d.channels[1].id = "E1:000";
    d.channels[2].id = "E1:00000";
    config->set_alias("E1:00000", "Boiler");
    auto card = make_card(d);
    const auto& rows = card->channel_rows();
    EXPECT_EQ(rows[0].alias_editor->text(), "E1:0   -- Channel 0");
    EXPECT_EQ(rows[1].alias_editor->text(), "E1:000 -- Channel 1");
    EXPECT_EQ(rows[2].alias_editor->text(), "Boiler");

    // Clearing the custom alias brings its row into the padding.
    rows[2].alias_editor->setText(QString());
    emit rows[2].alias_editor->editingFinished();
    EXPECT_EQ(config->alias("E1:00000"), QString());
    EXPECT_EQ(rows[0].alias_editor->text(), "E1:0     -- Channel 0");
    EXPECT_EQ(rows[2].alias_editor->text(), "E1:00000 -- Channel 2");
}

TEST_F(source_card_test, select_all_ticks_every_row_and_emits) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 3));
    QSignalSpy spy(card.get(), &ui::source_card::bigview_channel_toggled);
    card->channel_rows()[1].bigview_box->setChecked(true);
    EXPECT_EQ(card->bigview_header_box()->checkState(), Qt::PartiallyChecked);
    const int header_updates = card->header_updates();
    card->bigview_header_box()->click();
    EXPECT_EQ(card->bigview_header_box()->checkState(), Qt::Checked);
    EXPECT_FALSE(card->bigview_header_box()->isTristate());
    // The header is set once for the rows it ticks, not once per row over every row.
    EXPECT_EQ(card->header_updates() - header_updates, 1);
    EXPECT_EQ(spy.size(), 3);
    EXPECT_TRUE(config->bigview_checked("E01234:02"));
}

TEST_F(source_card_test, descriptions_from_the_device_are_plain_text) {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 2);
    d.channels[0].description = "<img src='x'><b>bold</b>";
    d.channels[1].key = "type_k_thermocouple";
    auto card = make_card(d);
    EXPECT_EQ(card->channel_rows()[0].description_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->channel_rows()[1].description_label->textFormat(), Qt::RichText);
    EXPECT_TRUE(card->channel_rows()[1].description_text.contains("#ffff00"));
    config->set_thermocouple_color_system(1);
    EXPECT_TRUE(card->channel_rows()[1].description_text.contains("#40ab45"));
    EXPECT_TRUE(card->channel_rows()[1].description_text.contains("#ffffff"));
}

// A description column narrower than its texts: each cut with an ellipsis, the
// thermocouple's badge kept whole before its cut word, the header too; the whole
// text is in the tooltip and is the cell's name for a screen reader. Wide again,
// every text is whole and has neither.
TEST_F(source_card_test, a_cut_description_is_whole_in_its_tooltip_and_for_a_screen_reader) {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 2);
    d.channels[0].description = QStringLiteral("Atmospheric pressure");
    d.channels[0].type = QStringLiteral("Pressure");
    d.channels[1].key = QStringLiteral("type_k_thermocouple");
    auto card = make_card(d);
    const ui::channel_row& plain = card->channel_rows()[0];
    const ui::channel_row& badge = card->channel_rows()[1];
    QLabel* header = nullptr;
    for (QLabel* label : card->findChildren<QLabel*>(QStringLiteral("source_head"))) {
        if (label->text().contains(QStringLiteral("Descr"))) header = label;
    }
    ASSERT_NE(header, nullptr);
    const QString ellipsis(QChar(0x2026));

    card->set_flexible_column_width(ui::least_flexible_column_width);
    EXPECT_TRUE(plain.description_label->text().endsWith(ellipsis)) << plain.description_label->text().toStdString();
    EXPECT_EQ(plain.description_label->toolTip(), "Atmospheric pressure");
    EXPECT_EQ(plain.description_label->accessibleName(), "Atmospheric pressure");
    EXPECT_EQ(plain.type_label->accessibleName(), "Type: Pressure");
    EXPECT_EQ(header->toolTip(), "Description");
    EXPECT_EQ(header->accessibleName(), "Description");
    EXPECT_EQ(header->width(), ui::least_flexible_column_width);
    // "Type-K Thermocouple" is wider than the usual least width too.
    card->set_flexible_column_width(ui::min_flexible_column_width);
    EXPECT_TRUE(badge.description_label->text().startsWith(
        badge.description_text.left(badge.description_text.lastIndexOf(QLatin1Char('>')) + 1)))
        << badge.description_label->text().toStdString();
    EXPECT_TRUE(badge.description_label->text().endsWith(ellipsis)) << badge.description_label->text().toStdString();
    EXPECT_EQ(badge.description_label->toolTip(), "Type-K Thermocouple");
    EXPECT_EQ(badge.description_label->accessibleName(), "Type-K Thermocouple");

    card->set_flexible_column_width(ui::max_flexible_column_width);
    for (const QLabel* label : {plain.description_label, plain.type_label, badge.description_label, header}) {
        EXPECT_TRUE(label->toolTip().isEmpty()) << label->text().toStdString();
        EXPECT_TRUE(label->accessibleName().isEmpty()) << label->text().toStdString();
    }
    EXPECT_EQ(plain.description_label->text(), "Atmospheric pressure");
    EXPECT_EQ(badge.description_label->text(), badge.description_text);
    EXPECT_EQ(header->text(), "<b>Description</b>");
}

// A card made and never resized cuts its type line in the small font that
// line is shown in, as it cuts it when the column changes later: as much of
// the type shows as fits.
TEST_F(source_card_test, the_type_line_is_cut_in_its_own_font_from_the_start) {
    core::device_info d = t::make_device(QStringLiteral("E01234"), 1);
    d.channels[0].type = QStringLiteral("Temperature of the inner chamber near the outlet valve");
    auto card = make_card(d);
    const ui::channel_row& row = card->channel_rows()[0];
    ASSERT_NE(row.type_label, nullptr);
    // The font it is shown in.
    row.type_label->ensurePolished();
    const QString expected =
        QFontMetrics(row.type_label->font()).elidedText(row.type_text, Qt::ElideRight, row.type_label->width());
    EXPECT_EQ(row.type_label->text(), expected);
    EXPECT_NE(row.type_label->text(), row.type_text);
}

// How QLabel decides: plain format, or automatic format on text that does not look like markup.
bool shows_literally(const QLabel* label) {
    return label->textFormat() == Qt::PlainText ||
           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

TEST_F(source_card_test, serial_product_ids_and_units_from_devices_are_plain_text) {
    const QString serial = QStringLiteral("<b>E0</b>");
    const QString product = QStringLiteral("<font color=red>Prod</font><img src=x>");
    const QString unit = QStringLiteral("<i>u</i>");
    core::device_info d = calibration_device();
    d.serial = serial;
    d.product = product;
    d.channels[0].id = serial + QStringLiteral(":00<br>");
    auto card = make_card(d);

    // The title badge.
    bool badge_found = false;
    for (const QLabel* label : card->findChildren<QLabel*>()) {
        if (label->text() != serial + QStringLiteral(" : ") + product) continue;
        badge_found = true;
        EXPECT_TRUE(shows_literally(label));
    }
    EXPECT_TRUE(badge_found);
    card->mark_disconnected();
    for (const QLabel* label : card->findChildren<QLabel*>()) {
        if (label->text().contains(product)) {
            EXPECT_TRUE(shows_literally(label));
        }
    }
    // The id cell, whole or cut.
    EXPECT_TRUE(shows_literally(card->channel_rows()[0].id_label));

    // The calibration dialog's unit labels.
    auto live = make_card(d);
    live->on_channels_updated(serial, {t::reading(d.channels[0].id, 20.0, unit)});
    live->refresh_values();
    int unit_labels = 0;
    t::when_dialog_shows("calibration_dialog", [&](QDialog* dialog) {
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() != unit) continue;
            ++unit_labels;
            EXPECT_TRUE(shows_literally(label));
        }
        dialog->reject();
    });
    live->channel_rows()[0].action_button->click();
    EXPECT_EQ(unit_labels, 6);  // three points, sensed and calibrated
}

TEST_F(source_card_test, gas_button_depends_on_the_sensor_series) {
    auto supported = make_card(gas_device("100"));
    ASSERT_NE(supported->channel_rows()[0].action_button, nullptr);
    EXPECT_TRUE(supported->channel_rows()[0].action_button->isEnabled());
    core::device_info d = gas_device("300");
    d.channels[0].has_asc_support = true;
    auto unsupported = make_card(d);
    EXPECT_FALSE(unsupported->channel_rows()[0].action_button->isEnabled());
    EXPECT_EQ(unsupported->channel_rows()[0].action_button->toolTip(), "Not supported by this application version.");
}

// A device that goes away (unplugged, its hub's link lost, switched off: one
// removal for every kind) leaves its last value greyed with its unit and the
// time it was read, and its Min/Max; a channel that never had a reading says so.
TEST_F(source_card_test, disconnect_and_revive) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    core::channel_snapshot last = t::reading("E01234:00", 5.0);
    last.timestamp = QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5), Qt::UTC);
    card->on_channels_updated("E01234", {last});
    card->refresh_values();
    const QString unit = card->channel_rows()[0].unit_box->currentText();
    ASSERT_FALSE(unit.isEmpty());
    card->mark_disconnected();
    const ui::channel_row& row = card->channel_rows()[0];
    EXPECT_EQ(row.value_label->text(), "5.000");
    EXPECT_FALSE(row.value_label->isEnabled());
    const QString read_at = last.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(row.value_label->toolTip(), "Not current: last reading at " + read_at);
    EXPECT_EQ(row.unit_box->currentText(), unit);
    EXPECT_EQ(row.minimum_label->text(), "5.000");
    EXPECT_EQ(row.maximum_label->text(), "5.000");
    EXPECT_EQ(card->channel_rows()[1].value_label->text(), "No Data");
    EXPECT_TRUE(card->channel_rows()[1].value_label->isEnabled());
    EXPECT_FALSE(card->try_update_device(t::make_device(QStringLiteral("E01234"), 3)));
    EXPECT_TRUE(card->try_update_device(t::make_device(QStringLiteral("E01234"), 2)));
    EXPECT_FALSE(card->disconnected());
}

// A device named again while its card still shows it (a new poller reports
// the same serial with no removal in between): the old reading is not
// current, so the card shows it greyed until the device sends a new one. Its
// Min/Max go on.
TEST_F(source_card_test, revived_without_a_disconnection_greys_the_old_reading_and_keeps_min_max) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    card->on_channels_updated("E01234", {t::reading("E01234:00", 5.0)});
    card->refresh_values();
    ASSERT_EQ(card->channel_rows()[0].value_label->text(), "5.000");
    ASSERT_FALSE(card->disconnected());

    EXPECT_TRUE(card->try_update_device(t::make_device(QStringLiteral("E01234"), 2)));
    card->refresh_values();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "5.000");
    EXPECT_FALSE(card->channel_rows()[0].value_label->isEnabled());
    EXPECT_EQ(card->channel_rows()[0].minimum_label->text(), "5.000");
    EXPECT_EQ(card->channel_rows()[0].maximum_label->text(), "5.000");

    card->on_channels_updated("E01234", {t::reading("E01234:00", 9.0)});
    card->refresh_values();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "9.000");
    EXPECT_EQ(card->channel_rows()[0].minimum_label->text(), "5.000");
    EXPECT_EQ(card->channel_rows()[0].maximum_label->text(), "9.000");
}

// A reading past the poller's freshness bound keeps its value in view, greyed,
// with the time it was read; it is no extreme, and the next reading, a
// disconnection or a unit display never leaves the mark behind.
TEST_F(source_card_test, a_stale_reading_stays_greyed_with_its_time_until_the_next) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 2));
    const ui::channel_row& row = card->channel_rows()[0];
    card->on_channels_updated("E01234", {t::reading("E01234:00", 21.554)});
    card->refresh_values();
    EXPECT_TRUE(row.value_label->isEnabled());
    EXPECT_TRUE(row.value_label->toolTip().isEmpty());

    core::channel_snapshot silent = t::reading("E01234:00", 21.554);
    silent.timestamp = QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5), Qt::UTC);
    silent.valid = false;
    silent.stale = true;
    card->on_channels_updated("E01234", {silent});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "21.554");
    EXPECT_FALSE(row.value_label->isEnabled());
    const QString read_at = silent.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(row.value_label->toolTip(), "Not current: last reading at " + read_at);
    EXPECT_TRUE(card->channel_rows()[1].value_label->isEnabled()) << "only that channel";

    // A stale value is no new extreme.
    silent.value = 99.0;
    card->on_channels_updated("E01234", {silent});
    card->refresh_values();
    EXPECT_EQ(row.maximum_label->text(), "21.554");

    card->on_channels_updated("E01234", {t::reading("E01234:00", 22.0)});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "22.000");
    EXPECT_TRUE(row.value_label->isEnabled());
    EXPECT_TRUE(row.value_label->toolTip().isEmpty());

    card->on_channels_updated("E01234", {silent});
    card->refresh_values();
    EXPECT_FALSE(row.value_label->isEnabled());
    card->mark_disconnected();
    EXPECT_EQ(row.value_label->text(), "99.000");
    EXPECT_FALSE(row.value_label->isEnabled());
    EXPECT_EQ(row.value_label->toolTip(), "Not current: last reading at " + read_at);
}

// A device announced with a value that is already too old: the first thing
// the card gets is the stale reading, which still says what unit it is in.
TEST_F(source_card_test, a_first_reading_that_is_already_stale_shows_its_unit) {
    auto card = make_card(t::make_device(QStringLiteral("E01234"), 1));
    const ui::channel_row& row = card->channel_rows()[0];
    core::channel_snapshot silent = t::reading("E01234:00", 70.5, QStringLiteral("\u00B0F"));
    silent.timestamp = QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5), Qt::UTC);
    silent.valid = false;
    silent.stale = true;
    card->on_channels_updated("E01234", {silent});
    card->refresh_values();
    EXPECT_EQ(row.value_label->text(), "70.500");
    EXPECT_FALSE(row.value_label->isEnabled());
    EXPECT_EQ(row.unit_box->currentData().toString(), QStringLiteral("\u00B0F"));
}

// ---- user calibration dialog ----

struct calibration_case {
    const char* name;
    QStringList fields;  // sensed 1, calibrated 1, sensed 2, calibrated 2, sensed 3, calibrated 3
    const char* expected;
};

TEST_F(source_card_test, calibration_sends_exact_documents) {
    const calibration_case cases[] = {
        {"two points",
         {"1", "1.5", "20", "21", "", ""},
         R"({"command":"set_user_calibration","payload":{"channel":"temperature","points":[{"x":1,"y":1.5},{"x":20,"y":21}],"serial":"E01234","unit":"°C"}})"},
        {"second row only",
         {"", "", "2", "3", "", ""},
         R"({"command":"set_user_calibration","payload":{"channel":"temperature","points":[{"x":2,"y":3}],"serial":"E01234","unit":"°C"}})"},
        {"small and large, written out",
         {"0.0000015", "-2500000", "", "", "", ""},
         R"({"command":"set_user_calibration","payload":{"channel":"temperature","points":[{"x":1.5e-06,"y":-2500000}],"serial":"E01234","unit":"°C"}})"},
        {"all empty after confirm",
         {"", "", "", "", "", ""},
         R"({"command":"clear_all_user_calibration","payload":{"serial":"E01234"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        auto card = make_card(calibration_device());
        card->on_channels_updated("E01234", {t::reading("E01234:00", 20.0)});
        card->refresh_values();
        ui::source_card* raw = card.get();
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            for (int i = 0; i < 6; ++i) {
                const QString name = QStringLiteral("%1_%2").arg(i % 2 == 0 ? "sensed" : "calibrated").arg(i / 2 + 1);
                d->findChild<QLineEdit*>(name)->setText(c.fields[i]);
            }
            QTimer::singleShot(20, raw, [raw] { raw->update_channel_calibration("temperature", {}, "°C"); });
            d->findChild<QPushButton*>("ok")->click();
            EXPECT_FALSE(d->isVisible());
        });
        card->channel_rows()[0].action_button->click();
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0], QString::fromUtf8(c.expected));
        EXPECT_TRUE(card->pending_calibration_keys().isEmpty());
        EXPECT_EQ(card->open_dialog(), nullptr);
    }
}

// The device's points come in their own unit: the dialog shows them in the row's
// unit when each converts, and in their own unit, named beside them and sent with
// them, when one does not (a point below absolute zero to °F).
TEST_F(source_card_test, calibration_points_stand_beside_the_unit_they_are_in) {
    struct points_case {
        const char* name;
        QList<QPointF> points;
        const char* unit;
        const char* first_sensed;
    };
    const points_case cases[] = {
        {"each converts", {{20, 21}, {30, 31}}, "\u00B0F", "68"},
        {"one below absolute zero", {{-280, -279}, {20, 21}}, "\u00B0C", "-280"},
    };
    for (const points_case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        core::device_info d = calibration_device();
        d.channels[0].calibration_points = c.points;
        d.channels[0].calibration_unit = QStringLiteral("\u00B0C");
        auto card = make_card(d);
        card->on_channels_updated("E01234", {t::reading("E01234:00", 70.0, QStringLiteral("\u00B0F"))});
        card->refresh_values();
        ui::source_card* raw = card.get();
        QStringList units;
        QString sensed;
        t::when_dialog_shows("calibration_dialog", [&](QDialog* dialog) {
            sensed = dialog->findChild<QLineEdit*>("sensed_1")->text();
            for (const QLabel* label : dialog->findChildren<QLabel*>()) {
                if (label->text().contains(QChar(0x00B0))) units << label->text();
            }
            QTimer::singleShot(20, raw, [raw] { raw->update_channel_calibration("temperature", {}, "\u00B0C"); });
            dialog->findChild<QPushButton*>("ok")->click();
        });
        card->channel_rows()[0].action_button->click();
        EXPECT_EQ(sensed, QString::fromUtf8(c.first_sensed));
        units.removeDuplicates();
        EXPECT_EQ(units, QStringList{QString::fromUtf8(c.unit)});
        ASSERT_EQ(sent.size(), 1);
        EXPECT_TRUE(sent[0].contains(QStringLiteral("\"unit\":\"%1\"").arg(QString::fromUtf8(c.unit))))
            << sent[0].toStdString();
    }
}

TEST_F(source_card_test, clearing_all_asks_naming_every_channel_and_no_sends_nothing) {
    auto card = make_card(calibration_device());
    boxes.answer = false;
    t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
        d->findChild<QPushButton*>("ok")->click();
        EXPECT_TRUE(d->isVisible());
        d->reject();
    });
    card->channel_rows()[0].action_button->click();
    EXPECT_TRUE(sent.isEmpty());
    ASSERT_EQ(boxes.questions.size(), 1);
    EXPECT_TRUE(boxes.questions[0].contains("temperature"));
    EXPECT_TRUE(boxes.questions[0].contains("ch1"));
    EXPECT_TRUE(boxes.questions[0].contains("E01234"));
}

TEST_F(source_card_test, invalid_or_half_filled_rows_are_refused_until_fixed) {
    auto card = make_card(calibration_device());
    ui::source_card* raw = card.get();
    t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
        auto* s1 = d->findChild<QLineEdit*>("sensed_1");
        auto* c1 = d->findChild<QLineEdit*>("calibrated_1");
        auto* s2 = d->findChild<QLineEdit*>("sensed_2");
        auto* c2 = d->findChild<QLineEdit*>("calibrated_2");
        auto* notice = d->findChild<QLabel*>("notice");
        auto* ok = d->findChild<QPushButton*>("ok");
        s1->setText("2");  // calibrated partner missing
        s2->setText("-");  // partial entry, partner empty
        ok->click();
        EXPECT_FALSE(ok->isEnabled());
        ASSERT_TRUE(t::wait_until([&] { return notice->isVisible(); }));
        EXPECT_FALSE(c1->styleSheet().isEmpty());
        EXPECT_FALSE(s2->styleSheet().isEmpty());
        EXPECT_TRUE(c2->styleSheet().isEmpty());
        // A second OK still refuses: nothing is written as 0.
        ok->click();
        ASSERT_TRUE(t::wait_until([&] { return notice->isVisible() && ok->isEnabled(); }));
        EXPECT_TRUE(sent.isEmpty());
        // Typing clears the notice; a valid set then goes out.
        c1->setText("3");
        EXPECT_FALSE(notice->isVisible());
        s2->clear();
        QTimer::singleShot(20, raw, [raw] { raw->update_channel_calibration("temperature", {{2, 3}}, ""); });
        ok->click();
    });
    card->channel_rows()[0].action_button->click();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].contains(R"("points":[{"x":2,"y":3}])"));
}

// Points typed under each locale: what is sent is what the fields show, read as
// the user meant it, or nothing is sent and the field is flagged.
TEST_F(source_card_test, calibration_points_are_sent_as_shown_in_every_locale) {
    struct row {
        const char* locale;
        const char* sensed;
        const char* calibrated;
        bool sent;
        double x, y;
    };
    const row rows[] = {
        {"C", "99,5", "100,25", true, 99.5, 100.25},
        {"en_US", "99,5", "100.25", true, 99.5, 100.25},
        {"de_DE", "99.5", "100,25", true, 99.5, 100.25},
        {"fr_FR", "99,5", "100.25", true, 99.5, 100.25},
        // A power of ten, as in every other field: refused, never sent as 1500.
        {"de_DE", "1,5e3", "-2,5", false, 0, 0},
        {"C", "1e3", "2", false, 0, 0},
        {"C", "1,000", "2", false, 0, 0},
        {"en_US", "1,000", "2", false, 0, 0},
        {"de_DE", "1.000", "2", false, 0, 0},
        {"de_DE", "1.234,5", "2", false, 0, 0},
        {"fr_FR", "1 000", "2", false, 0, 0},
    };
    const QLocale before;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.locale) + " \"" + r.sensed + "\" \"" + r.calibrated + "\"");
        QLocale::setDefault(QLocale(QString::fromLatin1(r.locale)));
        sent.clear();
        auto card = make_card(calibration_device());
        ui::source_card* raw = card.get();
        QString shown_sensed, shown_calibrated;
        bool flagged = false;
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            auto* s1 = d->findChild<QLineEdit*>("sensed_1");
            auto* c1 = d->findChild<QLineEdit*>("calibrated_1");
            auto* ok = d->findChild<QPushButton*>("ok");
            for (auto [field, typed] : {std::pair{s1, r.sensed}, std::pair{c1, r.calibrated}}) {
                field->clear();
                QTest::keyClicks(field, QString::fromUtf8(typed));
                // Leaving the field rewrites nothing.
                QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
                QApplication::sendEvent(field, &out);
            }
            shown_sensed = s1->text();
            shown_calibrated = c1->text();
            if (r.sent) {
                QTimer::singleShot(20, raw, [raw, r] {
                    raw->update_channel_calibration("temperature", {{r.x, r.y}}, "");
                });
                ok->click();
                return;
            }
            ok->click();
            ASSERT_TRUE(t::wait_until([&] { return d->findChild<QLabel*>("notice")->isVisible(); }));
            flagged = !s1->styleSheet().isEmpty() && c1->styleSheet().isEmpty();
            d->reject();
        });
        card->channel_rows()[0].action_button->click();
        EXPECT_EQ(shown_sensed, QString::fromUtf8(r.sensed));
        EXPECT_EQ(shown_calibrated, QString::fromUtf8(r.calibrated));
        if (!r.sent) {
            EXPECT_TRUE(sent.isEmpty());
            EXPECT_TRUE(flagged);
            continue;
        }
        ASSERT_EQ(sent.size(), 1);
        const QJsonArray points =
            QJsonDocument::fromJson(sent[0].toUtf8()).object().value("payload").toObject().value("points").toArray();
        ASSERT_EQ(points.size(), 1) << sent[0].toStdString();
        EXPECT_DOUBLE_EQ(points[0].toObject().value("x").toDouble(), r.x) << sent[0].toStdString();
        EXPECT_DOUBLE_EQ(points[0].toObject().value("y").toDouble(), r.y) << sent[0].toStdString();
    }
}

// Stored points are shown written out, as a field takes them, whatever their
// size: OK sends them back as they were, never refused for a power of ten.
TEST_F(source_card_test, stored_points_show_without_a_power_of_ten_and_go_back_as_they_were) {
    core::device_info d = calibration_device();
    d.channels[0].calibration_points = {{0.0000015, 2.5e9}, {-0.00012345678, 1.0}};
    d.channels[0].calibration_unit = QStringLiteral("\u00B0C");
    auto card = make_card(d);
    card->on_channels_updated("E01234", {t::reading("E01234:00", 20.0)});
    card->refresh_values();
    ui::source_card* raw = card.get();
    QStringList shown;
    t::when_dialog_shows("calibration_dialog", [&](QDialog* dialog) {
        for (const char* name : {"sensed_1", "calibrated_1", "sensed_2", "calibrated_2"}) {
            shown << dialog->findChild<QLineEdit*>(name)->text();
            // Longer than its field, a number shows its start.
            EXPECT_EQ(dialog->findChild<QLineEdit*>(name)->cursorPosition(), 0) << name;
        }
        // A third point added: the two shown go back with it as they were.
        dialog->findChild<QLineEdit*>("sensed_3")->setText(QStringLiteral("3"));
        dialog->findChild<QLineEdit*>("calibrated_3")->setText(QStringLiteral("4"));
        QTimer::singleShot(20, raw, [raw] { raw->update_channel_calibration("temperature", {}, "\u00B0C"); });
        dialog->findChild<QPushButton*>("ok")->click();
        EXPECT_FALSE(dialog->isVisible());
    });
    card->channel_rows()[0].action_button->click();
    EXPECT_EQ(shown, (QStringList{"0.0000015", "2500000000", "-0.00012345678", "1"}));
    ASSERT_EQ(sent.size(), 1);
    const QJsonArray points =
        QJsonDocument::fromJson(sent[0].toUtf8()).object().value("payload").toObject().value("points").toArray();
    ASSERT_EQ(points.size(), 3) << sent[0].toStdString();
    EXPECT_DOUBLE_EQ(points[0].toObject().value("x").toDouble(), 0.0000015);
    EXPECT_DOUBLE_EQ(points[0].toObject().value("y").toDouble(), 2.5e9);
    EXPECT_DOUBLE_EQ(points[1].toObject().value("x").toDouble(), -0.00012345678);
}

TEST_F(source_card_test, calibration_failure_timeout_and_escape) {
    // Failure from the poller: warning with its text, key released, dialog stays.
    {
        auto card = make_card(calibration_device());
        ui::source_card* raw = card.get();
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            d->findChild<QLineEdit*>("sensed_1")->setText("1");
            d->findChild<QLineEdit*>("calibrated_1")->setText("2");
            QTimer::singleShot(20, raw, [raw] { raw->on_command_failed("device refused"); });
            d->findChild<QPushButton*>("ok")->click();
            EXPECT_TRUE(d->isVisible());
            EXPECT_TRUE(d->findChild<QPushButton*>("ok")->isEnabled());
            EXPECT_TRUE(raw->pending_calibration_keys().isEmpty());
        });
        card->channel_rows()[0].action_button->click();
        ASSERT_EQ(boxes.warnings.size(), 1);
        EXPECT_EQ(boxes.warnings[0], "Calibration Error: device refused");
    }
    // No answer: the time-out message names whole seconds.
    {
        boxes.warnings.clear();
        auto card = make_card(calibration_device(), 2500ms);
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            d->findChild<QLineEdit*>("sensed_1")->setText("1");
            d->findChild<QLineEdit*>("calibrated_1")->setText("2");
            d->findChild<QPushButton*>("ok")->click();
        });
        card->channel_rows()[0].action_button->click();
        ASSERT_EQ(boxes.warnings.size(), 1);
        EXPECT_EQ(boxes.warnings[0], "Calibration Error: Calibration did not apply within 2 seconds.");
        EXPECT_TRUE(card->pending_calibration_keys().isEmpty());
    }
    // Escape during the wait: no message, key released.
    {
        boxes.warnings.clear();
        auto card = make_card(calibration_device());
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            d->findChild<QLineEdit*>("sensed_1")->setText("1");
            d->findChild<QLineEdit*>("calibrated_1")->setText("2");
            QTimer::singleShot(20, d, [d] { QTest::keyClick(d, Qt::Key_Escape); });
            d->findChild<QPushButton*>("ok")->click();
        });
        card->channel_rows()[0].action_button->click();
        EXPECT_TRUE(boxes.warnings.isEmpty());
        EXPECT_TRUE(card->pending_calibration_keys().isEmpty());
        EXPECT_EQ(sent.size(), 3);
    }
}

// The calibration choice of the dialog counts at OK, as its points do: Cancel
// leaves it as it was, and a change of the choice alone sends nothing.
TEST_F(source_card_test, disable_box_counts_at_ok_and_cancel_leaves_it) {
    struct row {
        const char* name;
        bool can_set_points;
        const char* button;
        bool applied_after;
        bool ok_enabled_before_toggle;
    };
    const row rows[] = {
        {"cancel", true, "cancel", true, true},
        {"ok, points as they were", true, "ok", false, true},
        {"cancel, no points to set", false, "cancel", true, false},
        {"ok, no points to set", false, "ok", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QSettings().clear();
        config = std::make_unique<core::app_config>();
        sent.clear();
        core::device_info d = calibration_device();
        d.channels[0].calibration_points = {{1, 2}};
        d.channels[0].has_set_user_calibration = r.can_set_points;
        auto card = make_card(d);
        QSignalSpy spy(config.get(), &core::app_config::apply_calibration_changed);
        bool applied_while_open = false;
        bool ok_enabled_before = false;
        bool ok_enabled_after = false;
        t::when_dialog_shows("calibration_dialog", [&](QDialog* dialog) {
            EXPECT_EQ(dialog->findChild<QLineEdit*>("sensed_1")->text(), "1");
            auto* ok = dialog->findChild<QPushButton*>("ok");
            ok_enabled_before = ok->isEnabled();
            dialog->findChild<QCheckBox*>("disable_calibration")->setChecked(true);
            applied_while_open = !config->apply_calibration("E01234:00");
            ok_enabled_after = ok->isEnabled();
            dialog->findChild<QPushButton*>(r.button)->click();
        });
        card->channel_rows()[0].action_button->click();
        EXPECT_FALSE(applied_while_open) << "the box counts once OK is taken";
        EXPECT_EQ(ok_enabled_before, r.ok_enabled_before_toggle);
        EXPECT_TRUE(ok_enabled_after) << "OK takes the changed choice";
        EXPECT_EQ(config->apply_calibration("E01234:00"), r.applied_after);
        EXPECT_EQ(spy.size(), r.applied_after ? 0 : 1);
        EXPECT_EQ(card->channel_rows()[0].calibration_icon->toolTip(),
                  r.applied_after ? "Calibration active" : "Calibration present but not applied");
        EXPECT_TRUE(sent.isEmpty());
        EXPECT_EQ(card->open_dialog(), nullptr);
    }
}

// Points changed and the box ticked: the choice counts once the device has
// taken the points; a failed set leaves it as it was.
TEST_F(source_card_test, disable_box_with_new_points_counts_once_they_are_confirmed) {
    for (const bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "confirmed" : "refused");
        QSettings().clear();
        config = std::make_unique<core::app_config>();
        sent.clear();
        auto card = make_card(calibration_device());
        ui::source_card* raw = card.get();
        t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
            d->findChild<QLineEdit*>("sensed_1")->setText("1");
            d->findChild<QLineEdit*>("calibrated_1")->setText("2");
            d->findChild<QCheckBox*>("disable_calibration")->setChecked(true);
            if (confirmed) {
                QTimer::singleShot(20, raw, [raw] { raw->update_channel_calibration("temperature", {{1, 2}}, ""); });
            } else {
                QTimer::singleShot(20, raw, [raw] { raw->on_command_failed("device refused"); });
            }
            d->findChild<QPushButton*>("ok")->click();
            if (!confirmed) {
                EXPECT_TRUE(config->apply_calibration("E01234:00"));
                d->findChild<QPushButton*>("cancel")->click();
            }
        });
        card->channel_rows()[0].action_button->click();
        EXPECT_EQ(sent.size(), 1);
        EXPECT_EQ(config->apply_calibration("E01234:00"), !confirmed);
    }
}

// Calibrated and sensed values are two series: after a switch, or new points
// from the device, Min/Max hold the new series' readings alone.
TEST_F(source_card_test, minimum_and_maximum_restart_where_the_values_change_meaning) {
    core::device_info d = calibration_device();
    d.channels[0].calibration_points = {{25, 30}};
    auto card = make_card(d);
    const auto& row = card->channel_rows()[0];
    const auto tick = [&](double calibrated, double sensed) {
        core::channel_snapshot c = t::reading("E01234:00", calibrated);
        core::channel_snapshot n = t::reading("E01234:00_nc", sensed);
        c.timestamp = n.timestamp = QDateTime::currentDateTimeUtc();
        card->on_channels_updated("E01234", {c, n});
        card->refresh_values();
    };
    tick(30.0, 25.0);
    tick(31.0, 26.0);
    EXPECT_EQ(row.minimum_label->text(), "30.000");
    EXPECT_EQ(row.maximum_label->text(), "31.000");

    struct step {
        const char* name;
        std::function<void()> change;
        double calibrated, sensed;  // the next reading
        const char* extreme;        // Min and Max after it
    };
    const step steps[] = {
        {"switched off", [&] { config->set_apply_calibration("E01234:00", false); }, 32.0, 27.0, "27.000"},
        {"switched on by Restore Defaults", [&] { config->restore_defaults(); }, 33.0, 28.0, "33.000"},
        {"new points",
         [&] {
             card->update_channel_calibration("temperature", {{25, 40}}, "\u00B0C");
         },
         43.0, 28.0, "43.000"},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        EXPECT_EQ(row.minimum_label->text(), "---");
        EXPECT_EQ(row.maximum_label->text(), "---");
        tick(s.calibrated, s.sensed);
        EXPECT_EQ(row.minimum_label->text(), s.extreme);
        EXPECT_EQ(row.maximum_label->text(), s.extreme);
    }
    // The same points again (a set confirmed) change nothing.
    tick(44.0, 28.0);
    card->update_channel_calibration("temperature", {{25, 40}}, "\u00B0C");
    EXPECT_EQ(row.minimum_label->text(), "43.000");
    EXPECT_EQ(row.maximum_label->text(), "44.000");
}

TEST_F(source_card_test, card_deleted_during_the_wait_does_not_continue) {
    // No confirmation and no time limit to end the wait: only the card going away can.
    auto* card = make_card(calibration_device(), std::chrono::hours(1)).release();
    QPointer<ui::source_card> guard(card);
    bool still_waiting = false;
    t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
        d->findChild<QLineEdit*>("sensed_1")->setText("1");
        d->findChild<QLineEdit*>("calibrated_1")->setText("2");
        QTimer::singleShot(20, card, [card] { card->deleteLater(); });
        // Ends a wait that outlives its card, so the failure shows instead of a hang.
        QTimer::singleShot(t::scaled_ms(20000), d, [&still_waiting, d] {
            still_waiting = true;
            d->reject();
        });
        d->findChild<QPushButton*>("ok")->click();
    });
    card->channel_rows()[0].action_button->click();
    EXPECT_FALSE(still_waiting) << "the wait for the confirmation went on after its card was deleted";
    EXPECT_TRUE(t::wait_until([&] { return guard.isNull(); }));
    EXPECT_EQ(t::find_dialog("calibration_dialog"), nullptr);
    EXPECT_TRUE(boxes.warnings.isEmpty());
}

// ---- gas sensor settings dialog ----

struct gas_case {
    const char* name;
    const char* zam;
    const char* field;
    const char* text;
    const char* expected;  // empty: refused with "Invalid value"
    const char* locale = "en_US";
};

TEST_F(source_card_test, gas_settings_send_exact_documents) {
    const gas_case cases[] = {
        {"frc low bound", "100", "frc", "400",
         R"({"command":"set_zam_frc","payload":{"serial":"G00001","value":400}})"},
        {"frc high bound", "100", "frc", "2000",
         R"({"command":"set_zam_frc","payload":{"serial":"G00001","value":2000}})"},
        {"frc grouped", "100", "frc", "2,000",
         R"({"command":"set_zam_frc","payload":{"serial":"G00001","value":2000}})"},
        {"frc below", "100", "frc", "399", ""},
        {"frc empty", "100", "frc", "", ""},
        {"kz zero", "200", "kz", "0", R"({"command":"set_zam_kz","payload":{"ppm":0,"serial":"G00001"}})"},
        {"kz grouped", "200", "kz", "2,000", R"({"command":"set_zam_kz","payload":{"ppm":2000,"serial":"G00001"}})"},
        {"kz above", "200", "kz", "220001", ""},
        {"kz grouped, German", "200", "kz", "2.000",
         R"({"command":"set_zam_kz","payload":{"ppm":2000,"serial":"G00001"}})", "de_DE"},
        // A decimal number is no ppm value: never 25.
        {"kz decimal comma, German", "200", "kz", "2,5", "", "de_DE"},
        {"kz decimal point, English", "200", "kz", "2.5", "", "en_US"},
        {"frc below, Arabic", "100", "frc", "\u0663\u0669\u0669", "", "ar_EG"},
        {"kz not a number, Arabic", "200", "kz", "abc", "", "ar_EG"},
        {"kz empty, Arabic", "200", "kz", "", "", "ar_EG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        sent.clear();
        boxes.warnings.clear();
        boxes.questions.clear();
        auto card = make_card(gas_device(c.zam));
        ui::source_card* raw = card.get();
        t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
            EXPECT_EQ(d->findChild<QLineEdit*>("kz") != nullptr, QString(c.zam) == "200");
            EXPECT_EQ(d->findChild<QCheckBox*>("asc") != nullptr, QString(c.zam) == "100");
            auto* field = d->findChild<QLineEdit*>(c.field);
            // Typed, so that a keystroke the field refused would show.
            field->clear();
            for (const QChar ch : QString::fromUtf8(c.text)) {
                QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
            }
            EXPECT_EQ(field->text(), QString::fromUtf8(c.text));
            d->findChild<QPushButton*>(QStringLiteral("set_") + c.field)->click();
            if (*c.expected) {
                EXPECT_FALSE(field->isEnabled());
                EXPECT_FALSE(d->findChild<QPushButton*>("close")->isEnabled());
                raw->on_command_succeeded(QStringLiteral("set_zam_") + c.field);
                EXPECT_TRUE(field->isEnabled());
                EXPECT_EQ(d->findChild<QLabel*>("status")->text(), "Done.");
            }
        });
        card->channel_rows()[0].action_button->click();
        if (*c.expected) {
            ASSERT_EQ(sent.size(), 1);
            EXPECT_EQ(sent[0], QString::fromUtf8(c.expected));
            EXPECT_EQ(boxes.questions.size(), 1);
        } else {
            EXPECT_TRUE(sent.isEmpty());
            ASSERT_EQ(boxes.warnings.size(), 1);
            EXPECT_TRUE(boxes.warnings[0].startsWith("Invalid value: ")) << boxes.warnings[0].toStdString();
            EXPECT_TRUE(boxes.warnings[0].contains("Value must be between")) << boxes.warnings[0].toStdString();
            // It says why: a decimal is no ppm value.
            if (QString::fromUtf8(c.text).contains(QRegularExpression(QStringLiteral("[.,]5$")))) {
                EXPECT_TRUE(boxes.warnings[0].contains("is not a whole number")) << boxes.warnings[0].toStdString();
            }
            // The range once, in the digits the field shows its numbers in.
            EXPECT_EQ(boxes.warnings[0].count(QStringLiteral(" and ")), 1) << boxes.warnings[0].toStdString();
            EXPECT_FALSE(boxes.warnings[0].contains("type a number from")) << boxes.warnings[0].toStdString();
            if (QString(c.locale) == "ar_EG") {
                EXPECT_FALSE(boxes.warnings[0].contains(QRegularExpression(QStringLiteral("[0-9]"))))
                    << boxes.warnings[0].toStdString();
            }
        }
        EXPECT_TRUE(card->pending_gas_setting_keys().isEmpty());
    }
    QLocale::setDefault(QLocale::c());
}

TEST_F(source_card_test, gas_setting_declined_at_confirmation_is_not_sent) {
    boxes.answer = false;
    auto card = make_card(gas_device("200"));
    t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
        d->findChild<QLineEdit*>("kz")->setText("1000");
        d->findChild<QPushButton*>("set_kz")->click();
        EXPECT_TRUE(d->findChild<QLineEdit*>("kz")->isEnabled());
    });
    card->channel_rows()[0].action_button->click();
    EXPECT_TRUE(sent.isEmpty());
    ASSERT_EQ(boxes.questions.size(), 1);
    EXPECT_TRUE(boxes.questions[0].contains("1000 ppm"));
}

TEST_F(source_card_test, gas_setting_without_answer_is_never_success) {
    auto card = make_card(gas_device("100"));
    card->update_channel_asc("co2", true);
    t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
        auto* asc = d->findChild<QCheckBox*>("asc");
        auto* status = d->findChild<QLabel*>("status");
        ASSERT_TRUE(asc->isEnabled());
        EXPECT_FALSE(asc->isChecked());
        asc->click();  // ASC on -> "enabled": false
        EXPECT_FALSE(asc->isEnabled());
        EXPECT_EQ(asc->checkState(), Qt::PartiallyChecked);
        // A success for another command does not count.
        card->on_command_succeeded("set_zam_frc");
        EXPECT_FALSE(asc->isEnabled());
        ASSERT_TRUE(t::wait_until([&] { return asc->isEnabled(); }));
        EXPECT_EQ(status->text(), "No answer from the device.");
        EXPECT_FALSE(d->findChild<QProgressBar*>("busy")->isVisible());
        EXPECT_FALSE(asc->isChecked());  // the stored state again
    });
    card->channel_rows()[0].action_button->click();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], R"({"command":"set_zam_asc","payload":{"enabled":false,"serial":"G00001"}})");
}

TEST_F(source_card_test, gas_asc_success_shows_the_requested_state_until_the_device_reports) {
    auto card = make_card(gas_device("100"));
    ui::source_card* raw = card.get();
    raw->update_channel_asc("co2", true);
    t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
        auto* asc = d->findChild<QCheckBox*>("asc");
        EXPECT_FALSE(asc->isChecked());
        asc->click();  // disable ASC
        // Success hands the setting over; the device has not said so yet.
        raw->on_command_succeeded("set_zam_asc");
        EXPECT_TRUE(asc->isEnabled());
        EXPECT_TRUE(asc->isChecked());
        EXPECT_EQ(d->findChild<QLabel*>("status")->text(), "Done.");
        // The device's own report decides from then on.
        raw->update_channel_asc("co2", true);
        EXPECT_FALSE(asc->isChecked());
        raw->update_channel_asc("co2", false);
        EXPECT_TRUE(asc->isChecked());
        d->reject();
    });
    card->channel_rows()[0].action_button->click();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0], R"({"command":"set_zam_asc","payload":{"enabled":false,"serial":"G00001"}})");
}

TEST_F(source_card_test, gas_failure_restores_controls_and_escape_drops_pending) {
    auto card = make_card(gas_device("100"));
    ui::source_card* raw = card.get();
    t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
        auto* asc = d->findChild<QCheckBox*>("asc");
        EXPECT_FALSE(asc->isEnabled());  // no state reported yet
        EXPECT_EQ(asc->checkState(), Qt::PartiallyChecked);
        raw->update_channel_asc("co2", false);
        EXPECT_TRUE(asc->isEnabled());
        EXPECT_TRUE(asc->isChecked());
        d->findChild<QPushButton*>("set_frc")->click();
        EXPECT_FALSE(d->findChild<QLineEdit*>("frc")->isEnabled());
        raw->on_command_failed("'value' must be between 400 and 2000");
        EXPECT_TRUE(d->findChild<QLineEdit*>("frc")->isEnabled());
        EXPECT_TRUE(raw->pending_gas_setting_keys().isEmpty());
        d->findChild<QPushButton*>("set_frc")->click();
        EXPECT_EQ(raw->pending_gas_setting_keys().size(), 1);
        QTest::keyClick(d, Qt::Key_Escape);
    });
    card->channel_rows()[0].action_button->click();
    EXPECT_TRUE(card->pending_gas_setting_keys().isEmpty());
    ASSERT_EQ(boxes.warnings.size(), 1);
    EXPECT_EQ(boxes.warnings[0], "Error: 'value' must be between 400 and 2000");
    // A late failure shows nothing once the dialog is closed.
    card->on_command_failed("late");
    EXPECT_EQ(boxes.warnings.size(), 1);
}

}  // namespace
