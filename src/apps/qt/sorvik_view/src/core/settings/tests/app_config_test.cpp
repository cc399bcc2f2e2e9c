// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include "sorvik/view/core/app_config.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Checks a preferences object kept in a QSettings store: what it loads, which stored values it
// refuses, what its setters announce and what a reset or a server connection changes. The loading
// tests write raw values, build a new app_config, call load() and compare its getters and the
// captured warnings. The setter tests call the object directly and read its signals back from
// ordered_log or a QSignalSpy. The store is shared by the whole process, so the fixture empties it
// around each test, and loops that store one row after another empty it again between rows.
class app_config_test : public ::testing::Test {
protected:
    void SetUp() override { clear_settings(); }
    void TearDown() override { clear_settings(); }

    // The default QSettings constructor finds the store by organization and application name, so
    // both must be set by the test environment before this runs. sync() writes the value out at
    // once instead of leaving that to the event loop.
    static void store(const QString& key, const QVariant& value) {
        QSettings s;
        s.setValue(key, value);
        s.sync();
    }
};

// Merges several signals into one list, so that a test can compare the order between different
// signals, which separate spies cannot show. The lambdas hold a pointer to this object and are
// connected without a context object, so the log must stay in place and alive while the config can
// still emit. Signals not connected here, such as pressure_unit_changed, leave no trace and need a
// spy.
struct ordered_log {
    explicit ordered_log(app_config& c) {
        QObject::connect(&c, &app_config::has_changes, [this](const QString& key, const QVariant& value) {
            // A trailing "!" marks a change that carries an invalid QVariant, which is how the
            // removal of an entry is told from a new value: "has_changes:geometry" has a value,
            // "has_changes:graphLegendPos!" has none.
            events.push_back(QStringLiteral("has_changes:") + key +
                             (value.isValid() ? QString() : QStringLiteral("!")));
            // Only has_changes adds a value, so the indexes of the two vectors do not line up:
            // after one setter call, events may hold two items and values one.
            values.push_back(value);
        });
        // The returned lambda takes any arguments, so one helper fits signals of different
        // signatures and drops what they carry. It keeps only the pointer to the name, which is
        // enough because the callers pass string literals.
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
    // Tests that clear events alone keep the older values, so values.at(0) is then still the first
    // change since the log was made.
    std::vector<QVariant> values;
};

// moc numbers signals before slots, each group in declaration order, so the list is the 24 signals
// followed by the 17 slots. Adding, moving or renaming one in the class means changing the same
// place here.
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
                                               "apply_calibration_changed",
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
    // methodOffset() skips the methods inherited from QObject. The sizes must match before the
    // loop, since it uses positions in the list as method indexes.
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), static_cast<int>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(mo->method(mo->methodOffset() + static_cast<int>(i)).name(), QByteArray(expected[i])) << i;
    }
}

TEST_F(app_config_test, empty_store_loads_defaults_and_emits_nothing) {
    app_config c;
    // Connected before load(), so that the empty list below proves that loading itself announces
    // nothing.
    ordered_log log(c);
    c.load();
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(c.display_digits(), 3);
    EXPECT_DOUBLE_EQ(c.ref_slp(), 101.325);
    EXPECT_DOUBLE_EQ(c.server_sea_level_pressure(), 101.325);
    // This default depends on the platform, so it is compared with the function that judges it and
    // not with a fixed value.
    EXPECT_EQ(c.dark_mode(), app_config::platform_dark());
    EXPECT_EQ(c.temperature_unit(), "celsius");
    EXPECT_EQ(c.pressure_unit(), "kPa");
    EXPECT_EQ(c.frequency_unit(), "mHz");
    EXPECT_EQ(c.concentration_unit(), "default");
    EXPECT_EQ(c.live_window_secs(), 60);
    EXPECT_EQ(c.graph_sample_interval(), milliseconds(1000));
    EXPECT_EQ(c.source_ui_refresh_interval(), milliseconds(1000));
    // The legend position has no default value, so a separate flag tells whether one was stored.
    EXPECT_FALSE(c.has_graph_legend_pos());
    EXPECT_EQ(c.graph_title(), "Untitled Graph");
    EXPECT_EQ(c.graph_x_axis_label(), "Time");
    EXPECT_EQ(c.graph_y_axis_label(), "Value");
    EXPECT_EQ(c.logger_decimal_point(), 1);
    EXPECT_EQ(c.logger_timestamp(), 1);
    EXPECT_DOUBLE_EQ(c.logger_interval_s(), 1.0);
    EXPECT_TRUE(c.geometry().isEmpty());
    EXPECT_FALSE(c.direct_mode());
    // A negative interval stands for none received: no server has connected yet. The server_slots
    // test sees it become 250 ms on connecting.
    EXPECT_EQ(c.server_client_polling_interval(), milliseconds(-1));
}

