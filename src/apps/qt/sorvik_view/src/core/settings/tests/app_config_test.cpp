#include "sorvik/view/core/app_config.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <QColor>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPalette>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "view_test_env.hpp"

namespace {

using sorvik::view::core::app_config;
using sorvik::view::test::clear_settings;
using std::chrono::milliseconds;

class app_config_test : public ::testing::Test {
protected:
    void SetUp() override { clear_settings(); }
    void TearDown() override { clear_settings(); }

    static void store(const QString& key, const QVariant& value) {
        QSettings s;
        s.setValue(key, value);
        s.sync();
    }
};

struct ordered_log {
    explicit ordered_log(app_config& c) {
        QObject::connect(&c, &app_config::has_changes, [this](const QString& key, const QVariant& value) {
            events.push_back(QStringLiteral("has_changes:") + key +
                             (value.isValid() ? QString() : QStringLiteral("!")));
            values.push_back(value);
        });
        const auto add = [this](const char* name) {
            return [this, name](auto&&...) { events.push_back(QString::fromLatin1(name)); };
        };
        QObject::connect(&c, &app_config::display_digits_changed, add("display_digits_changed"));
        QObject::connect(&c, &app_config::ref_slp_changed, add("ref_slp_changed"));
        QObject::connect(&c, &app_config::server_sea_level_pressure_changed, add("server_sea_level_pressure_changed"));
        QObject::connect(&c, &app_config::dark_mode_changed, add("dark_mode_changed"));
        QObject::connect(&c, &app_config::server_info_changed, add("server_info_changed"));
        QObject::connect(&c, &app_config::alias_changed, add("alias_changed"));
        QObject::connect(&c, &app_config::config_reset, add("config_reset"));
        QObject::connect(&c, &app_config::ostrel_hidden_changed, add("ostrel_hidden_changed"));
        QObject::connect(&c, &app_config::graph_sample_interval_changed, add("graph_sample_interval_changed"));
        QObject::connect(&c, &app_config::source_ui_refresh_interval_changed,
                         add("source_ui_refresh_interval_changed"));
    }
    std::vector<QString> events;
    std::vector<QVariant> values;
};

TEST_F(app_config_test, meta_object_order_of_signals_and_slots) {
    app_config c;
    const QMetaObject* mo = c.metaObject();
    const std::vector<const char*> expected = {"display_digits_changed",
                                               "ref_slp_changed",
                                               "server_sea_level_pressure_changed",
                                               "show_cal_buttons_changed",
                                               "dark_mode_changed",
                                               "bigview_show_aliases_changed",
                                               "bigview_show_units_changed",
                                               "temperature_unit_changed",
                                               "pressure_unit_changed",
                                               "frequency_unit_changed",
                                               "voltage_unit_changed",
                                               "current_unit_changed",
                                               "power_unit_changed",
                                               "length_unit_changed",
                                               "concentration_unit_changed",
                                               "thermocouple_color_system_changed",
                                               "server_info_changed",
                                               "alias_changed",
                                               "config_reset",
                                               "source_ui_refresh_interval_changed",
                                               "graph_sample_interval_changed",
                                               "has_changes",
                                               "ostrel_hidden_changed",
                                               "set_display_digits",
                                               "set_ref_slp",
                                               "set_show_cal_buttons",
                                               "set_dark_mode",
                                               "set_bigview_show_aliases",
                                               "set_bigview_show_units",
                                               "set_temperature_unit",
                                               "set_pressure_unit",
                                               "set_frequency_unit",
                                               "set_voltage_unit",
                                               "set_current_unit",
                                               "set_power_unit",
                                               "set_length_unit",
                                               "set_concentration_unit",
                                               "set_thermocouple_color_system",
                                               "on_server_connected",
                                               "on_server_disconnected"};
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(mo->method(mo->methodOffset() + static_cast<int>(i)).name(), QByteArray(expected[i])) << i;
    }
}

