#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <QApplication>
#include <QCursor>
#include <QFontDatabase>
#include <QCoreApplication>
#include <QTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QScrollArea>
#include <QSettings>
#include <QTextDocument>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/fonts.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

core::device_info make_device(const QString& serial, int channels, const QString& gateway = QString()) {
    core::device_info d;
    d.serial = serial;
    d.product = "TMP";
    d.gateway_serial = gateway;
    for (int i = 0; i < channels; ++i) {
        core::channel_info c;
        c.id = core::make_channel_id(serial, i);
        c.label = QStringLiteral("Channel %1").arg(i);
        c.description = QStringLiteral("Temperature %1").arg(i);
        c.unit = QStringLiteral("°C");
        d.channels.append(c);
    }
    return d;
}

core::channel_snapshot reading(const QString& id, double value, const QString& unit = QStringLiteral("°C"),
                               bool valid = true, const QString& error = QString()) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.value = value;
    s.unit = unit;
    s.valid = valid;
    s.error = error;
    s.timestamp = QDateTime::currentDateTimeUtc();
    return s;
}

// Enter events that reach the view's widgets during one refresh tick.
int enters_during_refresh(ui::big_view* view) {
    int enters = 0;
    struct enter_counter : QObject {
        QWidget* view;
        int* count;
        enter_counter(QWidget* view, int* count) : view(view), count(count) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* w = qobject_cast<QWidget*>(watched);
            if (event->type() == QEvent::Enter && w != nullptr && view->isAncestorOf(w)) ++*count;
            return false;
        }
    } counter(view, &enters);
    qApp->installEventFilter(&counter);
    view->on_refresh_tick();
    qApp->removeEventFilter(&counter);
    return enters;
}

class big_view_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        // Fitting depends on the real metrics of the embedded mono font.
        ASSERT_TRUE(sorvik::view::test::load_embedded_fonts());
        QSettings().clear();
        config = std::make_unique<core::app_config>(nullptr);
        view = std::make_unique<ui::big_view>(config.get());
        view->resize(900, 600);
        view->show();
    }
    void TearDown() override {
        view.reset();
        config.reset();
    }

    void tick_channels(std::initializer_list<QString> ids) {
        for (const QString& id : ids) config->set_bigview_checked(id, true);
        view->on_bigview_channel_toggled(QString(), true);
    }

    // A fresh view in the shown scroll area, the mouse pointer over it; null
    // when it does not come up. The fixture's own view goes.
    ui::big_view* show_under_pointer(QScrollArea& scroll) {
        view.reset();
        auto* shown = new ui::big_view(config.get());
        scroll.setWidgetResizable(true);
        scroll.setWidget(shown);
        scroll.resize(800, 600);
        scroll.show();
        if (!sorvik::view::test::wait_until([&] { return shown->isVisible() && shown->height() > 0; })) {
            return nullptr;
        }
        QCursor::setPos(shown->mapToGlobal(QPoint(20, 12)));
        QCoreApplication::processEvents();
        return shown;
    }

    QStringList row_ids() const {
        QStringList out;
        for (const auto& r : view->shown_rows()) out << r.channel_id;
        return out;
    }

    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::big_view> view;
};

TEST_F(big_view_test, numbers_use_the_embedded_mono_font) {
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    view->on_channels_updated({reading("E10001:00", 1.0)});
    view->on_refresh_tick();
    ASSERT_EQ(row_ids(), QStringList{"E10001:00"});
    // Every text the row shows (label, integer part, fraction, unit) is set in it.
    int shown = 0;
    for (const QLabel* label : view->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisibleTo(view.get())) continue;
        ++shown;
        const QFontInfo used(label->font());
        EXPECT_EQ(used.family(), QStringLiteral("Overpass Mono")) << label->text().toStdString();
        EXPECT_TRUE(used.fixedPitch()) << label->text().toStdString();
        EXPECT_EQ(label->font().weight(), QFont::Bold) << label->text().toStdString();
    }
    EXPECT_GE(shown, 3) << "label, value and unit";
}

// A theme change restyles the labels; the next refresh gives them the number font again.
TEST_F(big_view_test, numbers_keep_the_mono_font_after_a_style_change) {
    core::theme theme;
    theme.skip();
    theme.apply(true);
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    view->on_channels_updated({reading("E10001:00", 1.0)});
    view->on_refresh_tick();
    // The user switches to the light theme and back.
    for (const bool dark : {false, true}) {
        theme.apply(dark);
        QCoreApplication::processEvents();
        view->on_refresh_tick();
    }
    int shown = 0;
    for (const QLabel* label : view->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisibleTo(view.get())) continue;
        ++shown;
        EXPECT_EQ(QFontInfo(label->font()).family(), QStringLiteral("Overpass Mono")) << label->text().toStdString();
    }
    EXPECT_GE(shown, 3) << "label, value and unit";
    theme.apply(false);
}

TEST_F(big_view_test, nothing_ticked_lays_out_nothing) {
    view->on_device_added(make_device("E10001", 3));
    view->on_refresh_tick();
    EXPECT_TRUE(view->shown_rows().isEmpty());
    EXPECT_EQ(view->font_pixel_size(), 0);
}

TEST_F(big_view_test, value_split_into_integer_and_fraction) {
    struct row {
        double value;
        int digits;
        const char* integer;
        const char* fraction;
    };
    const row rows[] = {
        {12.3456, 3, "12", ".346"}, {12.3456, 0, "12", ""},     {-1.5, 3, "-1", ".500"},
        {0.25, 1, "0", ".3"},       {1000.0, 2, "1000", ".00"},
    };
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    for (const row& r : rows) {
        config->set_display_digits(r.digits);
        view->on_channels_updated({reading("E10001:00", r.value)});
        view->on_refresh_tick();
        const auto shown = view->shown_rows();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_FALSE(shown[0].showing_message);
        EXPECT_EQ(shown[0].integer, r.integer) << r.value << " digits " << r.digits;
        EXPECT_EQ(shown[0].fraction, r.fraction) << r.value << " digits " << r.digits;
        EXPECT_EQ(shown[0].unit, "°C");
    }
}

TEST_F(big_view_test, readings_show_only_on_refresh_tick) {
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    ASSERT_EQ(view->shown_rows().size(), 1);
    EXPECT_EQ(view->shown_rows()[0].message, "No Data");
    view->on_channels_updated({reading("E10001:00", 21.5)});
    EXPECT_TRUE(view->shown_rows()[0].showing_message);
    view->on_refresh_tick();
    EXPECT_EQ(view->shown_rows()[0].integer, "21");
}