// The theme sets a dark application palette; Restore Defaults must still
// judge the platform, which here (offscreen) is light.
TEST_F(app_config_test, restore_defaults_judges_darkness_from_the_platform_palette) {
    // The application palette is shared by the whole process, so it is saved here and put back at
    // the end for the tests that follow.
    const QPalette before = QGuiApplication::palette();
    // The test rests on a light platform, and stopping here is harmless because the palette has
    // not been changed yet.
    ASSERT_FALSE(app_config::platform_dark()) << "the offscreen platform palette is light";
    app_config c;
    c.load();
    // Moves the setting away from its light default, so that the final check can only pass if
    // restore_defaults() really sets it back.
    c.set_dark_mode(true);
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(20, 20, 20));
    QGuiApplication::setPalette(dark);
    // Still light although the application palette now has a window colour of (20, 20, 20): the
    // judgement does not follow setPalette().
    EXPECT_FALSE(app_config::platform_dark());
    c.restore_defaults();
    EXPECT_FALSE(c.dark_mode());
    // The checks after setPalette() are EXPECT and not ASSERT, so a failure still reaches this
    // line.
    QGuiApplication::setPalette(before);
}

TEST_F(app_config_test, load_reads_stored_values) {
    // The getters return different types, so each row brings its own check and hands back a plain
    // bool.
    struct row {
        const char* key;
        QVariant stored;
        std::function<bool(const app_config&)> check;
    };
    // Text is accepted where it parses as the key's type: "250" gives 250 ms, "0.5" gives 0.5 s,
    // "false" gives false and "#00ff00" equals Qt::green. For the decimal point 0, 3 and "x" all
    // end at the default 1, while 2 is kept. The otherPrefix and mathChannels rows show that keys
    // outside the known groups do not end up in the per-channel maps.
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
        {"sampleIntervalMs", 250, [](const app_config& c) { return c.graph_sample_interval() == milliseconds(250); }},
        {"sampleIntervalMs", "250", [](const app_config& c) { return c.graph_sample_interval() == milliseconds(250); }},
        {"sourceUiRefreshIntervalMs", 100,
         [](const app_config& c) { return c.source_ui_refresh_interval() == milliseconds(100); }},
        {"logger/interval_s", "0.5", [](const app_config& c) { return c.logger_interval_s() == 0.5; }},
        {"ui/show_cal_buttons", "false", [](const app_config& c) { return !c.show_cal_buttons(); }},
        {"graphLineColor/E1:00", "#00ff00",
         [](const app_config& c) { return c.graph_line_color("E1:00") == QColor(Qt::green); }},
        {"graphLineStyle/E1:00", 3, [](const app_config& c) { return c.graph_line_style("E1:00") == 3; }},
    };
    for (const auto& r : rows) {
        // Without this the key of the previous row would still be in the store and would be loaded
        // along with the new one.
        clear_settings();
        store(QString::fromLatin1(r.key), r.stored);
        app_config c;
        c.load();
        EXPECT_TRUE(r.check(c)) << r.key << " = " << r.stored.toString().toStdString();
    }
}