TEST_F(app_config_test, empty_store_loads_defaults_and_emits_nothing) {
    app_config c;
    ordered_log log(c);
    c.load();
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(c.display_digits(), 3);
    EXPECT_DOUBLE_EQ(c.ref_slp(), 101.325);
    EXPECT_DOUBLE_EQ(c.server_sea_level_pressure(), 101.325);
    EXPECT_EQ(c.dark_mode(), app_config::platform_dark());
    EXPECT_EQ(c.temperature_unit(), "celsius");
    EXPECT_EQ(c.pressure_unit(), "kPa");
    EXPECT_EQ(c.frequency_unit(), "mHz");
    EXPECT_EQ(c.concentration_unit(), "default");
    EXPECT_EQ(c.live_window_secs(), 60);
    EXPECT_EQ(c.graph_sample_interval(), milliseconds(1000));
    EXPECT_EQ(c.source_ui_refresh_interval(), milliseconds(1000));
    EXPECT_FALSE(c.has_graph_legend_pos());
    EXPECT_EQ(c.graph_title(), "Untitled Graph");
    EXPECT_EQ(c.graph_x_axis_label(), "Time");
    EXPECT_EQ(c.graph_y_axis_label(), "Value");
    EXPECT_EQ(c.logger_decimal_point(), 1);
    EXPECT_EQ(c.logger_timestamp(), 1);
    EXPECT_DOUBLE_EQ(c.logger_interval_s(), 1.0);
    EXPECT_TRUE(c.geometry().isEmpty());
    EXPECT_FALSE(c.direct_mode());
    EXPECT_EQ(c.server_client_polling_interval(), milliseconds(-1));
}

// The theme sets a dark application palette; Restore Defaults must still
// judge the platform, which here (offscreen) is light.
TEST_F(app_config_test, restore_defaults_judges_darkness_from_the_platform_palette) {
    const QPalette before = QGuiApplication::palette();
    ASSERT_FALSE(app_config::platform_dark()) << "the offscreen platform palette is light";
    app_config c;
    c.load();
    c.set_dark_mode(true);
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(20, 20, 20));
    QGuiApplication::setPalette(dark);
    EXPECT_FALSE(app_config::platform_dark());
    c.restore_defaults();
    EXPECT_FALSE(c.dark_mode());
    QGuiApplication::setPalette(before);
}

TEST_F(app_config_test, load_reads_stored_values) {
    struct row {
        const char* key;
        QVariant stored;
        std::function<bool(const app_config&)> check;
    };
    const std::vector<row> rows = {
        {"data/display_digits", 5, [](const app_config& c) { return c.display_digits() == 5; }},
        {"ui/dark_mode", true, [](const app_config& c) { return c.dark_mode(); }},
        {"units/length", "ft", [](const app_config& c) { return c.length_unit() == "ft"; }},
        {"logger/decimal_point", 0, [](const app_config& c) { return c.logger_decimal_point() == 1; }},
        {"logger/decimal_point", 3, [](const app_config& c) { return c.logger_decimal_point() == 1; }},
        {"logger/decimal_point", "x", [](const app_config& c) { return c.logger_decimal_point() == 1; }},
        {"logger/decimal_point", 2, [](const app_config& c) { return c.logger_decimal_point() == 2; }},
        {"graphLegendPos", QPoint(3, 4),
         [](const app_config& c) { return c.has_graph_legend_pos() && c.graph_legend_pos() == QPoint(3, 4); }},
        {"bigviewChecked/E1:00", true, [](const app_config& c) { return c.bigview_checked("E1:00"); }},
        {"graphLineWidth/E1:00", 2.5, [](const app_config& c) { return c.graph_line_width("E1:00") == 2.5; }},
        {"graphLineColor/E1:00", QColor(Qt::red),
         [](const app_config& c) { return c.graph_line_color("E1:00") == QColor(Qt::red); }},
        {"sourcesAliases/E1:00", "Oven", [](const app_config& c) { return c.alias("E1:00") == "Oven"; }},
        {"hiddenOstrels/G1", true,
         [](const app_config& c) { return c.ostrel_hidden("G1") && !c.ostrel_visible("G1"); }},
        {"applyCalibration/E1:00", false, [](const app_config& c) { return !c.apply_calibration("E1:00"); }},
        {"otherPrefix/E1:00", true, [](const app_config& c) { return !c.bigview_checked("E1:00"); }},
        {"mathChannels/1/id", "MATH:1", [](const app_config& c) { return c.alias("1/id").isEmpty(); }},
        // Timer intervals come into the ranges their panels allow.
        {"sampleIntervalMs", 0, [](const app_config& c) { return c.graph_sample_interval() == milliseconds(100); }},
        {"sampleIntervalMs", -5, [](const app_config& c) { return c.graph_sample_interval() == milliseconds(100); }},
        {"sampleIntervalMs", 999999,
         [](const app_config& c) { return c.graph_sample_interval() == milliseconds(60000); }},
        {"sampleIntervalMs", 250, [](const app_config& c) { return c.graph_sample_interval() == milliseconds(250); }},
        {"liveWindowSecs", 0, [](const app_config& c) { return c.live_window_secs() == 1; }},
        {"liveWindowSecs", 99999999, [](const app_config& c) { return c.live_window_secs() == 2592000; }},
        {"sourceUiRefreshIntervalMs", -1,
         [](const app_config& c) { return c.source_ui_refresh_interval() == milliseconds(100); }},
        {"sourceUiRefreshIntervalMs", 20000,
         [](const app_config& c) { return c.source_ui_refresh_interval() == milliseconds(10000); }},
        {"sourceUiRefreshIntervalMs", "text",
         [](const app_config& c) { return c.source_ui_refresh_interval() == milliseconds(100); }},
    };
    for (const auto& r : rows) {
        clear_settings();
        store(QString::fromLatin1(r.key), r.stored);
        app_config c;
        c.load();
        EXPECT_TRUE(r.check(c)) << r.key << " = " << r.stored.toString().toStdString();
    }
}

