/*
 * Checks the configuration panel against a real app_config, in both directions: widget edits must
 * reach the preferences, and preference signals must move the widgets without being stored again.
 * The fixture starts from cleared settings, then creates the config, the panel on top of it and a
 * spy on has_changes. Tests reach the widgets by object name and compare what is shown with what
 * the config holds. Where something has to be in place before the panel is constructed, such as a
 * stored value or a locale, the test sets it, resets the panel and calls build() again. Message
 * boxes are answered by handlers that the tests install and TearDown takes out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTextDocument>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "sorvik/view/ui/message_boxes.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace boxes = sorvik::view::ui::message_boxes;

namespace {

// Malformed JSON gives an empty object rather than an error, so a typing mistake in a literal
// looks like a service that sent no fields.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

class config_panel_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because widgets need an application object, and a QSettings made without
        // arguments takes its names from the application.
        sorvik::view::test::app();
        // Has to run before the config is created, so that values one test stored, such as
        // data/ref_slp, do not become the next test's starting point.
        QSettings().clear();
        config = std::make_unique<core::app_config>(nullptr);
        build();
    }
    void TearDown() override {
        // Handlers installed by a test may capture its locals by reference, and those are gone
        // once the body has returned; the empty ones replace them.
        boxes::set_question({});
        boxes::set_information({});
        // The panel was given a plain pointer to the config, so it goes first.
        panel.reset();
        config.reset();
    }
    // Can be called again within a test. Callers reset the panel beforehand, because the
    // assignment would otherwise construct the new panel while the old one still listens to the
    // same config.
    void build(const QString& host = "localhost", int port = 8000) {
        panel = std::make_unique<ui::config_panel>(config.get(), host, port, &theme);
        // Attached after the panel is constructed and replaced on each call, so counts start at
        // zero here and leave out earlier setter calls.
        changes = std::make_unique<QSignalSpy>(config.get(), &core::app_config::has_changes);
    }
    // Finds a widget by object name and type at any depth; the right name with the wrong type also
    // gives null. It uses EXPECT_NE because the ASSERT macros can only be used in functions
    // returning void.
    template <typename T>
    T* child(const char* name) {
        T* w = panel->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Rows run from 0 to 6: service name, status, version, address, port, polling interval,
    // detection interval. The temporary behind qPrintable lives until the whole expression ends,
    // so the name stays valid during the lookup.
    QString info(int row) { return child<QLabel>(qPrintable(QStringLiteral("info_value_%1").arg(row)))->text(); }

    // Declared ahead of the panel, which receives its address, so that it is destroyed after it.
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::config_panel> panel;
    // Records has_changes; the signal's second argument carries the stored value, which
    // picking_items_stores_names reads.
    std::unique_ptr<QSignalSpy> changes;
};

TEST_F(config_panel_test, controls_start_from_preferences) {
    EXPECT_EQ(child<QComboBox>("temperature_unit")->currentText(), "Celsius");
    EXPECT_EQ(child<QComboBox>("pressure_unit")->currentData().toString(), "kPa");
    EXPECT_EQ(child<QComboBox>("concentration_unit")->currentText(), "Sensor default");
    EXPECT_EQ(child<QSpinBox>("display_digits")->value(), 3);
    // The config keeps the pressure in kPa and the field shows whole Pa: 101.325 * 1000 = 101325.
    EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 101325);
    EXPECT_EQ(child<QSpinBox>("ref_slp")->suffix(), " Pa");
    // The panel has not been shown, so isVisible() would be false for any child. isVisibleTo()
    // tells whether the note would appear along with the panel.
    EXPECT_FALSE(child<QLabel>("ref_slp_note")->isVisibleTo(panel.get()));
    EXPECT_TRUE(child<QCheckBox>("show_cal_buttons")->isChecked());
    EXPECT_FALSE(child<QProgressBar>("dark_mode_busy")->isVisible());
    EXPECT_EQ(changes->count(), 0);
}

TEST_F(config_panel_test, unknown_stored_unit_shows_first_item_and_stays_stored) {
    config->set_temperature_unit("rankine");
    // The fallback to the first item happens on construction, so the panel is rebuilt after the
    // setter. The new spy does not count the setter's own signal, only a write caused by the
    // panel.
    panel.reset();
    build();
    EXPECT_EQ(child<QComboBox>("temperature_unit")->currentText(), "Celsius");
    EXPECT_EQ(config->temperature_unit(), "rankine");
    EXPECT_EQ(changes->count(), 0);
}

// The shown text and the stored name differ, for example "atm (101.325 kPa)" is stored as "atm",
// so each row gives both.
TEST_F(config_panel_test, picking_items_stores_names) {
    struct row {
        const char* combo;
        const char* text;
        const char* stored;
    };
    const row rows[] = {
        {"pressure_unit", "atm (101.325 kPa)", "atm"}, {"concentration_unit", "ppb", "ppb"},
        {"temperature_unit", "Kelvin", "kelvin"},      {"length_unit", "mils (1/1000in)", "mil"},
        {"voltage_unit", "Millivolt (mV)", "mV"},      {"frequency_unit", "rpm", "rpm"},
    };
    for (const row& r : rows) {
        auto* combo = child<QComboBox>(r.combo);
        // The text must not be the item already selected: setting the same index emits nothing,
        // and last() would still hold the previous row's change.
        combo->setCurrentIndex(combo->findText(r.text));
        EXPECT_EQ(changes->last().at(1).toString(), r.stored) << r.combo;
    }
    child<QComboBox>("concentration_unit")->setCurrentIndex(0);
    EXPECT_EQ(config->concentration_unit(), "default");
    auto* tc = child<QComboBox>("thermocouple_color_system");
    tc->setCurrentIndex(1);
    // This combo stores its index as a number, unlike the unit combos, which store names.
    EXPECT_EQ(config->thermocouple_color_system(), 1);
    tc->setCurrentIndex(0);
    EXPECT_EQ(config->thermocouple_color_system(), 0);
}

TEST_F(config_panel_test, followers_never_write_back) {
    auto* pressure = child<QComboBox>("pressure_unit");
    const int before = pressure->currentIndex();
    // Emitting the signal directly, without the setter, leaves the config's own value alone. If
    // the panel wrote back what it displays, pressure_unit() would turn from kPa to hPa and the
    // spy would count a change.
    emit config->pressure_unit_changed("not-a-unit");
    EXPECT_EQ(pressure->currentIndex(), before);
    emit config->pressure_unit_changed("hPa");
    EXPECT_EQ(pressure->currentData().toString(), "hPa");
    EXPECT_EQ(config->pressure_unit(), "kPa");

    // The spin box cuts 9 down to its maximum of 6. That adjusted value must not be stored either,
    // so the config still holds 3.
    emit config->display_digits_changed(9);
    EXPECT_EQ(child<QSpinBox>("display_digits")->value(), 6);
    EXPECT_EQ(config->display_digits(), 3);

    emit config->thermocouple_color_system_changed(1);
    EXPECT_EQ(child<QComboBox>("thermocouple_color_system")->currentText(), "IEC");
    // Followed in kPa and shown in Pa: 100.0 becomes 100000.
    emit config->ref_slp_changed(100.0);
    EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 100000);
    emit config->dark_mode_changed(true);
    EXPECT_TRUE(child<QCheckBox>("dark_mode")->isChecked());
    emit config->bigview_show_units_changed(false);
    EXPECT_FALSE(child<QCheckBox>("bigview_show_units")->isChecked());
    EXPECT_EQ(changes->count(), 0);

    // A setter from elsewhere: exactly the setter's own announcement.
    config->set_length_unit("ft");
    EXPECT_EQ(child<QComboBox>("length_unit")->currentData().toString(), "ft");
    EXPECT_EQ(changes->count(), 1);
}

TEST_F(config_panel_test, check_boxes_store_switches) {
    child<QCheckBox>("show_cal_buttons")->setChecked(false);
    EXPECT_FALSE(config->show_cal_buttons());
    child<QCheckBox>("bigview_show_aliases")->setChecked(false);
    EXPECT_FALSE(config->bigview_show_aliases());
    child<QCheckBox>("bigview_show_units")->setChecked(false);
    EXPECT_FALSE(config->bigview_show_units());
}

TEST_F(config_panel_test, dark_mode_switch_shows_busy_bar_during_the_change) {
    auto* check = child<QCheckBox>("dark_mode");
    auto* busy = child<QProgressBar>("dark_mode_busy");
    // isVisible() is true only when the parents are shown as well, so the busy bar can't be
    // observed without this.
    panel->show();
    const bool start = config->dark_mode();
    int calls = 0;
    bool busy_seen = false;
    // Runs directly inside the emission, so it samples the bar in the middle of the change; by the
    // time setChecked() returns the bar is hidden again.
    QObject::connect(config.get(), &core::app_config::dark_mode_changed, panel.get(), [&](bool) {
        ++calls;
        busy_seen = busy->isVisible();
    });
    // Goes to the opposite of the starting state, whichever that is, because setting the same
    // state emits nothing.
    check->setChecked(!start);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(busy_seen);
    EXPECT_FALSE(busy->isVisible());
    EXPECT_EQ(config->dark_mode(), !start);
}

TEST_F(config_panel_test, ref_slp_stores_only_when_editing_finishes) {
    auto* spin = child<QSpinBox>("ref_slp");
    QSignalSpy slp(config.get(), &core::app_config::ref_slp_changed);
    panel->show();
    spin->setFocus();
    spin->findChild<QLineEdit*>()->selectAll();
    // Typing passes through 1, 10, 100 and so on, all below the allowed range. Storing at each key
    // would send such values to the config, hence the zero count before Return.
    QTest::keyClicks(spin, "100000");
    EXPECT_EQ(slp.count(), 0);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 101.325);
    QTest::keyClick(spin, Qt::Key_Return);
    ASSERT_EQ(slp.count(), 1);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 100.0);

    // The arrows still store at once.
    spin->stepUp();
    // One step is 100 Pa, so 100000 becomes 100100 Pa, which is 100.1 kPa.
    EXPECT_NEAR(config->ref_slp(), 100.1, 1e-9);

    // Only within the range of reference pressures.
    spin->setValue(110000);
    spin->stepUp();
    EXPECT_EQ(spin->value(), 110000);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 110.0);
    spin->setValue(30000);
    spin->stepDown();
    EXPECT_EQ(spin->value(), 30000);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 30.0);
}

// A typed pressure outside the range is refused with a note, its sign kept; the field
// goes back to the reference in use, which is what altitudes use.
TEST_F(config_panel_test, typed_pressure_outside_the_range_is_refused_with_a_note) {
    auto* spin = child<QSpinBox>("ref_slp");
    auto* note = child<QLabel>("ref_slp_note");
    panel->show();
    struct typed {
        const char* text;
        bool used;
        // Read only for rows with used set; the refused rows compare with the value from before
        // the typing.
        double kpa;
    };
    // 29999 and 110001 lie one Pa outside the ends, while 30000 and 110000 show that the ends
    // themselves are allowed. The accepted rows come last on purpose: 30000 is typed while the
    // note from the last refusal is still up, so it also proves that an accepted value removes the
    // note.
    for (const typed& t : {typed{"-5", false, 0}, typed{"5", false, 0}, typed{"1", false, 0}, typed{"0", false, 0},
                           typed{"29999", false, 0}, typed{"110001", false, 0}, typed{"2000000000", false, 0},
                           typed{"30000", true, 30.0}, typed{"110000", true, 110.0}, typed{"95000", true, 95.0}}) {
        SCOPED_TRACE(t.text);
        const double before = config->ref_slp();
        // One panel serves all the rows, so changes from earlier rows are dropped before counting.
        changes->clear();
        spin->setFocus();
        spin->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(spin, t.text);
        QTest::keyClick(spin, Qt::Key_Return);
        if (t.used) {
            EXPECT_DOUBLE_EQ(config->ref_slp(), t.kpa);
            EXPECT_FALSE(note->isVisible());
            EXPECT_TRUE(spin->accessibleDescription().isEmpty()) << spin->accessibleDescription().toStdString();
        } else {
            EXPECT_DOUBLE_EQ(config->ref_slp(), before);
            EXPECT_EQ(changes->count(), 0);
            // The product of a kPa value and 1000 may fall slightly beside a whole number, so it
            // is rounded before the comparison with the integer field.
            EXPECT_EQ(spin->value(), std::lround(before * 1000.0)) << "shown is what is used";
            EXPECT_TRUE(note->isVisible());
            EXPECT_TRUE(note->text().startsWith(QString::fromLatin1(t.text) + " Pa ")) << note->text().toStdString();
            EXPECT_TRUE(note->text().contains("30000 to 110000 Pa")) << note->text().toStdString();
            // A screen reader hears it from the field, as every field's refusal.
            EXPECT_EQ(spin->accessibleDescription(), note->text());
        }
    }
}

// Under ar_EG the field shows its pressure in Arabic-Indic digits: its notes
// quote every number in them too, never one in each script.
TEST_F(config_panel_test, pressure_notes_quote_numbers_in_the_digits_the_field_shows) {
    const QLocale before;
    // Restores the process-wide default locale even when a failing ASSERT leaves the test early;
    // otherwise later tests would run under ar_EG.
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    // Set before the rebuild, because widgets take up the default locale when they are created.
    QLocale::setDefault(QLocale(QStringLiteral("ar_EG")));
    panel.reset();
    build();
    panel->show();
    auto* spin = child<QSpinBox>("ref_slp");
    auto* note = child<QLabel>("ref_slp_note");
    spin->setFocus();
    spin->findChild<QLineEdit*>()->selectAll();
    // keyClicks() works from Latin-1 characters, so this digit is sent as the text of a key event
    // with no key code of its own.
    QTest::sendKeyEvent(QTest::Click, spin, Qt::Key_unknown, QStringLiteral("\u0665"), Qt::NoModifier);  // 5
    QTest::keyClick(spin, Qt::Key_Return);
    ASSERT_TRUE(note->isVisible());
    // Reads 5, then the range 30000 to 110000, then the 101325 that stays in use, all without
    // group separators.
    const QString expected = QStringLiteral(
        "\u0665 Pa is not a pressure from \u0663\u0660\u0660\u0660\u0660 to \u0661\u0661\u0660\u0660\u0660\u0660 "
        "Pa and was not used: the reference stays \u0661\u0660\u0661\u0663\u0662\u0665 Pa.");
    EXPECT_EQ(note->text(), expected);
    EXPECT_EQ(spin->accessibleDescription(), expected);
}

// Under ar_EG a negative pressure begins with the locale's minus sign, which
// carries a right-to-left mark: the note still reads left to right, its range
// in order. A text typed anew ends it, so that the field's own note on a
// refused text never lies over it.
TEST_F(config_panel_test, a_pressure_note_reads_in_order_and_goes_with_the_next_text) {
    const QLocale before;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    QLocale::setDefault(QLocale(QStringLiteral("ar_EG")));
    panel.reset();
    build();
    panel->show();
    QApplication::setActiveWindow(panel.get());
    // Focus takes effect only in the active window, and activation arrives through the event loop,
    // so the test waits for it before typing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    auto* spin = child<QSpinBox>("ref_slp");
    auto* note = child<QLabel>("ref_slp_note");
    auto* edit = spin->findChild<QLineEdit*>();
    spin->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("-3"));
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(note->isVisible());
    // isRightToLeft() goes by the first strongly directional character. The description is the
    // bare sentence and starts with the mark; the label shows the same sentence with something in
    // front that sets the direction, which is why its text ends with the description.
    EXPECT_TRUE(spin->accessibleDescription().isRightToLeft()) << "the case: the sentence begins with the mark";
    EXPECT_FALSE(note->text().isRightToLeft()) << note->text().toStdString();
    EXPECT_TRUE(note->text().endsWith(spin->accessibleDescription()));
    EXPECT_TRUE(
        note->text().contains(QStringLiteral("from \u0663\u0660\u0660\u0660\u0660 to "
                                             "\u0661\u0661\u0660\u0660\u0660\u0660 Pa")));
    edit->selectAll();
    // Two separate notes are involved: the label speaks of numbers outside the range, the balloon
    // inside the field of text that is no number. The label goes as soon as new text is typed, and
    // Return then brings up only the balloon.
    QTest::keyClicks(edit, QStringLiteral("abc"));
    EXPECT_FALSE(note->isVisible());
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(note->isVisible());
    auto* balloon = spin->findChild<QLabel*>(QStringLiteral("number_refusal_note"));
    ASSERT_NE(balloon, nullptr);
    EXPECT_TRUE(balloon->isVisible());
    EXPECT_FALSE(balloon->text().isRightToLeft());
}

TEST_F(config_panel_test, standard_pressure_button) {
    auto* button = child<QPushButton>("standard_slp");
    QSignalSpy slp(config.get(), &core::app_config::ref_slp_changed);
    button->click();  // already 101325: nothing stored
    EXPECT_EQ(slp.count(), 0);
    // Moves the reference off the standard value, so that the second click has something to
    // change.
    child<QSpinBox>("ref_slp")->setValue(99000);
    button->click();
    EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 101325);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 101.325);
}

// A stored reference outside the range is not used: the default is, and the tab shows
// it and says why, until a reference is chosen.
TEST_F(config_panel_test, stored_pressure_outside_the_range_is_replaced_with_a_note) {
    // Values are in kPa. The text "nan" is listed apart from "abc" because it can convert to a
    // number, and a NaN is neither below the minimum nor above the maximum.
    for (const QVariant& stored : {QVariant(-4.0), QVariant(0.0001), QVariant(QStringLiteral("abc")),
                                   QVariant(QStringLiteral("nan")), QVariant(200.0), QVariant(29.999)}) {
        SCOPED_TRACE(stored.toString().toStdString());
        // Written straight to the settings, since set_ref_slp() would refuse these values. load()
        // must follow before the panel is rebuilt, so that the new panel finds the refusal already
        // recorded.
        QSettings().setValue("data/ref_slp", stored);
        config->load();
        EXPECT_DOUBLE_EQ(config->ref_slp(), 101.325);
        panel.reset();
        build();
        EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 101325);
        auto* note = child<QLabel>("ref_slp_note");
        EXPECT_TRUE(note->isVisibleTo(panel.get()));
        EXPECT_TRUE(note->text().contains("\"" + stored.toString() + "\"")) << note->text().toStdString();
        EXPECT_TRUE(note->text().contains("101325 Pa is used")) << note->text().toStdString();
    }
    // Choosing a reference ends the note.
    child<QSpinBox>("ref_slp")->setValue(100000);
    EXPECT_DOUBLE_EQ(config->ref_slp(), 100.0);
    EXPECT_FALSE(child<QLabel>("ref_slp_note")->isVisibleTo(panel.get()));

    // 95.5 lies within 30 to 110, so load() takes it as it is and no refused text remains for a
    // panel to report.
    QSettings().setValue("data/ref_slp", 95.5);
    config->load();
    EXPECT_DOUBLE_EQ(config->ref_slp(), 95.5);
    EXPECT_TRUE(config->refused_stored_ref_slp().isEmpty());
}

TEST_F(config_panel_test, pressures_outside_the_range_are_refused_by_the_preferences) {
    QSignalSpy slp(config.get(), &core::app_config::ref_slp_changed);
    // 29.9999 and 110.0001 lie a tenth of a Pa outside the ends. Rounding to whole Pa before
    // checking would accept them: 29999.9 would become 30000.
    for (double bad : {-5.0, 0.0, 0.001, 29.9999, 110.0001, 1e9}) {
        config->set_ref_slp(bad);
        EXPECT_DOUBLE_EQ(config->ref_slp(), 101.325) << bad;
    }
    EXPECT_EQ(slp.count(), 0);
    EXPECT_EQ(changes->count(), 0);
}

TEST_F(config_panel_test, non_finite_pressure_is_refused) {
    QSignalSpy slp(config.get(), &core::app_config::ref_slp_changed);
    // NaN makes every ordered comparison false, so a check that only asks whether the value is too
    // low or too high lets it pass; it has to be refused explicitly or by asking whether the value
    // is inside.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        config->set_ref_slp(bad);
        EXPECT_DOUBLE_EQ(config->ref_slp(), 101.325);
    }
    EXPECT_EQ(slp.count(), 0);
    EXPECT_EQ(changes->count(), 0);
    EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 101325);
}

TEST_F(config_panel_test, service_info_not_connected) {
    EXPECT_EQ(info(0), "(not connected)");
    EXPECT_EQ(info(1), "(not connected)");
    EXPECT_EQ(info(2), "(not connected)");
    EXPECT_EQ(info(3), "");
    EXPECT_EQ(info(4), "");
    // Before the first connection this row says it is connecting; only after a disconnection does
    // it read "(not connected)" like the others.
    EXPECT_EQ(info(5), QString::fromUtf8("(connecting\u2026)"));
    EXPECT_EQ(info(6), "(not connected)");
    EXPECT_FALSE(info(0).isEmpty());
}

TEST_F(config_panel_test, service_info_in_service_mode) {
    config->on_server_connected(
        parse(R"({"service":{"usb":{"client_polling_interval":250,"detection_interval":500}}})"),
        parse(R"({"service_name":"sorvik-service","status":"running",
                  "version":{"tag":"<dev>","major":3,"minor":8,"patch":2,"tweak":7}})"),
        QJsonObject());
    EXPECT_EQ(info(0), "sorvik-service");
    EXPECT_EQ(info(1), "running");
    // With the tag "<dev>" the four numbers are joined with dots; further down, a version that has
    // only the tag v3.9.0 shows that tag.
    EXPECT_EQ(info(2), "3.8.2.7");
    // The address and port come from the arguments given to build(), not from the service's
    // answer.
    EXPECT_EQ(info(3), "localhost:8000");
    EXPECT_EQ(info(4), "8000");
    EXPECT_EQ(info(5), "250 ms");
    EXPECT_EQ(info(6), "500 ms");

    config->on_server_disconnected();
    for (int row : {0, 1, 2, 5, 6}) EXPECT_EQ(info(row), "(not connected)") << row;
    EXPECT_EQ(info(3), "");

    // Reconnection without a polling interval keeps the last text of that row.
    config->on_server_connected(parse(R"({"service":{"usb":{"detection_interval":0}}})"),
                                parse(R"({"version":{"tag":"v3.9.0"}})"), QJsonObject());
    // Fields absent from the answer read "(unknown)", which keeps them apart from the "(not
    // connected)" of a lost connection.
    EXPECT_EQ(info(0), "(unknown)");
    EXPECT_EQ(info(1), "(unknown)");
    EXPECT_EQ(info(2), "v3.9.0");
    EXPECT_EQ(info(5), "(not connected)");
    // An interval of 0 counts as unknown and is not shown as "0 ms".
    EXPECT_EQ(info(6), "(unknown)");
}

TEST_F(config_panel_test, service_text_is_shown_literally) {
    config->on_server_connected(parse(R"({"service":{}})"),
                                parse(R"({"service_name":"<b>svc</b>","status":"<img src=x>up",
                                          "version":{"tag":"<i>v9</i>"}})"),
                                QJsonObject());
    EXPECT_EQ(info(0), "<b>svc</b>");
    for (int row : {0, 1, 2}) {
        const QLabel* label = child<QLabel>(qPrintable(QStringLiteral("info_value_%1").arg(row)));
        // text() returns the source string even when the label renders it as markup, so the format
        // is checked too. AutoText is acceptable only if Qt would not take the text for rich text,
        // which rules it out for a string such as "<b>svc</b>".
        EXPECT_TRUE(label->textFormat() == Qt::PlainText ||
                    (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())))
            << row;
    }
}

TEST_F(config_panel_test, service_info_in_direct_mode) {
    // Set before connecting, so that the rows are filled in direct mode, where address and port
    // stay empty.
    config->set_direct_mode(true);
    config->on_server_connected(parse(R"({"service":{"usb":{"detection_interval":"fast"}}})"),
                                parse(R"({"service_name":"direct","status":"ok","version":{}})"), QJsonObject());
    EXPECT_EQ(info(0), "direct");
    // An empty version object has no tag, and each missing number counts as 0.
    EXPECT_EQ(info(2), "0.0.0.0");
    EXPECT_EQ(info(3), "");
    EXPECT_EQ(info(4), "");
    EXPECT_EQ(info(5), QString::fromUtf8("(connecting\u2026)"));
    // The interval is the string "fast" rather than a number, and is treated as unknown.
    EXPECT_EQ(info(6), "(unknown)");
}

TEST_F(config_panel_test, panel_built_after_connection_shows_info) {
    config->on_server_connected(QJsonObject(), parse(R"({"service_name":"svc"})"), QJsonObject());
    // The connection signal has already gone by, so the new panel must fetch the service data from
    // the config while it is constructed.
    panel.reset();
    build("127.0.0.1", 9000);
    EXPECT_EQ(info(0), "svc");
    EXPECT_EQ(info(3), "127.0.0.1:9000");
}

TEST_F(config_panel_test, expander_shows_details) {
    auto* expander = child<QToolButton>("service_info_expander");
    // The container is reached through one of its value labels, so this relies on the labels being
    // direct children of the widget that the expander shows and hides.
    QWidget* details = panel->findChild<QLabel*>("info_value_0")->parentWidget();
    panel->show();
    EXPECT_FALSE(details->isVisible());
    expander->click();
    EXPECT_EQ(expander->arrowType(), Qt::DownArrow);
    EXPECT_TRUE(details->isVisible());
    expander->click();
    EXPECT_EQ(expander->arrowType(), Qt::RightArrow);
    EXPECT_FALSE(details->isVisible());
}

TEST_F(config_panel_test, restore_defaults_answered_no_changes_nothing) {
    int questions = 0;
    int informations = 0;
    // Answers in place of a modal dialog, which would block the test waiting for a user. Yes and
    // No are offered with no default button.
    boxes::set_question([&](QWidget* parent, const QString& title, const QString& text,
                            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton def) {
        ++questions;
        EXPECT_EQ(parent, panel.get());
        EXPECT_EQ(title, "Restore Defaults");
        EXPECT_TRUE(text.startsWith("Restore all settings to their defaults?"));
        EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_EQ(def, QMessageBox::NoButton);
        return QMessageBox::No;
    });
    boxes::set_information(
        [&](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons, QMessageBox::StandardButton) {
            ++informations;
            return QMessageBox::Ok;
        });
    // Moves the digits off their default of 3, so that an unwanted reset would show; the setter's
    // own change is then cleared from the spy.
    config->set_display_digits(5);
    changes->clear();
    child<QPushButton>("restore_defaults")->click();
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(informations, 0);
    EXPECT_EQ(config->display_digits(), 5);
    EXPECT_EQ(changes->count(), 0);

    // Escape as the answer has the same effect as No: the settings stay as they are.
    boxes::set_question([](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                           QMessageBox::StandardButton) { return QMessageBox::Escape; });
    child<QPushButton>("restore_defaults")->click();
    EXPECT_EQ(config->display_digits(), 5);
}

TEST_F(config_panel_test, restore_defaults_answered_yes_resets_controls) {
    QString information_text;
    boxes::set_question([](QWidget*, const QString&, const QString&, QMessageBox::StandardButtons,
                           QMessageBox::StandardButton) { return QMessageBox::Yes; });
    boxes::set_information([&](QWidget*, const QString& title, const QString& text,
                               QMessageBox::StandardButtons buttons, QMessageBox::StandardButton) {
        EXPECT_EQ(title, "Restore Defaults");
        EXPECT_EQ(buttons, QMessageBox::Ok);
        information_text = text;
        return QMessageBox::Ok;
    });
    // The controls are moved off their defaults through the widgets, so the config and the panel
    // both hold something the reset has to undo.
    child<QComboBox>("pressure_unit")->setCurrentIndex(2);
    child<QSpinBox>("display_digits")->setValue(5);
    child<QCheckBox>("bigview_show_units")->setChecked(false);
    child<QSpinBox>("ref_slp")->setValue(90000);
    QSignalSpy reset(config.get(), &core::app_config::config_reset);

    // The question, the reset and the closing message all run inside click(), so their results can
    // be checked directly afterwards.
    child<QPushButton>("restore_defaults")->click();
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(information_text, "Settings have been restored to defaults.");
    EXPECT_EQ(child<QComboBox>("pressure_unit")->currentData().toString(), "kPa");
    EXPECT_EQ(child<QSpinBox>("display_digits")->value(), 3);
    EXPECT_TRUE(child<QCheckBox>("bigview_show_units")->isChecked());
    EXPECT_EQ(child<QSpinBox>("ref_slp")->value(), 101325);
    EXPECT_EQ(config->pressure_unit(), "kPa");
}

}  // namespace