TEST_F(big_view_test, no_data_after_removal_until_new_reading) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", 1.0), reading("E10001:01", 2.0)});
    view->on_refresh_tick();
    ASSERT_FALSE(view->shown_rows()[0].showing_message);

    view->on_device_removed("E10001");
    for (int tick = 0; tick < 2; ++tick) {
        const auto shown = view->shown_rows();
        ASSERT_EQ(shown.size(), 2);
        for (const auto& r : shown) {
            EXPECT_TRUE(r.showing_message);
            EXPECT_EQ(r.message, "No Data");
            EXPECT_TRUE(r.unit.isEmpty());
        }
        view->on_refresh_tick();
    }

    // The device comes back: the same rows are reused.
    view->on_device_added(make_device("E10001", 2));
    view->on_channels_updated({reading("E10001:00", 3.0), reading("E10001:01", 4.0)});
    view->on_refresh_tick();
    EXPECT_EQ(row_ids(), QStringList({"E10001:00", "E10001:01"}));
    EXPECT_EQ(view->shown_rows()[1].integer, "4");
}

// A channel that stopped reporting keeps its last value in its row, marked,
// with the time of that reading beside the row's own tooltip; the next reading
// or the device's removal takes the mark away.
TEST_F(big_view_test, stale_reading_keeps_its_value_marked_until_the_next) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", 21.554), reading("E10001:01", 40.0)});
    view->on_refresh_tick();
    const QString own_tooltip = view->shown_rows()[0].tooltip;
    EXPECT_FALSE(view->shown_rows()[0].stale);

    core::channel_snapshot silent = reading("E10001:00", 21.554, QStringLiteral("°C"), false);
    silent.stale = true;
    silent.timestamp = QDateTime(QDate(2026, 12, 17), QTime(9, 30, 5), Qt::UTC);
    view->on_channels_updated({silent});
    view->on_refresh_tick();
    auto rows = view->shown_rows();
    EXPECT_TRUE(rows[0].stale);
    EXPECT_FALSE(rows[0].showing_message);
    EXPECT_EQ(rows[0].integer + rows[0].fraction, "21.554");
    EXPECT_EQ(rows[0].unit, "°C");
    const QString read_at = silent.timestamp.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(rows[0].tooltip, own_tooltip + "\nNot current: last reading at " + read_at);
    EXPECT_FALSE(rows[1].stale) << "only that channel";

    view->on_channels_updated({reading("E10001:00", 22.0)});
    view->on_refresh_tick();
    rows = view->shown_rows();
    EXPECT_FALSE(rows[0].stale);
    EXPECT_EQ(rows[0].tooltip, own_tooltip);

    view->on_channels_updated({silent});
    view->on_refresh_tick();
    view->on_device_removed("E10001");
    view->on_refresh_tick();
    EXPECT_FALSE(view->shown_rows()[0].stale);
    EXPECT_EQ(view->shown_rows()[0].message, "No Data");
}

TEST_F(big_view_test, error_text_shown_or_no_data) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated(
        {reading("E10001:00", 0, "°C", false, "Sensor error"), reading("E10001:01", 0, "°C", false)});
    view->on_refresh_tick();
    const auto shown = view->shown_rows();
    EXPECT_EQ(shown[0].message, "Sensor error");
    EXPECT_EQ(shown[1].message, "No Data");
}

// A reading out of range in its unit shows as out of range under that unit (no
// number), also once it is no longer current; the next reading in range shows its
// number again.
TEST_F(big_view_test, a_reading_out_of_range_shows_under_its_unit_without_a_number) {
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    core::channel_snapshot beyond = reading("E10001:00", std::nan(""), "K", false, "Out Of Range");
    beyond.unconverted = true;
    view->on_channels_updated({beyond});
    view->on_refresh_tick();
    auto rows = view->shown_rows();
    EXPECT_TRUE(rows[0].showing_message);
    EXPECT_EQ(rows[0].message, "Out Of Range");
    EXPECT_EQ(rows[0].unit, "K");
    beyond.stale = true;
    view->on_channels_updated({beyond});
    view->on_refresh_tick();
    rows = view->shown_rows();
    EXPECT_TRUE(rows[0].showing_message) << "no number of another unit, current or not";
    EXPECT_EQ(rows[0].message, "Out Of Range");
    EXPECT_EQ(rows[0].unit, "K");
    view->on_channels_updated({reading("E10001:00", 16.015, "K")});
    view->on_refresh_tick();
    rows = view->shown_rows();
    EXPECT_FALSE(rows[0].showing_message);
    EXPECT_EQ(rows[0].integer + rows[0].fraction, "16.015");
    EXPECT_EQ(rows[0].unit, "K");
}

TEST_F(big_view_test, row_order_devices_by_serial_then_math_by_id_text) {
    view->on_device_added(make_device("E20002", 2));
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E20002:00", "E20002:01", "E10001:00", "MATH:2", "MATH:10"});
    QList<core::math_channel_def> defs;
    for (const char* id : {"MATH:2", "MATH:10"}) {
        core::math_channel_def d;
        d.id = id;
        d.name = QStringLiteral("sum %1").arg(id);
        defs << d;
    }
    view->on_math_channel_defs_changed(defs);
    EXPECT_EQ(row_ids(), QStringList({"E10001:00", "E20002:00", "E20002:01", "MATH:10", "MATH:2"}));

    // An invalid math value shows No Data even when the processor sent a message.
    auto bad = reading("MATH:10", 0, "arb.unit", false, "division by zero");
    view->on_math_channels_updated({bad, reading("MATH:2", 7.25, "arb.unit")});
    view->on_refresh_tick();
    const auto shown = view->shown_rows();
    EXPECT_EQ(shown[3].message, "No Data");
    EXPECT_EQ(shown[4].integer, "7");

    // A definition list without MATH:2 drops its row.
    defs.removeFirst();
    view->on_math_channel_defs_changed(defs);
    EXPECT_EQ(row_ids(), QStringList({"E10001:00", "E20002:00", "E20002:01", "MATH:10"}));
}

TEST_F(big_view_test, row_follows_one_calibration_twin) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    config->set_apply_calibration("E10001:01", false);
    view->on_channels_updated({reading("E10001:00", 1.0), reading("E10001:00_nc", 100.0), reading("E10001:01", 2.0),
                               reading("E10001:01_nc", 200.0)});
    view->on_refresh_tick();
    const auto shown = view->shown_rows();
    EXPECT_EQ(shown[0].integer, "1");
    EXPECT_EQ(shown[1].integer, "200");
}