// A stored value that is not of its type, or out of its range, falls back to
// its default, with one warning that names the key and the value.
TEST_F(app_config_test, a_stored_value_of_the_wrong_type_or_range_takes_the_default_with_a_warning) {
    struct row {
        const char* key;
        QVariant stored;
        std::function<bool(const app_config&)> is_default;
    };
    // Keys with several bad values share one check of their default.
    const auto refresh_default = [](const app_config& c) {
        return c.source_ui_refresh_interval() == milliseconds(1000);
    };
    const auto sample_default = [](const app_config& c) { return c.graph_sample_interval() == milliseconds(1000); };
    const auto window_default = [](const app_config& c) { return c.live_window_secs() == 60; };
    // Each stored value differs from the default the row expects, so taking it would show. Numbers
    // are not rounded or cut to fit: "1.5" is refused for a whole number, and "99999999999999",
    // too large for a 32-bit int, must not wrap into range. "0" is no boolean here, although
    // "false" is, so show_cal_buttons stays true. For per-channel keys the default is what a
    // channel without an entry gives, such as -1 for line width and style.
    const std::vector<row> rows = {
        {"sourceUiRefreshIntervalMs", "abc", refresh_default},
        {"sourceUiRefreshIntervalMs", "", refresh_default},
        {"sourceUiRefreshIntervalMs", "1.5", refresh_default},
        {"sourceUiRefreshIntervalMs", -1, refresh_default},
        {"sourceUiRefreshIntervalMs", 20000, refresh_default},
        {"sourceUiRefreshIntervalMs", QPoint(1, 2), refresh_default},
        {"sampleIntervalMs", 0, sample_default},
        {"sampleIntervalMs", 999999, sample_default},
        {"sampleIntervalMs", "99999999999999", sample_default},
        {"liveWindowSecs", 0, window_default},
        {"liveWindowSecs", "sixty", window_default},
        {"data/display_digits", "many", [](const app_config& c) { return c.display_digits() == 3; }},
        {"data/display_digits", 12, [](const app_config& c) { return c.display_digits() == 3; }},
        {"data/ref_slp", "high", [](const app_config& c) { return c.ref_slp() == 101.325; }},
        {"data/ref_slp", "nan", [](const app_config& c) { return c.ref_slp() == 101.325; }},
        {"data/thermocouple_color_system", 7, [](const app_config& c) { return c.thermocouple_color_system() == 0; }},
        {"ui/show_cal_buttons", "maybe", [](const app_config& c) { return c.show_cal_buttons(); }},
        {"ui/show_cal_buttons", "0", [](const app_config& c) { return c.show_cal_buttons(); }},
        {"bigview/show_units", 5, [](const app_config& c) { return c.bigview_show_units(); }},
        {"graphLegendVisible", "no", [](const app_config& c) { return c.graph_legend_visible(); }},
        {"units/temperature", "kelvinn", [](const app_config& c) { return c.temperature_unit() == "celsius"; }},
        {"units/pressure", 5, [](const app_config& c) { return c.pressure_unit() == "kPa"; }},
        {"units/concentration", "ppt", [](const app_config& c) { return c.concentration_unit() == "default"; }},
        {"graphTitle", QPoint(1, 2), [](const app_config& c) { return c.graph_title() == "Untitled Graph"; }},
        {"graphLegendPos", "left", [](const app_config& c) { return !c.has_graph_legend_pos(); }},
        {"logger/interval_s", "fast", [](const app_config& c) { return c.logger_interval_s() == 1.0; }},
        {"logger/interval_s", 0.0, [](const app_config& c) { return c.logger_interval_s() == 1.0; }},
        {"logger/separator", 3, [](const app_config& c) { return c.logger_separator() == 0; }},
        {"logger/decimal_point", "x", [](const app_config& c) { return c.logger_decimal_point() == 1; }},
        {"logger/timestamp", -1, [](const app_config& c) { return c.logger_timestamp() == 1; }},
        {"logger/error_policy", "empty", [](const app_config& c) { return c.logger_error_policy() == 0; }},
        {"logger/file_exists", 4, [](const app_config& c) { return c.logger_file_exists() == 2; }},
        {"geometry", "not bytes", [](const app_config& c) { return c.geometry().isEmpty(); }},
        {"bigviewChecked/E1:00", "yes", [](const app_config& c) { return !c.bigview_checked("E1:00"); }},
        {"applyCalibration/E1:00", "off", [](const app_config& c) { return c.apply_calibration("E1:00"); }},
        {"graphLineWidth/E1:00", "wide", [](const app_config& c) { return c.graph_line_width("E1:00") == -1.0; }},
        {"graphLineWidth/E1:00", 50.0, [](const app_config& c) { return c.graph_line_width("E1:00") == -1.0; }},
        {"graphLineStyle/E1:00", 9, [](const app_config& c) { return c.graph_line_style("E1:00") == -1; }},
        {"graphLineColor/E1:00", "not a colour",
         [](const app_config& c) { return !c.graph_line_color("E1:00").isValid(); }},
    };
    for (const auto& r : rows) {
        // QVariant::toString() gives an empty string for a QPoint, while the warning is expected
        // to show its coordinates, so that text is spelled out. Both QPoint rows hold (1, 2);
        // another point would need its own text here.
        const std::string shown =
            r.stored.typeId() == QMetaType::QPoint ? std::string("(1, 2)") : r.stored.toString().toStdString();
        SCOPED_TRACE(std::string(r.key) + " = " + shown);
        clear_settings();
        store(QString::fromLatin1(r.key), r.stored);
        // Made anew for each row and before load(), so that the counts below start from nothing
        // and include the warnings of that load.
        sorvik::test_support::log_capture capture;
        app_config c;
        c.load();
        EXPECT_TRUE(r.is_default(c));
        // Matches the message up to the reason, for example "settings: 'liveWindowSecs' holds
        // 'sixty', which is not ", because the rest differs with the type and range of the key.
        EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "settings: '" + std::string(r.key) +
                                                                             "' holds '" + shown + "', which is not "),
                  1u)
            << testing::PrintToString(capture.messages());
        // Counts at every level, so a second message about the settings would be noticed even if
        // it were not a warning.
        EXPECT_EQ(capture.count_containing("settings: "), 1u) << "one warning, for that key only";
    }
    // A value of the right type and range is taken without a word.
    clear_settings();
    // Stored as text on purpose: a number that arrives as a string must load without a message
    // too.
    store(QStringLiteral("sourceUiRefreshIntervalMs"), QStringLiteral("250"));
    sorvik::test_support::log_capture capture;
    app_config c;
    c.load();
    EXPECT_EQ(c.source_ui_refresh_interval(), milliseconds(250));
    EXPECT_EQ(capture.count_containing("settings: "), 0u);
}