TEST_F(app_config_test, change_detecting_setters) {
    app_config c;
    c.load();
    ordered_log log(c);
    c.set_display_digits(3);
    EXPECT_TRUE(log.events.empty());
    c.set_display_digits(4);
    ASSERT_EQ(log.events, (std::vector<QString>{"has_changes:data/display_digits", "display_digits_changed"}));
    EXPECT_EQ(log.values.at(0), QVariant(4));

    log.events.clear();
    c.set_ref_slp(101.325 + 1e-16);
    EXPECT_TRUE(log.events.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Not a finite pressure: refused, nothing stored or announced.
    c.set_ref_slp(nan);
    c.set_ref_slp(std::numeric_limits<double>::infinity());
    EXPECT_TRUE(log.events.empty());
    EXPECT_DOUBLE_EQ(c.ref_slp(), 101.325);

    QSignalSpy units(&c, &app_config::pressure_unit_changed);
    c.set_pressure_unit("kPa");
    c.set_pressure_unit("kpa");
    EXPECT_EQ(units.count(), 1);
}

TEST_F(app_config_test, setters_without_change_detection_and_maps) {
    app_config c;
    ordered_log log(c);
    c.set_graph_sample_interval(milliseconds(1000));
    c.set_source_ui_refresh_interval(milliseconds(500));
    EXPECT_EQ(log.events,
              (std::vector<QString>{"has_changes:sampleIntervalMs", "graph_sample_interval_changed",
                                    "has_changes:sourceUiRefreshIntervalMs", "source_ui_refresh_interval_changed"}));
    EXPECT_EQ(log.values.at(0).typeId(), QMetaType::Int);

    log.events.clear();
    c.set_graph_checked("A:00", false);
    c.set_graph_checked_default("A:00", true);
    EXPECT_FALSE(c.graph_checked("A:00"));
    c.set_graph_checked_default("B:00", true);
    EXPECT_TRUE(c.graph_checked("B:00"));
    c.set_ostrel_hidden("G1", true);
    EXPECT_EQ(log.events, (std::vector<QString>{"has_changes:graphChecked/A:00", "has_changes:graphChecked/B:00",
                                                "has_changes:hiddenOstrels/G1", "ostrel_hidden_changed"}));
    EXPECT_TRUE(c.ostrel_visible(QString()));
    c.set_ostrel_hidden(QString(), true);
    EXPECT_TRUE(c.ostrel_visible(QString()));
    EXPECT_EQ(c.graph_line_width("none"), -1.0);
    EXPECT_EQ(c.graph_line_style("none"), -1);
    EXPECT_FALSE(c.graph_line_color("none").isValid());
    EXPECT_TRUE(c.apply_calibration("none"));
}

TEST_F(app_config_test, aliases_and_labels) {
    app_config c;
    ordered_log log(c);
    c.set_alias("E:00", "   ");
    EXPECT_TRUE(log.events.empty());
    c.set_alias("E:00", "  Oven  ");
    EXPECT_EQ(c.alias("E:00"), "Oven");
    EXPECT_EQ(log.values.at(0), QVariant(QStringLiteral("Oven")));
    log.events.clear();
    log.values.clear();
    c.set_alias("E:00", " ");
    EXPECT_EQ(log.events, (std::vector<QString>{"has_changes:sourcesAliases/E:00!", "alias_changed"}));
    EXPECT_TRUE(c.alias("E:00").isEmpty());

    EXPECT_EQ(app_config::padded_label("E12345:00", "Temp", 12, "|"), "E12345:00   |Temp");
    EXPECT_EQ(app_config::padded_label("E12345:00", "Temp", 3, "|"), "E12345:00|Temp");
    c.set_alias("E:01", app_config::default_label("E:01", "Temp"));
    EXPECT_FALSE(c.has_custom_alias("E:01", "Temp"));
    EXPECT_EQ(c.display_label("E:01", "Temp", 6, " "), "E:01   Temp");
    c.set_alias("E:01", "Mine");
    EXPECT_EQ(c.display_label("E:01", "Temp", 6, " "), "Mine");
}

TEST_F(app_config_test, server_slots) {
    app_config c;
    ordered_log log(c);
    QSignalSpy slp(&c, &app_config::server_sea_level_pressure_changed);
    const QJsonObject cfg =
        QJsonDocument::fromJson(
            R"({"service":{"units":{"default":{"sea_level_pressure":100000}},"usb":{"client_polling_interval":250}}})")
            .object();
    c.on_server_connected(cfg, QJsonObject{{"version", "3.8.0"}}, QJsonObject());
    EXPECT_EQ(log.events, (std::vector<QString>{"server_sea_level_pressure_changed", "server_info_changed"}));
    EXPECT_DOUBLE_EQ(slp.at(0).at(0).toDouble(), 100.0);
    EXPECT_EQ(c.server_client_polling_interval(), milliseconds(250));
    EXPECT_EQ(c.server_info().value("version").toString(), "3.8.0");
    log.events.clear();
    c.on_server_connected(cfg, QJsonObject(), QJsonObject());
    EXPECT_EQ(log.events, (std::vector<QString>{"server_info_changed"}));
    log.events.clear();
    c.on_server_connected(QJsonObject(), QJsonObject(), QJsonObject());
    EXPECT_EQ(log.events, (std::vector<QString>{"server_info_changed"}));
    EXPECT_DOUBLE_EQ(c.server_sea_level_pressure(), 100.0);
    log.events.clear();
    c.on_server_disconnected();
    EXPECT_EQ(log.events, (std::vector<QString>{"server_sea_level_pressure_changed", "server_info_changed"}));
    EXPECT_DOUBLE_EQ(c.server_sea_level_pressure(), 101.325);
    EXPECT_TRUE(c.server_config().isEmpty());
}

TEST_F(app_config_test, restore_defaults_removes_entries_first_and_resets_last) {
    app_config c;
    c.set_alias("E:00", "Oven");
    c.set_bigview_checked("E:00", true);
    c.set_ostrel_hidden("G1", true);
    c.set_graph_line_width("E:00", 2.0);
    c.set_display_digits(5);
    c.set_graph_legend_pos(QPoint(1, 2));
    ordered_log log(c);
    QSignalSpy hidden(&c, &app_config::ostrel_hidden_changed);
    c.restore_defaults();
    ASSERT_GE(log.events.size(), 6U);
    EXPECT_EQ(log.events.at(0), "has_changes:sourcesAliases/E:00!");
    EXPECT_EQ(log.events.at(1), "alias_changed");
    EXPECT_EQ(log.events.at(2), "has_changes:bigviewChecked/E:00!");
    EXPECT_EQ(log.events.at(3), "has_changes:hiddenOstrels/G1!");
    EXPECT_EQ(log.events.at(4), "has_changes:graphLineWidth/E:00!");
    EXPECT_EQ(log.events.at(5), "has_changes:data/display_digits");
    EXPECT_EQ(log.events.back(), "config_reset");
    EXPECT_EQ(hidden.count(), 0);
    EXPECT_FALSE(c.ostrel_hidden("G1"));
    EXPECT_EQ(c.display_digits(), 3);
    EXPECT_FALSE(c.has_graph_legend_pos());
    const auto legend = std::find(log.events.begin(), log.events.end(), QStringLiteral("has_changes:graphLegendPos!"));
    EXPECT_NE(legend, log.events.end());
    const auto geometry = std::find(log.events.begin(), log.events.end(), QStringLiteral("has_changes:geometry"));
    EXPECT_NE(geometry, log.events.end());
}

}  // namespace
