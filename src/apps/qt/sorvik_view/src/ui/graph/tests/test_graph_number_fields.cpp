// The Graph tab's number fields typed as a person types them: key by key, with
// the plot redrawn between the keys, then Tab or Enter.

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QLocale>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimeZone>

#include <memory>

using namespace sorvik::view;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

namespace {

enum class confirm { tab, enter };

const char* name_of(confirm how) { return how == confirm::tab ? "Tab" : "Enter"; }

class graph_number_fields : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        before = QLocale();
    }
    void TearDown() override {
        panel.reset();
        config.reset();
        QLocale::setDefault(before);
    }

    // A panel under the locale (fields read it when they are made), following one
    // live channel, with the focus in a window that takes it.
    void make_panel(const char* locale) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        panel.reset();
        config = std::make_unique<core::app_config>();
        panel = std::make_unique<ui::graph_panel>(config.get(), std::chrono::milliseconds(20), theme);
        panel->resize(1000, 700);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        panel->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        core::device_info info;
        info.serial = QStringLiteral("E100");
        core::channel_info ch;
        ch.id = core::make_channel_id(info.serial, 0);
        ch.description = QStringLiteral("Channel 0");
        info.channels << ch;
        channel = ch.id;
        config->set_graph_checked(channel, true);
        panel->on_device_added(info);
        now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        tick();
    }

    // A new reading, sampled, and the redraw of the render tick that follows it.
    void tick() {
        core::channel_snapshot s;
        s.channel_id = channel;
        s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now), QTimeZone::utc());
        s.value = 20.0;
        s.valid = true;
        now += 100.0;
        panel->on_channels_updated(QString(), {s});
        panel->on_sample_tick();
        ASSERT_TRUE(panel->is_dirty());
        ASSERT_TRUE(wait_until([&] { return !panel->is_dirty(); }));
    }

    // Types `text` into the field one key at a time, a reading and a redraw
    // between keys, and checks after each key that nothing was taken: the value
    // the field holds, what `stored` reads, and the text typed so far stay.
    template <typename Stored>
    void type_slowly(QAbstractSpinBox* field, const QString& text, double held, Stored stored,
                     const QSignalSpy& changes) {
        QLineEdit* edit = field->findChild<QLineEdit*>();
        field->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
        QCoreApplication::processEvents();  // the field selects its text on focus, after the event
        edit->selectAll();
        QString so_far;
        for (const QChar c : text) {
            so_far += c;
            // QTest's own keys for ASCII, the character alone for the others.
            if (c.unicode() < 0x80) {
                QTest::keyClicks(edit, QString(c));
            } else {
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
            tick();
            SCOPED_TRACE("after \"" + so_far.toStdString() + "\"");
            EXPECT_EQ(changes.count(), 0) << "nothing taken while typing";
            EXPECT_DOUBLE_EQ(stored(), held);
            EXPECT_TRUE(edit->text().startsWith(so_far)) << "typed text kept: " << edit->text().toStdString();
        }
    }

    void finish(QAbstractSpinBox* field, confirm how) {
        if (how == confirm::tab) {
            QTest::keyClick(field, Qt::Key_Tab);
        } else {
            QTest::keyClick(field, Qt::Key_Return);
        }
        tick();
    }

    QLocale before;
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::graph_panel> panel;
    QString channel;
    double now = 0.0;
};