// A stored text longer than the one-line field that edits it can hold is
// refused; one that fills the field is taken.
TEST_F(app_config_test, a_stored_text_longer_than_its_field_takes_the_default) {
    struct row {
        const char* key;
        std::function<QString(const app_config&)> read;
        // What the getter gives after a refusal; for the paths, comments and aliases that is an
        // empty text.
        QString fallback;
    };
    const std::vector<row> rows = {
        {"graphTitle", [](const app_config& c) { return c.graph_title(); }, "Untitled Graph"},
        {"graphXAxisLabel", [](const app_config& c) { return c.graph_x_axis_label(); }, "Time"},
        {"graphYAxisLabel", [](const app_config& c) { return c.graph_y_axis_label(); }, "Value"},
        {"logger/path", [](const app_config& c) { return c.logger_path(); }, ""},
        {"logger/comment", [](const app_config& c) { return c.logger_comment(); }, ""},
        {"sourcesAliases/E1:00", [](const app_config& c) { return c.alias("E1:00"); }, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        // The longest text that is kept, one character more, and a text far beyond the limit.
        for (const qsizetype length : {qsizetype{32767}, qsizetype{32768}, qsizetype{4'000'000}}) {
            clear_settings();
            const QString stored(length, QLatin1Char('x'));
            store(QString::fromLatin1(r.key), stored);
            sorvik::test_support::log_capture capture;
            app_config c;
            c.load();
            // 32767 is the default maximum length of a QLineEdit.
            const bool kept = length <= 32767;
            // Compared inside EXPECT_TRUE, so that a failure prints the length and not a text of
            // up to four million characters.
            EXPECT_TRUE(r.read(c) == (kept ? stored : r.fallback)) << length;
            // Only the first characters of the value are matched, so the check does not depend on
            // how much of a long text the warning quotes.
            EXPECT_EQ(capture.count_containing(std::string("settings: '") + r.key + "' holds 'xxxx"), kept ? 0U : 1U)
                << length;
            EXPECT_EQ(capture.count_containing("', which is not a text of at most 32767 characters: "), kept ? 0U : 1U)
                << length;
        }
    }
}

// A splitter state counts its sizes before them; Qt makes room for that many
// before it reads one, so a count beyond the bytes that follow is refused.
TEST_F(app_config_test, a_splitter_state_whose_count_exceeds_its_bytes_is_refused) {
    // Builds the bytes by hand: three 32-bit words with the count last, then four bytes for each
    // size, then ten more bytes. The count is separate from the number of sizes, so the two can
    // disagree. state(2, 2) comes to 12 + 8 + 10 = 30 bytes.
    const auto state = [](quint32 count, int sizes) {
        QByteArray b;
        for (const quint32 word : {quint32{0xff}, quint32{0}, count}) {
            // Writes the highest byte first, the default byte order of QDataStream: a count of 2
            // becomes 00 00 00 02.
            for (int shift = 24; shift >= 0; shift -= 8) {
                b.append(static_cast<char>((word >> shift) & 0xff));
            }
        }
        b.append(QByteArray(sizes * 4, '\x01'));
        // The length is given because the literal starts with a zero byte; without it QByteArray
        // would stop there and be empty.
        return b + QByteArray("\x00\x00\x00\x05\x01\x00\x00\x00\x02\x01", 10);  // the fields after the list
    };
    struct row {
        const char* name;
        QByteArray stored;
        bool kept;
    };
    // The count is held against all the bytes after it, not only the sizes. With two sizes 8 + 10
    // = 18 bytes follow, so a count of 4 would need 16 and fit, while 5 needs 20 and is refused.
    // The largest count would ask for about 16 GiB. Four bytes are too short to contain a count at
    // all, so there is nothing to refuse and they are kept unchanged.
    const std::vector<row> rows = {
        {"two sizes", state(2, 2), true},
        {"count of four thousand million", state(0xffffffffU, 2), false},
        {"count one past the bytes", state(5, 2), false},
        {"too short to count", QByteArray("\x00\x00\x00\xff", 4), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clear_settings();
        store(QStringLiteral("logger/splitter_state"), r.stored);
        sorvik::test_support::log_capture capture;
        app_config c;
        c.load();
        // A refused state reads as an empty byte array, the same as when none was stored.
        EXPECT_EQ(c.logger_splitter_state(), r.kept ? r.stored : QByteArray());
        EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "settings: 'logger/splitter_state' holds '"),
                  r.kept ? 0U : 1U);
        EXPECT_EQ(capture.count_containing("which is not a splitter state (it counts "), r.kept ? 0U : 1U);
    }
}