TEST_F(big_view_test, hidden_gateway_hides_its_rows) {
    view->on_device_added(make_device("E10001", 1));
    view->on_device_added(make_device("E30003", 1, "OS0001"));
    tick_channels({"E10001:00", "E30003:00"});
    EXPECT_EQ(row_ids(), QStringList({"E10001:00", "E30003:00"}));
    config->set_ostrel_hidden("OS0001", true);
    EXPECT_EQ(row_ids(), QStringList({"E10001:00"}));
    config->set_ostrel_hidden("OS0001", false);
    EXPECT_EQ(row_ids().size(), 2);
}

TEST_F(big_view_test, labels_padded_or_alias_and_switches) {
    view->on_device_added(make_device("E10001", 1));
    core::device_info longer = make_device("E1000100", 1);
    view->on_device_added(longer);
    tick_channels({"E10001:00", "E1000100:00"});
    auto shown = view->shown_rows();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0].label, "E10001:00   -- Temperature 0");
    EXPECT_EQ(shown[1].label, "E1000100:00 -- Temperature 0");

    config->set_alias("E10001:00", "Oven");
    shown = view->shown_rows();
    EXPECT_EQ(shown[0].label, "Oven");
    EXPECT_EQ(shown[1].label, "E1000100:00 -- Temperature 0");

    config->set_bigview_show_aliases(false);
    EXPECT_TRUE(view->shown_rows()[0].label.isEmpty());

    view->on_channels_updated({reading("E10001:00", 5.0)});
    view->on_refresh_tick();
    EXPECT_EQ(view->shown_rows()[0].unit, "°C");
    config->set_bigview_show_units(false);
    EXPECT_TRUE(view->shown_rows()[0].unit.isEmpty());
}

TEST_F(big_view_test, fitted_rows_stay_inside_the_window) {
    view->on_device_added(make_device("E10001", 6));
    tick_channels({"E10001:00", "E10001:01", "E10001:02", "E10001:03", "E10001:04", "E10001:05"});
    QList<core::channel_snapshot> values;
    for (int i = 0; i < 6; ++i) values << reading(core::make_channel_id("E10001", i), -12345.678 * (i + 1));
    view->on_channels_updated(values);

    for (const QSize size : {QSize(900, 600), QSize(300, 700), QSize(1400, 200), QSize(120, 90)}) {
        view->resize(size);
        view->on_refresh_tick();
        QCoreApplication::processEvents();
        const int size_px = view->font_pixel_size();
        ASSERT_GT(size_px, 0);
        const QRect inner = view->rect().marginsRemoved(QMargins(8, 8, 8, 8));
        const QFontMetrics metrics([&] {
            QFont f(ui::mono_font_family);
            f.setWeight(QFont::Bold);
            f.setPixelSize(size_px);
            return f;
        }());
        const auto shown = view->shown_rows();
        ASSERT_EQ(shown.size(), 6);
        if (size_px <= 3) continue;  // nothing can fit; the smallest sizes are allowed to overflow
        for (const auto& r : shown) {
            EXPECT_LE(r.unit_rect.left() + metrics.horizontalAdvance(r.unit), inner.right() + 1)
                << size.width() << "x" << size.height();
            EXPECT_LE(r.label_rect.left() + metrics.horizontalAdvance(r.label), inner.right() + 1);
            EXPECT_GE(r.integer_rect.width(), metrics.horizontalAdvance(r.integer));
            EXPECT_LE(r.unit_rect.bottom(), inner.bottom() + 1) << size.width() << "x" << size.height();
        }
    }
}

TEST_F(big_view_test, larger_window_gives_larger_numbers) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", 1.5), reading("E10001:01", 2.5)});
    view->resize(400, 300);
    view->on_refresh_tick();
    const int small = view->font_pixel_size();
    view->resize(1400, 900);
    view->on_refresh_tick();
    EXPECT_GT(view->font_pixel_size(), small);
}

TEST_F(big_view_test, rows_too_low_use_pixel_size_one) {
    QList<QString> ids;
    view->on_device_added(make_device("E10001", 40));
    for (int i = 0; i < 40; ++i) config->set_bigview_checked(core::make_channel_id("E10001", i), true);
    view->on_bigview_channel_toggled(QString(), true);
    view->resize(900, 200);  // (200 - 16 - 39 * 4) / 40 is under 13
    view->on_refresh_tick();
    EXPECT_EQ(view->font_pixel_size(), 1);
}

TEST_F(big_view_test, refresh_interval_follows_preference) {
    EXPECT_EQ(view->refresh_interval_ms(), config->source_ui_refresh_interval().count());
    config->set_source_ui_refresh_interval(std::chrono::milliseconds(250));
    EXPECT_EQ(view->refresh_interval_ms(), 250);
}

TEST_F(big_view_test, refresh_interval_from_store_comes_bounded) {
    // 0 would busy-loop and a negative interval never refresh; loading takes the
    // default for any count out of the range.
    struct row {
        int stored;
        std::chrono::milliseconds shown;
    };
    const row rows[] = {{0, std::chrono::milliseconds(1000)},
                        {-5, std::chrono::milliseconds(1000)},
                        {250, std::chrono::milliseconds(250)},
                        {100000000, std::chrono::milliseconds(1000)}};
    for (const row& r : rows) {
        QSettings().setValue("sourceUiRefreshIntervalMs", r.stored);
        QSettings().sync();
        core::app_config loaded(nullptr);
        loaded.load();
        ui::big_view bounded(&loaded);
        EXPECT_EQ(bounded.refresh_interval_ms(), r.shown.count()) << r.stored;
    }
    QSettings().clear();
}

TEST_F(big_view_test, live_readings_through_the_timer) {
    config->set_source_ui_refresh_interval(core::app_config::min_source_ui_refresh_interval);
    view->on_device_added(make_device("E10001", 1));
    tick_channels({"E10001:00"});
    view->on_channels_updated({reading("E10001:00", 42.0)});
    EXPECT_TRUE(sorvik::view::test::wait_until([&] { return view->shown_rows().value(0).integer == "42"; }));
}

TEST_F(big_view_test, hidden_view_does_no_layout_work_and_catches_up_when_shown) {
    view->on_device_added(make_device("E10001", 3));
    tick_channels({"E10001:00", "E10001:01", "E10001:02"});
    view->on_channels_updated({reading("E10001:00", 1.0)});
    view->on_refresh_tick();
    EXPECT_EQ(view->shown_rows()[0].integer, "1");

    view->hide();
    const int before = view->relayout_count();
    view->on_channels_updated({reading("E10001:00", 123456.5)});
    for (int i = 0; i < 5; ++i) view->on_refresh_tick();
    view->resize(700, 500);
    config->set_display_digits(1);
    config->set_alias("E10001:01", "Boiler");
    QCoreApplication::processEvents();
    EXPECT_EQ(view->relayout_count(), before);

    view->show();
    QCoreApplication::processEvents();
    EXPECT_GT(view->relayout_count(), before);
    const auto rows = view->shown_rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].integer, "123456");
    EXPECT_EQ(rows[0].fraction, ".5");
    EXPECT_EQ(rows[1].label, "Boiler");
    // Shown, each tick lays the rows out again.
    const int shown = view->relayout_count();
    view->on_refresh_tick();
    EXPECT_EQ(view->relayout_count(), shown + 1);
}

