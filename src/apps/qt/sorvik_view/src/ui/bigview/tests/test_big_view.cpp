#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <QFontDatabase>
#include <QCoreApplication>
#include <QFontInfo>
#include <QLabel>
#include <QSettings>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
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
    view->on_calibration_toggle_changed("E10001:01", false);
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
    // 0 would busy-loop and a negative interval never refresh; loading bounds both.
    struct row {
        int stored;
        std::chrono::milliseconds shown;
    };
    const row rows[] = {{0, core::app_config::min_source_ui_refresh_interval},
                        {-5, core::app_config::min_source_ui_refresh_interval},
                        {250, std::chrono::milliseconds(250)},
                        {100000000, core::app_config::max_source_ui_refresh_interval}};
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

}  // namespace