// The store's own text: the hand-edited file of the report.
TEST_F(app_config_test, a_hand_edited_settings_file_with_text_for_a_number_starts_with_the_default) {
    // The file is written directly, not through QSettings, so that load() meets the text just as
    // an editor would leave it.
    const QString path = QSettings().fileName();
    // The folder may not exist yet, and QFile::open() does not create it.
    ASSERT_TRUE(QFileInfo(path).dir().mkpath(QStringLiteral(".")));
    {
        // The inner block closes the file, and so flushes it, before load() reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // In the INI layout of QSettings, [General] holds the keys that have no group, so these
        // two lines are read without a prefix.
        file.write("[General]\nsourceUiRefreshIntervalMs=abc\nsampleIntervalMs=250\n");
    }
    sorvik::test_support::log_capture capture;
    app_config c;
    c.load();
    EXPECT_EQ(c.source_ui_refresh_interval(), milliseconds(1000));
    // The line after the refused one still counts: one bad value does not stop the rest from
    // loading.
    EXPECT_EQ(c.graph_sample_interval(), milliseconds(250));
    // The whole sentence is matched here, including the default that takes the place of the value.
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning,
                                       "settings: 'sourceUiRefreshIntervalMs' holds 'abc', which is not a whole "
                                       "number: the default 1000 is used"),
              1u);
}