TEST_F(big_view_test, toggles_while_hidden_place_no_rows_until_shown_or_read) {
    view->hide();
    view->on_device_added(make_device("E10001", 3));
    const int before = view->row_placement_count();
    for (const QString id : {"E10001:00", "E10001:01", "E10001:02"}) {
        config->set_bigview_checked(id, true);
        view->on_bigview_channel_toggled(id, true);
    }
    EXPECT_EQ(view->row_placement_count(), before);
    // A reader gets the rows as they are, placed on first access.
    EXPECT_EQ(row_ids(), (QStringList{"E10001:00", "E10001:01", "E10001:02"}));
    EXPECT_EQ(view->row_placement_count(), before + 1);

    config->set_bigview_checked("E10001:01", false);
    view->on_bigview_channel_toggled("E10001:01", false);
    EXPECT_EQ(view->row_placement_count(), before + 1);
    view->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->row_placement_count(), before + 2);
    EXPECT_EQ(row_ids(), (QStringList{"E10001:00", "E10001:02"}));

    // Shown, a toggle places the rows on the next event-loop turn.
    config->set_bigview_checked("E10001:01", true);
    view->on_bigview_channel_toggled("E10001:01", true);
    EXPECT_TRUE(sorvik::view::test::wait_until([&] { return view->row_placement_count() == before + 3; }));
    EXPECT_EQ(row_ids(), (QStringList{"E10001:00", "E10001:01", "E10001:02"}));
}

TEST_F(big_view_test, many_rows_scroll_at_a_legible_size_instead_of_growing_the_window) {
    const int n = 450;
    view.reset();
    auto big = std::make_unique<ui::big_view>(config.get());
    ui::big_view* raw = big.get();
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll.setWidget(big.release());
    scroll.resize(800, 600);
    // Devices arrive while the tab is hidden, as at start-up.
    for (int d = 0; d < n / 9; ++d) {
        const QString serial = QStringLiteral("E1%1").arg(d, 4, 10, QLatin1Char('0'));
        raw->on_device_added(make_device(serial, 9));
        for (int i = 0; i < 9; ++i) config->set_bigview_checked(core::make_channel_id(serial, i), true);
    }
    raw->on_bigview_channel_toggled(QString(), true);
    EXPECT_EQ(raw->relayout_count(), 0);
    scroll.show();
    QCoreApplication::processEvents();
    raw->on_refresh_tick();
    ASSERT_EQ(raw->shown_rows().size(), n);

    // The page asks for no height the screen cannot give; the rows scroll.
    EXPECT_LT(scroll.minimumSizeHint().height(), 200);
    EXPECT_LT(raw->minimumSizeHint().width(), 100);
    EXPECT_GT(raw->height(), scroll.viewport()->height());
    EXPECT_GE(raw->font_pixel_size(), ui::big_view::min_legible_pixel_size - 2);
    const auto rows = raw->shown_rows();
    EXPECT_LE(rows.last().message_rect.bottom(), raw->height());

    // Few rows fit the page: no scrolling, large numbers.
    for (int d = 1; d < n / 9; ++d) {
        const QString serial = QStringLiteral("E1%1").arg(d, 4, 10, QLatin1Char('0'));
        for (int i = 0; i < 9; ++i) config->set_bigview_checked(core::make_channel_id(serial, i), false);
    }
    raw->on_bigview_channel_toggled(QString(), false);
    EXPECT_TRUE(sorvik::view::test::wait_until([&] { return raw->height() == scroll.viewport()->height(); }));
    raw->on_refresh_tick();
    EXPECT_GT(raw->font_pixel_size(), 2 * ui::big_view::min_legible_pixel_size);
}

TEST_F(big_view_test, absurd_reading_keeps_a_bounded_width) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", 1e300), reading("E10001:01", 21.5)});
    view->on_refresh_tick();
    const auto rows = view->shown_rows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].integer + rows[0].fraction, "1.000e+300");
    EXPECT_EQ(rows[1].integer + rows[1].fraction, "21.500");
    // The numbers stay large: the columns hold ten characters, not three hundred.
    EXPECT_GT(view->font_pixel_size(), 20);
}