// "2.5" under de_DE and "150,7" under C leave the stored window at its 60 s, and
// "90" is taken; the plot follows what is stored.
TEST_F(graph_number_fields, window_takes_only_the_number_finished) {
    struct row {
        const char* locale;
        const char* typed;
        int stored;  // 60: refused, the window kept
    };
    const row rows[] = {
        {"de_DE", "2.5", 60},
        {"C", "150,7", 60},
        {"de_DE", "1.234,5", 60},
        {"fr_FR", "2.5", 60},
        {"fr_FR", "2,5", 60},
        {"fr_FR", "1.234,5", 60},
        {"C", "90", 90},
        {"de_DE", "90", 90},
        {"de_DE", "1.000", 1000},
        {"fr_FR", "1 000", 1000},
        {"de_CH", "1'000", 1000},
        {"ar_EG", "\u0669\u0660", 90},
        {"ja_JP", "\uFF19\uFF10", 90},
        {"C", "0", 60},  // out of range
    };
    for (const row& r : rows) {
        for (const confirm how : {confirm::tab, confirm::enter}) {
            SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\", then " + name_of(how));
            make_panel(r.locale);
            auto* window = dynamic_cast<ui::decimal_spin_box*>(panel->window_spin());
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(window->isEnabled());
            ASSERT_EQ(config->live_window_secs(), 60);
            QSignalSpy changes(window, &QDoubleSpinBox::valueChanged);
            type_slowly(
                window, QString::fromUtf8(r.typed), 60.0, [&] { return double(config->live_window_secs()); }, changes);
            EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 60'000.0, 1.0) << "the plot keeps its window";
            finish(window, how);
            EXPECT_EQ(config->live_window_secs(), r.stored);
            EXPECT_DOUBLE_EQ(window->value(), r.stored);
            EXPECT_EQ(changes.count(), r.stored == 60 ? 0 : 1);
            // The field shows what it holds again, and says why it refused.
            EXPECT_EQ(window->text(), window->textFromValue(r.stored) + window->suffix());
            if (r.stored == 60) {
                EXPECT_FALSE(window->refusal().isEmpty());
                EXPECT_TRUE(window->refusal().contains(QString::fromUtf8(r.typed))) << window->refusal().toStdString();
                EXPECT_TRUE(window->refusal().contains(window->textFromValue(60) + window->suffix()))
                    << window->refusal().toStdString();
                auto* note = window->findChild<QWidget*>(QStringLiteral("number_refusal_note"));
                ASSERT_NE(note, nullptr);
                EXPECT_TRUE(note->isVisible());
            } else {
                EXPECT_TRUE(window->refusal().isEmpty()) << window->refusal().toStdString();
            }
            EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), r.stored * 1000.0, 1.0) << "the plot follows";
        }
    }
}

// The window field is not written over by the redraws while it is typed in, and
// an arrow key takes the text typed and steps from it.
TEST_F(graph_number_fields, window_typed_then_stepped) {
    make_panel("de_DE");
    auto* window = panel->window_spin();
    QSignalSpy changes(window, &QDoubleSpinBox::valueChanged);
    type_slowly(
        window, QStringLiteral("90"), 60.0, [&] { return double(config->live_window_secs()); }, changes);
    QTest::keyClick(window, Qt::Key_Up);
    tick();
    EXPECT_EQ(config->live_window_secs(), 95);  // 90, then one step of 5
    changes.clear();
    type_slowly(
        window, QStringLiteral("2,5"), 95.0, [&] { return double(config->live_window_secs()); }, changes);
    QTest::keyClick(window, Qt::Key_Up);
    tick();
    EXPECT_EQ(config->live_window_secs(), 95) << "a refused text is put back, not stepped from";
    EXPECT_EQ(window->text(), QStringLiteral("95 s"));
}

// Sample interval and buffer: whole numbers, taken when finished.
TEST_F(graph_number_fields, sample_interval_and_buffer_take_only_whole_numbers_finished) {
    struct row {
        const char* locale;
        bool interval;  // else the buffer
        const char* typed;
        int taken;  // 0: refused
    };
    const row rows[] = {
        {"de_DE", true, "1.234,5", 0}, {"de_DE", true, "1.500", 1500}, {"C", true, "750,5", 0},
        {"C", true, "2,500", 2500},    {"en_US", false, "2.5", 0},     {"de_DE", false, "2,5", 0},
        {"C", false, "30", 30},        {"C", false, "400", 0},
    };
    for (const row& r : rows) {
        for (const confirm how : {confirm::tab, confirm::enter}) {
            SCOPED_TRACE(std::string(r.locale) + (r.interval ? " interval" : " buffer") + " \"" + r.typed +
                         "\", then " + name_of(how));
            make_panel(r.locale);
            QSpinBox* field = r.interval ? panel->sample_interval_spin() : panel->buffer_days_spin();
            const int held = field->value();
            QSignalSpy changes(field, &QSpinBox::valueChanged);
            const auto stored = [&]() -> double {
                return r.interval ? double(config->graph_sample_interval().count()) : double(field->value());
            };
            type_slowly(field, QString::fromUtf8(r.typed), held, stored, changes);
            finish(field, how);
            const int expected = r.taken == 0 ? held : r.taken;
            EXPECT_EQ(field->value(), expected);
            EXPECT_DOUBLE_EQ(stored(), expected);
            EXPECT_EQ(changes.count(), r.taken == 0 ? 0 : 1);
            EXPECT_EQ(field->text(), ui::number_text(expected, 15) + field->suffix());
        }
    }
}

}  // namespace