// A file edited by hand, or by another program, with thousands of per-channel
// entries of the wrong type: the first few are each named, one line counts the
// others, and every one of them is left out; a key of its own is still named.
TEST_F(app_config_test, thousands_of_refused_per_channel_entries_are_named_a_few_and_counted) {
    const QString path = QSettings().fileName();
    ASSERT_TRUE(QFileInfo(path).dir().mkpath(QStringLiteral(".")));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The expected numbers follow from this file: 2000 + 1000 = 3000 bad per-channel entries,
        // one bad key of its own and one good alias.
        QByteArray text = "[General]\nsourceUiRefreshIntervalMs=abc\n[sourcesChecked]\n";
        // "%3A" is how QSettings escapes a colon in an INI key, so the first line is read as
        // sourcesChecked/E10000:00. Starting at 10000 gives every identifier the same length.
        for (int i = 0; i < 2000; ++i) text += "E" + QByteArray::number(10000 + i) + "%3A00=maybe\n";
        text += "[graphLineWidth]\n";
        // A second group, because the limit on named entries covers all groups together: five per
        // group would give ten lines and fail the count below.
        for (int i = 0; i < 1000; ++i) text += "E" + QByteArray::number(10000 + i) + "%3A00=wide\n";
        text += "[sourcesAliases]\nE1%3A00=North roof\n";
        file.write(text);
    }
    sorvik::test_support::log_capture capture;
    app_config c;
    c.load();
    EXPECT_FALSE(c.source_checked(QStringLiteral("E10000:00")));
    // The last entry of its group, 10000 + 999, and so far beyond the few that are named: an entry
    // that is only counted is left out just the same.
    EXPECT_EQ(c.graph_line_width(QStringLiteral("E10999:00")), -1.0);
    EXPECT_EQ(c.alias(QStringLiteral("E1:00")), QStringLiteral("North roof"));
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, ": the entry is left out"), 5u)
        << capture.dump().substr(0, 4000);
    // 3000 refused entries less the 5 named ones, written with a thousands separator.
    EXPECT_EQ(capture.count(sorvik::common::log::warning,
                            "settings: ... and 2,995 more per-channel entries are not of their key's type or out of "
                            "its range: each is left out"),
              1u)
        << capture.dump().substr(0, 4000);
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "'sourceUiRefreshIntervalMs' holds 'abc'"), 1u);
    // Five named entries, one line for the remainder and one for sourceUiRefreshIntervalMs make
    // seven; the good alias adds none.
    EXPECT_EQ(capture.count_containing("settings: "), 7u) << capture.dump().substr(0, 4000);
}

TEST_F(app_config_test, change_detecting_setters) {
    app_config c;
    c.load();
    ordered_log log(c);
    // 3 is already the value after loading an empty store, so nothing may be announced.
    c.set_display_digits(3);
    EXPECT_TRUE(log.events.empty());
    c.set_display_digits(4);
    // The generic has_changes comes before the signal of the setting itself.
    ASSERT_EQ(log.events, (std::vector<QString>{"has_changes:data/display_digits", "display_digits_changed"}));
    EXPECT_EQ(log.values.at(0), QVariant(4));

    log.events.clear();
    // Neighbouring doubles near 101.325 lie about 1.4e-14 apart, so adding 1e-16 gives exactly the
    // same number and there is no change to announce.
    c.set_ref_slp(101.325 + 1e-16);
    EXPECT_TRUE(log.events.empty());
    // NaN compares unequal to everything, itself included, so a setter that only looked for a
    // difference would take it as a change on every call.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Not a finite pressure: refused, nothing stored or announced.
    c.set_ref_slp(nan);
    c.set_ref_slp(std::numeric_limits<double>::infinity());
    EXPECT_TRUE(log.events.empty());
    EXPECT_DOUBLE_EQ(c.ref_slp(), 101.325);

    // ordered_log does not listen to the unit signals, hence the spy.
    QSignalSpy units(&c, &app_config::pressure_unit_changed);
    c.set_pressure_unit("kPa");
    // Units are compared with regard to case: "kPa" repeats the current value, and the one signal
    // comes from "kpa".
    c.set_pressure_unit("kpa");
    EXPECT_EQ(units.count(), 1);
}

TEST_F(app_config_test, setters_without_change_detection_and_maps) {
    app_config c;
    ordered_log log(c);
    // 1000 ms is already the default, yet both signals are expected: this setter announces each
    // call without comparing.
    c.set_graph_sample_interval(milliseconds(1000));
    c.set_source_ui_refresh_interval(milliseconds(500));
    EXPECT_EQ(log.events,
              (std::vector<QString>{"has_changes:sampleIntervalMs", "graph_sample_interval_changed",
                                    "has_changes:sourceUiRefreshIntervalMs", "source_ui_refresh_interval_changed"}));
    // The interval is handed on as a plain int of milliseconds, the form in which load() reads
    // sampleIntervalMs.
    EXPECT_EQ(log.values.at(0).typeId(), QMetaType::Int);

    log.events.clear();
    c.set_graph_checked("A:00", false);
    // The default setter writes only where the channel has no entry. A:00 already holds false, so
    // it stays false and no event is added; B:00 has none, so true is stored and announced.
    c.set_graph_checked_default("A:00", true);
    EXPECT_FALSE(c.graph_checked("A:00"));
    c.set_graph_checked_default("B:00", true);
    EXPECT_TRUE(c.graph_checked("B:00"));
    c.set_ostrel_hidden("G1", true);
    EXPECT_EQ(log.events, (std::vector<QString>{"has_changes:graphChecked/A:00", "has_changes:graphChecked/B:00",
                                                "has_changes:hiddenOstrels/G1", "ostrel_hidden_changed"}));
    EXPECT_TRUE(c.ostrel_visible(QString()));
    // A null id cannot be hidden: it stays visible, and no entry is made for it.
    c.set_ostrel_hidden(QString(), true);
    EXPECT_TRUE(c.ostrel_visible(QString()));
    // Channels without an entry give values that cannot be mistaken for a choice: -1 for width and
    // style and an invalid colour. Calibration is the exception and counts as applied.
    EXPECT_EQ(c.graph_line_width("none"), -1.0);
    EXPECT_EQ(c.graph_line_style("none"), -1);
    EXPECT_FALSE(c.graph_line_color("none").isValid());
    EXPECT_TRUE(c.apply_calibration("none"));
}