TEST_F(big_view_test, long_alias_is_cut_before_the_value) {
    view->on_device_added(make_device("E10001", 2));
    const QString alias =
        QStringLiteral("Outdoor temperature at the north-east corner of building seven, roof level %1")
            .arg(QString(60, QLatin1Char('x')));
    config->set_alias("E10001:00", alias);
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", -12.25), reading("E10001:01", 21.5)});
    view->on_refresh_tick();
    QCoreApplication::processEvents();
    const auto rows = view->shown_rows();
    ASSERT_EQ(rows.size(), 2);
    QFont font(ui::mono_font_family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(view->font_pixel_size());
    const QFontMetrics metrics(font);
    for (const auto& r : rows) {
        // The label's text ends inside its own column, before the number starts.
        EXPECT_LE(r.label_rect.left() + metrics.horizontalAdvance(r.label), r.label_rect.right() + 1)
            << r.label.toStdString();
        EXPECT_LE(r.label_rect.right(), r.integer_rect.left()) << r.label.toStdString();
    }
    EXPECT_TRUE(rows[0].label.startsWith("Outdoor temperature")) << rows[0].label.toStdString();
    // A blank stays between the cut label and the number.
    EXPECT_LE(rows[0].label_rect.left() + metrics.horizontalAdvance(rows[0].label + QLatin1Char(' ')),
              rows[0].integer_rect.left());
    EXPECT_TRUE(rows[0].label.endsWith(QChar(0x2026))) << rows[0].label.toStdString();
    // The numbers keep a readable size next to it.
    EXPECT_GE(view->font_pixel_size(), 12);

    // Far longer, in a narrow tab: still cut, never over the number.
    config->set_alias("E10001:00", alias.repeated(8));
    view->resize(500, 300);
    view->on_refresh_tick();
    QCoreApplication::processEvents();
    const auto narrow = view->shown_rows();
    ASSERT_EQ(narrow.size(), 2);
    EXPECT_LE(narrow[0].label_rect.right(), narrow[0].integer_rect.left());
    EXPECT_LT(narrow[0].label.size(), alias.size());
    EXPECT_GE(view->font_pixel_size(), 8);
}

// Devices arriving or leaving one event at a time, as a poller reports them, with
// the tab shown: they cost one layout per refresh tick, not one per device.
TEST_F(big_view_test, devices_arriving_while_shown_cost_one_layout_per_tick) {
    const int n = 450;
    // The refresh timer's own ticks are counted too; the long interval keeps them rare.
    config->set_source_ui_refresh_interval(core::app_config::max_source_ui_refresh_interval);
    int timer_ticks = 0;
    view.reset();
    auto big = std::make_unique<ui::big_view>(config.get());
    ui::big_view* raw = big.get();
    for (QTimer* timer : raw->findChildren<QTimer*>()) {
        if (timer->interval() == raw->refresh_interval_ms()) {
            QObject::connect(timer, &QTimer::timeout, [&] { ++timer_ticks; });
        }
    }
    // The Big View page scrolls, as in the main window.
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll.setWidget(big.release());
    scroll.resize(800, 600);
    scroll.show();
    QCoreApplication::processEvents();

    // Every channel was ticked in an earlier run.
    auto serial = [](int d) { return QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0')); };
    for (int d = 0; d < n; ++d) config->set_bigview_checked(core::make_channel_id(serial(d), 0), true);

    const int before = raw->relayout_count();
    const int placements_before = raw->row_placement_count();
    const int grid_layouts_before = raw->grid_layout_count();
    int ticks = 0;
    for (int d = 0; d < n; ++d) {
        raw->on_device_added(make_device(serial(d), 1));
        raw->on_channels_updated({reading(core::make_channel_id(serial(d), 0), 20.0 + d * 0.01)});
        QCoreApplication::processEvents();
        if (d % 50 == 49) {
            raw->on_refresh_tick();
            ++ticks;
            QCoreApplication::processEvents();
        }
    }
    EXPECT_LE(raw->relayout_count() - before, ticks + timer_ticks);
    EXPECT_LE(raw->row_placement_count() - placements_before, ticks + timer_ticks);
    // Neither a new row's widgets nor showing them lay the grid out on their own.
    EXPECT_LE(raw->grid_layout_count() - grid_layouts_before, ticks + timer_ticks);
    const auto rows = raw->shown_rows();
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.first().channel_id, "SIM0001:00");
    EXPECT_EQ(rows.last().integer + rows.last().fraction, "24.490");

    // The service goes away: every device leaves, one event each.
    const int shown = raw->relayout_count();
    const int grid_layouts_shown = raw->grid_layout_count();
    ticks = 0;
    timer_ticks = 0;
    for (int d = 0; d < n; ++d) {
        raw->on_device_removed(serial(d));
        QCoreApplication::processEvents();
    }
    raw->on_refresh_tick();
    ++ticks;
    EXPECT_LE(raw->relayout_count() - shown, ticks + timer_ticks);
    EXPECT_LE(raw->grid_layout_count() - grid_layouts_shown, ticks + timer_ticks);
    for (const auto& r : raw->shown_rows()) ASSERT_EQ(r.message, "No Data") << r.channel_id.toStdString();
}

// With the mouse pointer over the view, each widget shown on its own makes Qt look
// for the widget under the pointer and move the pointer's enter and leave to it;
// hundreds of new rows are shown together, with one look and a few enter events,
// and the rows come up whole and laid out.
TEST_F(big_view_test, many_new_rows_under_the_pointer_are_shown_in_one_go) {
    const int n = 200;
    QScrollArea scroll;
    ui::big_view* const raw = show_under_pointer(scroll);
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(QApplication::widgetAt(QCursor::pos()), raw);

    auto serial = [](int d) { return QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0')); };
    for (int d = 0; d < n; ++d) {
        config->set_bigview_checked(core::make_channel_id(serial(d), 0), true);
        raw->on_device_added(make_device(serial(d), 1));
        raw->on_channels_updated({reading(core::make_channel_id(serial(d), 0), 20.0)});
    }
    EXPECT_LE(enters_during_refresh(raw), 4);
    EXPECT_TRUE(raw->isVisible());
    const auto rows = raw->shown_rows();
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.last().integer + rows.last().fraction, "20.000");
    for (const QLabel* label : raw->findChildren<QLabel*>()) {
        if (label->parentWidget() == raw && !label->isHidden()) {
            ASSERT_TRUE(label->isVisible());
            ASSERT_GE(label->y(), 8) << label->text().toStdString();
        }
    }

    // Rows placed as the view itself is shown come up with that show: the view
    // is not hidden again in the middle of it.
    scroll.hide();
    for (int d = n; d < n + 20; ++d) {
        config->set_bigview_checked(core::make_channel_id(serial(d), 0), true);
        raw->on_device_added(make_device(serial(d), 1));
    }
    raw->on_refresh_tick();
    int hides = 0;
    struct hide_counter : QObject {
        int* count;
        explicit hide_counter(int* count) : count(count) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Hide) ++*count;
            return false;
        }
    } hidden(&hides);
    raw->installEventFilter(&hidden);
    scroll.show();
    raw->removeEventFilter(&hidden);
    EXPECT_EQ(hides, 0);
    EXPECT_EQ(raw->shown_rows().size(), n + 20);
}