TEST_F(app_config_test, aliases_and_labels) {
    app_config c;
    ordered_log log(c);
    // Trimmed to nothing, and there is no alias to remove, so the call has no effect.
    c.set_alias("E:00", "   ");
    EXPECT_TRUE(log.events.empty());
    // The spaces are trimmed before storing, so the getter and the announced value both hold
    // "Oven".
    c.set_alias("E:00", "  Oven  ");
    EXPECT_EQ(c.alias("E:00"), "Oven");
    EXPECT_EQ(log.values.at(0), QVariant(QStringLiteral("Oven")));
    log.events.clear();
    log.values.clear();
    // With an alias present, a blank text removes it, which the "!" in the expected event shows.
    c.set_alias("E:00", " ");
    EXPECT_EQ(log.events, (std::vector<QString>{"has_changes:sourcesAliases/E:00!", "alias_changed"}));
    EXPECT_TRUE(c.alias("E:00").isEmpty());

    // The identifier is filled up to the width before the separator: "E12345:00" has 9 characters,
    // so a width of 12 adds 3 spaces.
    EXPECT_EQ(app_config::padded_label("E12345:00", "Temp", 12, "|"), "E12345:00   |Temp");
    // A width below the 9 characters adds nothing and cuts nothing.
    EXPECT_EQ(app_config::padded_label("E12345:00", "Temp", 3, "|"), "E12345:00|Temp");
    // An alias that only repeats the default label does not count as custom, so display_label()
    // goes on building the padded label.
    c.set_alias("E:01", app_config::default_label("E:01", "Temp"));
    EXPECT_FALSE(c.has_custom_alias("E:01", "Temp"));
    // "E:01" has 4 characters, so a width of 6 adds 2 spaces, and the separator is a third.
    EXPECT_EQ(c.display_label("E:01", "Temp", 6, " "), "E:01   Temp");
    c.set_alias("E:01", "Mine");
    // A custom alias is shown alone, without identifier or padding.
    EXPECT_EQ(c.display_label("E:01", "Temp", 6, " "), "Mine");
}

TEST_F(app_config_test, server_slots) {
    app_config c;
    ordered_log log(c);
    // ordered_log drops the arguments of this signal, so the spy is needed to read the new
    // pressure.
    QSignalSpy slp(&c, &app_config::server_sea_level_pressure_changed);
    // The server gives the pressure in pascals and app_config holds kilopascals: 100000 / 1000 =
    // 100.0.
    const QJsonObject cfg =
        QJsonDocument::fromJson(
            R"({"service":{"units":{"default":{"sea_level_pressure":100000}},"usb":{"client_polling_interval":250}}})")
            .object();
    c.on_server_connected(cfg, QJsonObject{{"version", "3.8.0"}}, QJsonObject());
    // No has_changes appears, because what the server reports is not a preference to be stored.
    EXPECT_EQ(log.events, (std::vector<QString>{"server_sea_level_pressure_changed", "server_info_changed"}));
    EXPECT_DOUBLE_EQ(slp.at(0).at(0).toDouble(), 100.0);
    EXPECT_EQ(c.server_client_polling_interval(), milliseconds(250));
    EXPECT_EQ(c.server_info().value("version").toString(), "3.8.0");
    log.events.clear();
    // The pressure is the same as before, so it is not announced again, while server_info_changed
    // comes with every connection.
    c.on_server_connected(cfg, QJsonObject(), QJsonObject());
    EXPECT_EQ(log.events, (std::vector<QString>{"server_info_changed"}));
    log.events.clear();
    // A configuration that names no pressure leaves the last known one, 100.0, in place.
    c.on_server_connected(QJsonObject(), QJsonObject(), QJsonObject());
    EXPECT_EQ(log.events, (std::vector<QString>{"server_info_changed"}));
    EXPECT_DOUBLE_EQ(c.server_sea_level_pressure(), 100.0);
    log.events.clear();
    c.on_server_disconnected();
    // Only disconnecting brings back the standard 101.325, and since that differs from 100.0 it is
    // announced.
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
    // Connected after the settings are made, so that index 0 is the first event of the reset.
    ordered_log log(c);
    QSignalSpy hidden(&c, &app_config::ostrel_hidden_changed);
    c.restore_defaults();
    // Keeps the at() calls below within range.
    ASSERT_GE(log.events.size(), 6U);
    EXPECT_EQ(log.events.at(0), "has_changes:sourcesAliases/E:00!");
    EXPECT_EQ(log.events.at(1), "alias_changed");
    EXPECT_EQ(log.events.at(2), "has_changes:bigviewChecked/E:00!");
    EXPECT_EQ(log.events.at(3), "has_changes:hiddenOstrels/G1!");
    EXPECT_EQ(log.events.at(4), "has_changes:graphLineWidth/E:00!");
    // A setting with a default is announced with that value, so there is no "!"; the removed
    // entries before it have one.
    EXPECT_EQ(log.events.at(5), "has_changes:data/display_digits");
    // Whoever reacts to config_reset finds all the other changes already made.
    EXPECT_EQ(log.events.back(), "config_reset");
    // The removal of a hidden entry is announced through has_changes only, so views that show or
    // hide an ostrel must follow config_reset as well.
    EXPECT_EQ(hidden.count(), 0);
    EXPECT_FALSE(c.ostrel_hidden("G1"));
    EXPECT_EQ(c.display_digits(), 3);
    EXPECT_FALSE(c.has_graph_legend_pos());
    // Looked up by name because its place among the later events is not fixed. The position has no
    // default, so it is removed and carries the "!".
    const auto legend = std::find(log.events.begin(), log.events.end(), QStringLiteral("has_changes:graphLegendPos!"));
    EXPECT_NE(legend, log.events.end());
    // Announced with a valid value, even though this test never set a geometry.
    const auto geometry = std::find(log.events.begin(), log.events.end(), QStringLiteral("has_changes:geometry"));
    EXPECT_NE(geometry, log.events.end());
}

// Every view and a running log follow a channel's calibration choice: the
// preferences say each real change, a click or Restore Defaults, once.
TEST_F(app_config_test, a_calibration_choice_that_changes_is_announced_once) {
    app_config c;
    QSignalSpy changed(&c, &app_config::apply_calibration_changed);
    // Returns what was announced since the last call and then empties the spy, so each check
    // covers only the steps just before it.
    const auto said = [&] {
        QStringList out;
        // std::as_const keeps the range-for from detaching, and so copying, the shared Qt list.
        for (const QList<QVariant>& args : std::as_const(changed)) {
            out << args.at(0).toString() + (args.at(1).toBool() ? QStringLiteral(" on") : QStringLiteral(" off"));
        }
        changed.clear();
        return out;
    };
    c.set_apply_calibration("E:00", true);  // as it was: no entry counts as applied
    EXPECT_EQ(said(), QStringList{});
    c.set_apply_calibration("E:00", false);
    // Repeats the choice already made, so the expected list holds "E:00 off" only once.
    c.set_apply_calibration("E:00", false);
    c.set_apply_calibration("E:01", false);
    EXPECT_EQ(said(), (QStringList{"E:00 off", "E:01 off"}));
    c.set_apply_calibration("E:01", true);
    EXPECT_EQ(said(), QStringList{"E:01 on"});
    // E:01 was switched on again above, so only E:00 still differs from the default at this point.
    c.restore_defaults();
    EXPECT_EQ(said(), QStringList{"E:00 on"}) << "only the choice that was off changes";
    EXPECT_TRUE(c.apply_calibration("E:00"));
}

}  // namespace