// The first readings of hundreds of rows that showed a message (devices that
// arrived before their readings) swap message for value in one pass, without
// looking for the widget under the pointer once per row.
TEST_F(big_view_test, first_readings_of_many_shown_rows_come_up_in_one_go) {
    const int n = 200;
    QScrollArea scroll;
    ui::big_view* const raw = show_under_pointer(scroll);
    ASSERT_NE(raw, nullptr);

    auto id = [](int d) {
        return core::make_channel_id(QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0')), 0);
    };
    for (int d = 0; d < n; ++d) {
        config->set_bigview_checked(id(d), true);
        raw->on_device_added(make_device(QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0')), 1));
    }
    raw->on_refresh_tick();
    ASSERT_EQ(raw->shown_rows().size(), n);
    ASSERT_TRUE(raw->shown_rows().last().showing_message);

    for (int d = 0; d < n; ++d) raw->on_channels_updated({reading(id(d), 20.0)});
    EXPECT_LE(enters_during_refresh(raw), 4);
    EXPECT_TRUE(raw->isVisible());
    const auto rows = raw->shown_rows();
    ASSERT_EQ(rows.size(), n);
    for (const auto& row : rows) {
        ASSERT_FALSE(row.showing_message) << row.channel_id.toStdString();
        ASSERT_EQ(row.integer + row.fraction, "20.000") << row.channel_id.toStdString();
        ASSERT_GE(row.integer_rect.y(), 8) << row.channel_id.toStdString();
    }

    // One row losing its reading again is swapped in place: its neighbours keep theirs.
    core::channel_snapshot lost;
    lost.channel_id = id(0);
    raw->on_channels_updated({lost});
    raw->on_refresh_tick();
    EXPECT_TRUE(raw->shown_rows().first().showing_message);
    EXPECT_FALSE(raw->shown_rows().last().showing_message);
}

// A burst of changes in one event-loop turn (a select-all, a reset of the
// preferences) is laid out once, and its rows' states and labels are taken once,
// not once per toggle over every row.
TEST_F(big_view_test, a_burst_of_toggles_is_laid_out_once) {
    // The refresh timer's own ticks lay out too: counted, and kept rare by the
    // long interval, so that a busy machine does not pass for a second layout.
    config->set_source_ui_refresh_interval(core::app_config::max_source_ui_refresh_interval);
    int timer_ticks = 0;
    for (QTimer* timer : view->findChildren<QTimer*>()) {
        if (timer->interval() == view->refresh_interval_ms()) {
            QObject::connect(timer, &QTimer::timeout, [&] { ++timer_ticks; });
        }
    }
    view->on_device_added(make_device("E10001", 1));
    for (int d = 0; d < 200; ++d)
        view->on_device_added(make_device(QStringLiteral("E2%1").arg(d, 4, 10, QLatin1Char('0')), 1));
    view->on_refresh_tick();
    QCoreApplication::processEvents();
    const int before = view->relayout_count();
    const int passes_before = view->visibility_pass_count();
    const int ticks_before = timer_ticks;
    for (int d = 0; d < 200; ++d) {
        const QString id = core::make_channel_id(QStringLiteral("E2%1").arg(d, 4, 10, QLatin1Char('0')), 0);
        config->set_bigview_checked(id, true);
        view->on_bigview_channel_toggled(id, true);
    }
    config->set_display_digits(1);
    config->set_bigview_show_units(false);
    EXPECT_TRUE(sorvik::view::test::wait_until([&] { return view->relayout_count() > before; }));
    QCoreApplication::processEvents();
    // Once for the burst; a refresh tick in between may take that layout over.
    EXPECT_LE(view->relayout_count() - before, 1 + (timer_ticks - ticks_before));
    EXPECT_LE(view->visibility_pass_count() - passes_before, 1 + (timer_ticks - ticks_before));
    EXPECT_EQ(view->shown_rows().size(), 200);
}

// Labels of ids of very different lengths: each row keeps its channel number and
// its description; what is cut shows whole in the tooltip.
TEST_F(big_view_test, long_ids_are_cut_in_the_middle_and_keep_index_and_description) {
    const QString long_serial = QStringLiteral("L") + QString(49, QLatin1Char('7'));       // 50 characters
    const QString very_long_serial = QStringLiteral("V") + QString(59, QLatin1Char('8'));  // a 63-character id
    struct row {
        const char* name;
        QList<core::device_info> devices;
        QSize size;
    };
    const row rows[] = {
        {"one 63-character id among short ones",
         {make_device("E10001", 2), make_device(very_long_serial, 1)},
         {1400, 600}},
        {"a 50-character serial with three channels", {make_device(long_serial, 3)}, {1400, 600}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QSettings().clear();
        config = std::make_unique<core::app_config>(nullptr);
        view = std::make_unique<ui::big_view>(config.get());
        view->resize(r.size);
        view->show();
        QList<core::channel_snapshot> values;
        for (const core::device_info& d : r.devices) {
            view->on_device_added(d);
            for (const core::channel_info& c : d.channels) {
                config->set_bigview_checked(c.id, true);
                values << reading(c.id, 21.5);
            }
        }
        view->on_bigview_channel_toggled(QString(), true);
        view->on_channels_updated(values);
        view->on_refresh_tick();
        QCoreApplication::processEvents();
        const auto shown = view->shown_rows();
        ASSERT_EQ(shown.size(), values.size());
        QSet<QString> distinct;
        for (const auto& s : shown) {
            const QString id = s.channel_id;
            const QString index = id.right(3);  // ":00"
            distinct.insert(s.label);
            EXPECT_LE(s.label.size(), ui::big_view::max_label_chars) << s.label.toStdString();
            EXPECT_TRUE(s.label.contains(index + QLatin1Char(' ')) || s.label.endsWith(index)) << s.label.toStdString();
            // The whole description follows the id.
            EXPECT_TRUE(s.label.endsWith(QStringLiteral(" -- Temperature ") + id.right(1))) << s.label.toStdString();
            if (!s.label.startsWith(id)) {
                EXPECT_TRUE(s.label_tooltip.contains(id)) << s.label_tooltip.toStdString();
                EXPECT_TRUE(s.label_tooltip.contains(QStringLiteral("Temperature"))) << s.label_tooltip.toStdString();
            }
            // Never over the number.
            EXPECT_LE(s.label_rect.right(), s.integer_rect.left()) << s.label.toStdString();
        }
        EXPECT_EQ(distinct.size(), shown.size());
    }
}

// The font of the numbers as the view last laid them out.
QFontMetrics shown_metrics(const ui::big_view& view) {
    QFont font(ui::mono_font_family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(view.font_pixel_size());
    return QFontMetrics(font);
}

// One device of one channel with the given description.
core::device_info device_with(const QString& serial, const QString& description) {
    core::device_info d = make_device(serial, 1);
    d.channels[0].description = description;
    return d;
}

// Where the longest label and the widest value share a row, no size of the tab
// leaves them touching: a blank at least stays between the label and the number.
TEST_F(big_view_test, label_and_value_keep_a_gap_at_every_width) {
    view->on_device_added(make_device("E10001", 2));
    config->set_alias("E10001:00", QStringLiteral("Temperature"));
    config->set_alias("E10001:01", QStringLiteral("RH"));
    tick_channels({"E10001:00", "E10001:01"});
    view->on_channels_updated({reading("E10001:00", 11.056), reading("E10001:01", 2.5)});
    int narrowest_gap = std::numeric_limits<int>::max();
    QString at;
    int whole = 0;
    for (int w = 240; w <= 1600; w += 9) {
        view->resize(w, 900);
        view->on_refresh_tick();
        const auto rows = view->shown_rows();
        ASSERT_EQ(rows.size(), 2);
        const QFontMetrics metrics = shown_metrics(*view);
        const auto& r = rows[0];
        whole += r.label == "Temperature" ? 1 : 0;
        const int label_end = r.label_rect.left() + metrics.horizontalAdvance(r.label);
        const int number_start = r.integer_rect.right() + 1 - metrics.horizontalAdvance(r.integer);
        const int gap = number_start - label_end - metrics.horizontalAdvance(QLatin1Char(' '));
        if (gap < narrowest_gap) {
            narrowest_gap = gap;
            at = QStringLiteral("width %1, size %2").arg(w).arg(view->font_pixel_size());
        }
    }
    EXPECT_GE(narrowest_gap, 0) << at.toStdString();
    EXPECT_GT(whole, 50) << "widths that show the label whole";
}

// A label is cut only when its column cannot hold it: with room beside it, the
// description shows whole, and a long id more of itself.
TEST_F(big_view_test, labels_use_the_room_there_is_before_they_are_cut) {
    const QString serial = QStringLiteral("SORVIKTECHNOLOGIESUNIT12345");  // a 30-character id
    view->on_device_added(device_with(serial, QStringLiteral("Relative humidity")));
    const QString id = core::make_channel_id(serial, 0);
    tick_channels({id});
    view->on_channels_updated({reading(id, 45.5, QStringLiteral("%"))});
    // Low and wide: the height sets the size of the numbers, which leaves the label room.
    view->resize(2000, 60);
    view->on_refresh_tick();
    auto rows = view->shown_rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].label, id + QStringLiteral(" -- Relative humidity"));

    // Narrower: cut, the start of the description kept, inside its column with a blank.
    view->resize(520, 200);
    view->on_refresh_tick();
    rows = view->shown_rows();
    ASSERT_EQ(rows.size(), 1);
    const QFontMetrics metrics = shown_metrics(*view);
    EXPECT_TRUE(rows[0].label.contains(QStringLiteral(" -- Rel"))) << rows[0].label.toStdString();
    EXPECT_LE(rows[0].label_rect.left() + metrics.horizontalAdvance(rows[0].label + QLatin1Char(' ')),
              rows[0].integer_rect.right() + 1 - metrics.horizontalAdvance(rows[0].integer));
    EXPECT_TRUE(rows[0].label_tooltip.contains(id + QStringLiteral(" -- Relative humidity")))
        << rows[0].label_tooltip.toStdString();
}

// Long serials that share their start and their end: cut ids keep the part where
// they differ, so that the rows of different channels read apart.
TEST_F(big_view_test, cut_ids_keep_the_part_where_they_differ) {
    const QString filler(23, QLatin1Char('0'));
    const QStringList serials{
        QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler.chopped(1) + QStringLiteral("1XYZ99"),
    };
    QList<core::channel_snapshot> values;
    for (const QString& serial : serials) {
        view->on_device_added(device_with(serial, QStringLiteral("Temperature")));
        const QString id = core::make_channel_id(serial, 0);
        config->set_bigview_checked(id, true);
        values << reading(id, 21.5);
    }
    view->on_bigview_channel_toggled(QString(), true);
    view->on_channels_updated(values);
    for (const int w : {700, 900, 1400}) {
        SCOPED_TRACE(w);
        view->resize(w, 400);
        view->on_refresh_tick();
        const auto rows = view->shown_rows();
        ASSERT_EQ(rows.size(), 3);
        QSet<QString> distinct;
        for (const auto& r : rows) {
            distinct.insert(r.label);
            EXPECT_NE(r.label.indexOf(QChar(0x2026)), -1) << r.label.toStdString();  // cut indeed
            EXPECT_TRUE(r.label.contains(QStringLiteral(":00 "))) << r.label.toStdString();
            EXPECT_TRUE(r.label.endsWith(QStringLiteral(" -- Temperature"))) << r.label.toStdString();
            EXPECT_TRUE(r.label_tooltip.contains(r.channel_id)) << r.label_tooltip.toStdString();
        }
        EXPECT_EQ(distinct.size(), rows.size()) << rows[0].label.toStdString() << " / " << rows[1].label.toStdString()
                                                << " / " << rows[2].label.toStdString();
        EXPECT_TRUE(rows[0].label.contains(QStringLiteral("ALPHA"))) << rows[0].label.toStdString();
    }
}

TEST_F(big_view_test, tooltips_show_device_text_literally) {
    core::device_info d = make_device("E10001", 1);
    d.channels[0].label = QStringLiteral("<b>bold</b><img src=x>");
    view->on_device_added(d);
    tick_channels({"E10001:00"});
    // The row's widgets are made once the view has taken the toggle.
    const auto tipped = [&] {
        QList<const QLabel*> found;
        for (const QLabel* label : view->findChildren<QLabel*>()) {
            if (!label->toolTip().isEmpty()) found.append(label);
        }
        return found;
    };
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return !tipped().isEmpty(); }));
    for (const QLabel* label : tipped()) {
        QTextDocument doc;
        doc.setHtml(label->toolTip());
        EXPECT_EQ(doc.toPlainText(), QStringLiteral("E10001:00 - <b>bold</b><img src=x>"));
    }
}

}  // namespace

// Celsius, then Fahrenheit, then kelvin: a row shows each value under the unit
// it was read in, a held reading of a channel that has not reported since the
// change included; no value stands under a unit it is not in.
TEST_F(big_view_test, a_unit_change_never_labels_a_held_value_with_the_new_unit) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    struct step {
        const char* unit;
        double fast;  // 20 degC in that unit
    };
    const step steps[] = {{"°C", 20.0}, {"°F", 68.0}, {"K", 293.15}};
    // The slow channel read 25 degC before the first change and stops.
    view->on_channels_updated({reading("E10001:01", 25.0, QStringLiteral("°C"))});
    for (const step& s : steps) {
        SCOPED_TRACE(s.unit);
        view->on_channels_updated({reading("E10001:00", s.fast, QString::fromUtf8(s.unit))});
        view->on_refresh_tick();
        const auto rows = view->shown_rows();
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0].unit, QString::fromUtf8(s.unit));
        EXPECT_EQ((rows[0].integer + rows[0].fraction).toDouble(), s.fast);
        EXPECT_EQ(rows[1].unit, QStringLiteral("°C")) << "the held reading keeps the unit it is in";
        EXPECT_EQ((rows[1].integer + rows[1].fraction).toDouble(), 25.0);
    }
    // Late, it is marked, still in its own unit.
    core::channel_snapshot silent = reading("E10001:01", 25.0, QStringLiteral("°C"), false);
    silent.stale = true;
    view->on_channels_updated({silent});
    view->on_refresh_tick();
    EXPECT_TRUE(view->shown_rows()[1].stale);
    EXPECT_EQ(view->shown_rows()[1].unit, QStringLiteral("°C"));
}

namespace {

// The columns of a label's picture that hold ink (anything but its commonest
// colour, the background), as [first, last]; {-1, -1} for none.
std::pair<int, int> ink_columns(const QImage& image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixel(x, y) != background) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

// Every channel and math row has its cell, but only those ticked for Big View
// get their labels: made for each row in view, not for the many never shown.
TEST_F(big_view_test, only_rows_to_be_shown_get_their_labels) {
    view->on_device_added(make_device("E10001", 3));
    QList<core::math_channel_def> defs;
    for (int i = 0; i < 20; ++i) {
        core::math_channel_def def;
        def.id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        def.name = def.id;
        defs.append(def);
    }
    view->on_math_channel_defs_changed(defs);
    view->on_refresh_tick();
    EXPECT_TRUE(view->findChildren<ui::grid_cell_label*>().isEmpty());

    tick_channels({"E10001:01", "MATH:07"});
    view->on_channels_updated({reading("E10001:01", 2.5)});
    view->on_refresh_tick();
    ASSERT_EQ(row_ids(), (QStringList{"E10001:01", "MATH:07"}));
    EXPECT_EQ(view->findChildren<ui::grid_cell_label*>().size(), 2 * 6);
    const auto rows = view->shown_rows();
    EXPECT_EQ(rows.at(0).integer + rows.at(0).fraction, QStringLiteral("2.500"));
    EXPECT_TRUE(rows.at(1).showing_message);
}

}  // namespace

// A name written right to left (Arabic) starts its row like any other, its
// dotted leader runs from its end toward the value, and neither covers the
// other.
TEST_F(big_view_test, right_to_left_name_keeps_clear_of_its_leader_and_value) {
    view->on_device_added(make_device("E10001", 2));
    tick_channels({"E10001:00", "E10001:01"});
    const QString arabic =
        QStringLiteral("\u062F\u0631\u062C\u0629 \u062D\u0631\u0627\u0631\u0629 \u0627\u0644\u0641\u0631\u0646");
    config->set_alias("E10001:00", arabic);
    config->set_alias("E10001:01", QStringLiteral("Oven"));
    view->on_channels_updated({reading("E10001:00", 21.5), reading("E10001:01", 22.5)});
    view->on_refresh_tick();
    QCoreApplication::processEvents();
    for (const QString& name : {arabic, QStringLiteral("Oven")}) {
        ui::grid_cell_label* label = nullptr;
        for (auto* w : view->findChildren<ui::grid_cell_label*>()) {
            if (w->isVisible() && w->text() == name) label = w;
        }
        ASSERT_NE(label, nullptr) << name.toStdString();
        ASSERT_TRUE(label->leader);
        const QRect text = label->text_rect();
        const QLine line = label->leader_line();
        // The name at the start of its cell; the leader after it, to the cell's end.
        EXPECT_EQ(text.left(), label->contentsRect().left()) << name.toStdString();
        ASSERT_FALSE(line.isNull()) << name.toStdString();
        EXPECT_GT(std::min(line.x1(), line.x2()), text.right()) << name.toStdString();
        EXPECT_GE(std::max(line.x1(), line.x2()), label->width() - 2) << name.toStdString();
        // The ink of the name alone lies where text_rect says: no leader over it.
        label->leader = false;
        const auto [first, last] = ink_columns(label->grab().toImage());
        label->leader = true;
        ASSERT_GE(first, 0) << name.toStdString();
        EXPECT_GE(first, text.left() - 1) << name.toStdString();
        EXPECT_LE(last, text.right() + 1) << name.toStdString() << " ink to " << last << ", text to " << text.right();
    }
}

// In a right-to-left window (an Arabic desktop) every row still reads name,
// leader, value: the leader, as drawn, never covers the name, and a value's
// integer part stays before its fraction.
TEST_F(big_view_test, right_to_left_window_keeps_name_leader_and_value_apart) {
    view.reset();
    QWidget window;
    window.setLayoutDirection(Qt::RightToLeft);
    auto* shown = new ui::big_view(config.get(), &window);
    shown->resize(900, 600);
    window.resize(900, 600);
    window.show();
    shown->on_device_added(make_device("E10001", 2));
    for (const QString& id : {QStringLiteral("E10001:00"), QStringLiteral("E10001:01")}) {
        config->set_bigview_checked(id, true);
    }
    shown->on_bigview_channel_toggled(QString(), true);
    const QString arabic = QStringLiteral("\u062F\u0631\u062C\u0629 \u0627\u0644\u0641\u0631\u0646");
    config->set_alias("E10001:00", arabic);
    config->set_alias("E10001:01", QStringLiteral("Oven"));
    shown->on_channels_updated({reading("E10001:00", 21.5), reading("E10001:01", 22.5)});
    shown->on_refresh_tick();
    QCoreApplication::processEvents();
    for (const QString& name : {arabic, QStringLiteral("Oven")}) {
        ui::grid_cell_label* label = nullptr;
        for (auto* w : shown->findChildren<ui::grid_cell_label*>()) {
            if (w->isVisible() && w->text() == name) label = w;
        }
        ASSERT_NE(label, nullptr) << name.toStdString();
        ASSERT_TRUE(label->leader);
        // The leader's pixels are what the picture gains with it on.
        label->leader = false;
        const QImage bare = label->grab().toImage();
        label->leader = true;
        const QImage with_leader = label->grab().toImage();
        const auto [ink_first, ink_last] = ink_columns(bare);
        ASSERT_GE(ink_first, 0) << name.toStdString();
        int covered = 0;
        int leader_pixels = 0;
        for (int y = 0; y < bare.height(); ++y) {
            for (int x = 0; x < bare.width(); ++x) {
                if (bare.pixel(x, y) == with_leader.pixel(x, y)) continue;
                ++leader_pixels;
                if (x >= ink_first && x <= ink_last) ++covered;
            }
        }
        EXPECT_GT(leader_pixels, 0) << name.toStdString();
        EXPECT_EQ(covered, 0) << name.toStdString() << ": name in columns " << ink_first << " to " << ink_last;
    }
    const QList<ui::grid_cell_label*> cells = shown->findChildren<ui::grid_cell_label*>();
    for (auto* integer : cells) {
        if (!integer->isVisible() || integer->text() != QStringLiteral("21")) continue;
        for (auto* fraction : cells) {
            if (fraction->isVisible() && fraction->text() == QStringLiteral(".500") &&
                std::abs(fraction->y() - integer->y()) < 2) {
                EXPECT_LT(integer->x(), fraction->x());
            }
        }
    }
}
