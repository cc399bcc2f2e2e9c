// The Logging tab's news of the running run's devices that go away and come
// back, and of devices that come during a run.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <sorvik/common/sleep.hpp>

#include "../src/logging_gaps.hpp"
#include "logging_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/registry_lag.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::make_device;
using sorvik::view::test::wait_until;

namespace {

const QString clock = QStringLiteral("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})");

core::device_info hub_device(const QString& serial, const QString& hub) {
    core::device_info d = make_device(serial, QStringLiteral("ZAM"), 1);
    d.gateway_serial = hub;
    return d;
}

class logging_gaps_test : public sorvik::view::test::logging_tab_test {
protected:
    void SetUp() override {
        logging_tab_test::SetUp();
        if (HasFatalFailure()) return;
        panel = std::make_unique<ui::logging_panel>(config.get(), 300ms, 1000ms, false, 33ms, theme);
        panel->set_sleep_control({[](const std::string&) {}, [] {}, [] { return true; }});
    }
    void TearDown() override {
        if (panel && panel->running()) panel->stop()->click();
    }

    // Ticks the first channel of each device and adds it.
    void add_logged(const core::device_info& d) {
        config->set_source_checked(d.channels.at(0).id, true);
        panel->on_device_added(d);
    }
    void start() {
        panel->path_field()->setText(path(QStringLiteral("gaps.csv")));
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
        ASSERT_TRUE(panel->running());
    }
    QString said() const { return panel->message_area()->toPlainText(); }
    // Until the devices that went or came have been said.
    void settle() {
        ASSERT_TRUE(wait_until([&] { return !panel->source_gaps_unsaid(); }));
    }

    std::unique_ptr<ui::logging_panel> panel;
};

// A lone device (a USB sensor unplugged, a simulated device switched off) is
// said once when it goes, with its time, and when it is back, with the length
// of the gap; its row's warning says why.
TEST_F(logging_gaps_test, a_device_gone_during_a_run_is_said_once_with_its_times) {
    add_logged(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 2));
    start();
    panel->on_device_removed(QStringLiteral("E1"));
    panel->on_device_removed(QStringLiteral("E1"));  // a second report of the same gap
    const QRegularExpression went(QStringLiteral("Device E1 \\(ZAM\\) went away at ") + clock +
                                  QStringLiteral(": its columns in .*gaps.csv \\(E1:00\\) have no readings until it "
                                                 "is back\\."));
    ASSERT_TRUE(wait_until([&] { return said().contains(went); })) << said().toStdString();
    settle();
    EXPECT_EQ(said().count(went), 1) << said().toStdString();
    const ui::logging_source_row row = panel->source_rows().value(QStringLiteral("E1:00"));
    EXPECT_TRUE(row.warning_icon->isVisibleTo(panel.get()));
    EXPECT_TRUE(row.warning_icon->toolTip().contains(QStringLiteral("the device went away at ")))
        << row.warning_icon->toolTip().toStdString();

    const QString went_at = went.match(said()).captured(1);
    panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 2));
    const QRegularExpression back(QStringLiteral("Device E1 \\(ZAM\\) is back at ") + clock +
                                  QStringLiteral(": it was away from ") + clock +
                                  QStringLiteral(" to \\1 \\((\\d+\\.\\d) s\\)\\."));
    ASSERT_TRUE(wait_until([&] { return said().contains(back); })) << said().toStdString();
    const QRegularExpressionMatch m = back.match(said());
    EXPECT_EQ(m.captured(2), went_at);
    EXPECT_GE(m.captured(1), went_at);
    EXPECT_TRUE(row.warning_icon->toolTip().isEmpty());
    // Back once: a second arrival says nothing more.
    panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 2));
    settle();
    EXPECT_EQ(said().count(back), 1) << said().toStdString();
}

// The devices of a hub whose link is lost go in one turn: one message names the
// hub and its devices, and one their return; a device gone from a hub that
// stays is said alone. Devices with no column in the run, and devices gone with
// the service (which has its own message), are not said.
TEST_F(logging_gaps_test, a_hub_gone_during_a_run_is_said_once_for_its_devices) {
    for (const QString& s : {QStringLiteral("H1"), QStringLiteral("H2"), QStringLiteral("H3")})
        add_logged(hub_device(s, QStringLiteral("HUB0001")));
    panel->on_device_added(hub_device(QStringLiteral("H4"), QStringLiteral("HUB0001")));  // not ticked
    start();

    // Withdrawn one by one, each after a turn of the event loop's timers.
    for (const QString& s : {QStringLiteral("H1"), QStringLiteral("H2"), QStringLiteral("H3"), QStringLiteral("H4")}) {
        panel->on_device_removed(s);
        bool turned = false;
        QTimer::singleShot(0, [&] { turned = true; });
        ASSERT_TRUE(wait_until([&] { return turned; }));
    }
    panel->on_ostrel_removed(QStringLiteral("HUB0001"));
    const QRegularExpression lost(QStringLiteral("The link to Ostrel HUB0001 was lost at ") + clock +
                                  QStringLiteral(": its devices H1, H2, H3 went away with it"));
    ASSERT_TRUE(wait_until([&] { return said().contains(lost); })) << said().toStdString();
    settle();
    EXPECT_EQ(said().count(QStringLiteral("went away")), 1) << said().toStdString();
    EXPECT_FALSE(said().contains(QStringLiteral("H4"))) << said().toStdString();

    for (const QString& s : {QStringLiteral("H1"), QStringLiteral("H2"), QStringLiteral("H3")})
        panel->on_device_added(hub_device(s, QStringLiteral("HUB0001")));
    const QRegularExpression back(QStringLiteral("Devices H1, H2, H3 of Ostrel HUB0001 are back at ") + clock +
                                  QStringLiteral(": they were away from ") + clock);
    ASSERT_TRUE(wait_until([&] { return said().contains(back); })) << said().toStdString();
    EXPECT_EQ(back.match(said()).captured(2), lost.match(said()).captured(1));

    panel->on_device_removed(QStringLiteral("H2"));
    ASSERT_TRUE(wait_until([&] { return said().contains(QStringLiteral("Device H2 (ZAM) went away at ")); }))
        << said().toStdString();

    // With the service: its own message only.
    panel->on_clear_messages();
    panel->on_service_lost();
    panel->on_device_removed(QStringLiteral("H1"));
    settle();
    EXPECT_FALSE(said().contains(QStringLiteral("H1"))) << said().toStdString();
    EXPECT_TRUE(said().contains(QStringLiteral("The sensor service went away at "))) << said().toStdString();
}

// A device that comes during a run is said once per run, also when it comes
// again after a gap of the service; the next run says it again.
TEST_F(logging_gaps_test, a_device_that_came_during_the_run_is_announced_once) {
    add_logged(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    config->set_source_checked(QStringLiteral("E2:00"), true);
    start();
    const QString came = QStringLiteral("Device E2 (ZAM) came at ");
    panel->on_device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 1));
    EXPECT_EQ(said().count(came), 1) << said().toStdString();
    panel->on_service_lost();
    panel->on_device_removed(QStringLiteral("E2"));
    panel->on_service_back();
    panel->on_device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 1));
    settle();
    EXPECT_EQ(said().count(came), 1) << said().toStdString();

    panel->stop()->click();
    panel->on_clear_messages();
    config->set_source_checked(QStringLiteral("E2:00"), false);
    config->set_source_checked(QStringLiteral("E3:00"), true);
    start();
    panel->on_device_added(make_device(QStringLiteral("E3"), QStringLiteral("ZAM"), 1));
    EXPECT_EQ(said().count(QStringLiteral("Device E3 (ZAM) came at ")), 1) << said().toStdString();
}

// A device that goes again right after it came back (a flaky cable, a hub
// that drops it twice): each gap has its going and its return said once, in
// order, each with the times it went and came, never the time it was said.
TEST_F(logging_gaps_test, a_device_that_goes_again_just_after_its_return_has_each_gap_said_with_its_times) {
    add_logged(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    start();
    const QDateTime t0 = QDateTime::currentDateTime();
    panel->on_device_removed(QStringLiteral("E1"));
    panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    panel->on_device_removed(QStringLiteral("E1"));
    const QDateTime t1 = QDateTime::currentDateTime();
    settle();
    const QRegularExpression went(QStringLiteral("Device E1 \\(ZAM\\) went away at ") + clock);
    const QRegularExpression back(QStringLiteral("Device E1 \\(ZAM\\) is back at ") + clock +
                                  QStringLiteral(": it was away from ") + clock +
                                  QStringLiteral(" to \\1 \\((\\d+\\.\\d) s\\)\\."));
    ASSERT_EQ(said().count(went), 2) << said().toStdString();
    ASSERT_EQ(said().count(back), 1) << said().toStdString();
    auto gone = went.globalMatch(said());
    const QRegularExpressionMatch first = gone.next();
    const QRegularExpressionMatch second = gone.next();
    const QRegularExpressionMatch returned = back.match(said());
    // In order: gone, back, gone again.
    EXPECT_LT(first.capturedStart(), returned.capturedStart());
    EXPECT_LT(returned.capturedStart(), second.capturedStart());
    const auto time_of = [](const QString& text) {
        return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    };
    // The times are those of the news, not of the message half a second later.
    for (const QString& t : {first.captured(1), returned.captured(1), second.captured(1)}) {
        EXPECT_GE(time_of(t), t0.addMSecs(-1)) << t.toStdString();
        EXPECT_LE(time_of(t), t1.addMSecs(1)) << t.toStdString();
    }
    EXPECT_EQ(returned.captured(2), first.captured(1));
    EXPECT_LE(returned.captured(3).toDouble(), static_cast<double>(t0.msecsTo(t1)) / 1000.0 + 0.1);

    // The second gap ends too, and is said from its own start.
    panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    ASSERT_TRUE(wait_until([&] { return said().count(back) == 2; })) << said().toStdString();
    auto backs = back.globalMatch(said());
    backs.next();
    EXPECT_EQ(backs.next().captured(2), second.captured(1));
}

// A hub whose link is lost withdraws its devices over more than half a second
// (hundreds of them over seconds), then itself: one message names the lost
// link and every device. Serials are text from outside: a "%1" in one stays.
TEST_F(logging_gaps_test, a_hub_that_withdraws_its_devices_slowly_is_said_in_one_message) {
    QStringList serials;
    for (int i = 1; i <= 10; ++i) serials.append(QStringLiteral("LAB%%1").arg(i));
    for (const QString& s : serials) add_logged(hub_device(s, QStringLiteral("HUB0001")));
    start();
    int next = 0;
    QTimer withdraw;
    withdraw.setInterval(100);
    QObject::connect(&withdraw, &QTimer::timeout, [&] {
        if (next < serials.size()) {
            panel->on_device_removed(serials[next++]);
        } else {
            panel->on_ostrel_removed(QStringLiteral("HUB0001"));
            withdraw.stop();
        }
    });
    withdraw.start();
    ASSERT_TRUE(wait_until([&] { return !withdraw.isActive(); }));
    settle();
    EXPECT_EQ(said().count(QStringLiteral("went away")), 1) << said().toStdString();
    EXPECT_TRUE(said().contains(QStringLiteral("The link to Ostrel HUB0001 was lost at ")));
    EXPECT_TRUE(
        said().contains(QStringLiteral(": its devices LAB%1, LAB%2, LAB%3, LAB%4, LAB%5, LAB%6, LAB%7, LAB%8 "
                                       "and 2 more went away with it")))
        << said().toStdString();

    for (const QString& s : serials) panel->on_device_added(hub_device(s, QStringLiteral("HUB0001")));
    settle();
    EXPECT_TRUE(
        said().contains(QStringLiteral("Devices LAB%1, LAB%2, LAB%3, LAB%4, LAB%5, LAB%6, LAB%7, LAB%8 and 2 "
                                       "more of Ostrel HUB0001 are back at ")))
        << said().toStdString();
}

// While the math worker is silent or held, its rows' last values come again
// (repeats, not current) and their columns have no values: said once for the
// logged rows, from their last values, and once when the worker answers again.
TEST_F(logging_gaps_test, a_math_worker_that_does_not_answer_is_said_for_the_logged_rows) {
    add_logged(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Double", "[E1:00] * 2", "arb.unit"},
                                         core::math_channel_def{"M2", "Half", "[E1:00] / 2", "arb.unit"},
                                         core::math_channel_def{"M3", "Off", "[E1:00]", "arb.unit"}});
    for (const char* id : {"M1", "M2"}) panel->source_rows().value(id).check_box->setChecked(true);
    start();
    const auto rows = [](bool repeat) {
        QList<core::channel_snapshot> snap;
        for (const char* id : {"M1", "M2", "M3"}) {
            core::channel_snapshot s;
            s.channel_id = QString::fromLatin1(id);
            s.value = 20.7;
            s.unit = QStringLiteral("arb.unit");
            s.timestamp = QDateTime::currentDateTimeUtc();
            s.taken_ns = core::snapshot_clock_ns();
            s.valid = true;
            s.repeat = repeat;
            s.stale = repeat;
            snap.append(s);
        }
        return snap;
    };
    const QDateTime t0 = QDateTime::currentDateTime();
    panel->on_math_channels_updated(rows(false));
    panel->on_math_channels_updated(rows(true));
    panel->on_math_channels_updated(rows(true));  // the wait goes on: said once
    const QRegularExpression waits(QStringLiteral("The math worker has not answered since ") + clock +
                                   QStringLiteral(": the columns of math channels M1, M2 in .*gaps.csv have no values "
                                                  "until it answers\\."));
    ASSERT_TRUE(wait_until([&] { return said().contains(waits); })) << said().toStdString();
    panel->on_math_channels_updated(rows(false));
    const QRegularExpression answers(QStringLiteral("The math worker answers again at ") + clock +
                                     QStringLiteral(": math channels M1, M2 had no values from ") + clock +
                                     QStringLiteral(" to \\1 \\(\\d+\\.\\d s\\)\\."));
    ASSERT_TRUE(wait_until([&] { return said().contains(answers); })) << said().toStdString();
    EXPECT_EQ(said().count(waits), 1) << said().toStdString();
    EXPECT_EQ(answers.match(said()).captured(2), waits.match(said()).captured(1));
    EXPECT_GE(QDateTime::fromString(waits.match(said()).captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")),
              t0.addMSecs(-1));
    EXPECT_FALSE(said().contains(QStringLiteral("M3"))) << "a row the run does not log";
}

// The device registry replacing waiting updates (a large hub on a busy
// computer): those readings are not in the file nor counted for Min/Max, and
// the tab says so once per episode, with its times and how many there were.
TEST_F(logging_gaps_test, the_registry_falling_behind_its_sources_is_said_once_per_episode) {
    core::poller_handle handle;
    core::poller_handle::registry_lag_fn noted;
    handle.bind_registry_lag_noted = [&](QObject*, core::poller_handle::registry_lag_fn f) { noted = std::move(f); };
    panel->connect_poller(handle);
    ASSERT_TRUE(noted);
    add_logged(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    const auto time = [](const char* t) { return QDateTime::fromString(QString::fromLatin1(t), Qt::ISODate); };
    core::registry_lag_notice ended{
        false, time("2026-12-25T10:00:00"), time("2026-12-25T10:01:05"), time("2026-12-25T10:01:00"), 4000, 1000};
    noted(ended);  // outside a run
    start();
    noted(ended);  // an episode whose beginning this run did not see
    EXPECT_FALSE(said().contains(QStringLiteral("registry"))) << said().toStdString();
    noted({true, time("2026-12-25T10:02:00"), time("2026-12-25T10:02:00"), {}, 0, 0});
    ended.since = time("2026-12-25T10:02:00");
    ended.until = time("2026-12-25T10:03:00");
    noted(ended);
    EXPECT_TRUE(
        said().contains(QStringLiteral("The device registry fell behind its sources at 2026-12-25 "
                                       "10:02:00.000: a device's newer readings take the place of its "
                                       "readings still waiting, which are not shown, logged nor counted for "
                                       "Min/Max, until it has caught up.")))
        << said().toStdString();
    EXPECT_TRUE(
        said().contains(QStringLiteral("The device registry has kept up with its sources since 2026-12-25 "
                                       "10:03:00.000: from 2026-12-25 10:02:00.000 to 2026-12-25 "
                                       "10:03:00.000, 1000 of 4000 device updates (25 %) were taken over")))
        << said().toStdString();
    EXPECT_EQ(said().count(QStringLiteral("The device registry")), 2) << said().toStdString();
}

// A gap's times read in order whatever the system clock did meanwhile: where
// it stepped, the start is given as the clock reads now, and its reading then.
TEST(logging_gap_span, a_gap_across_a_step_of_the_clock_reads_in_order) {
    const QDateTime went =
        QDateTime::fromString(QStringLiteral("2026-12-25 19:16:31.000"), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    const auto steady = std::chrono::steady_clock::now();
    struct case_ {
        qint64 wall_ms;  // how far the wall clock moved during the gap
        const char* expected;
    };
    const case_ cases[] = {
        {13'800, "from 2026-12-25 19:16:31.000 to 2026-12-25 19:16:44.800 (13.8 s)"},
        {13'800 - 600'000,
         "from 2026-12-25 19:06:31.000 to 2026-12-25 19:06:44.800 (13.8 s, by the system clock as it reads now: it "
         "read 2026-12-25 19:16:31.000 at the start, and has moved since)"},
        {13'800 + 3'600'000,
         "from 2026-12-25 20:16:31.000 to 2026-12-25 20:16:44.800 (13.8 s, by the system clock as it reads now: it "
         "read 2026-12-25 19:16:31.000 at the start, and has moved since)"},
    };
    for (const case_& c : cases) {
        const ui::gap_time since{went, steady};
        const ui::gap_time until{went.addMSecs(c.wall_ms), steady + std::chrono::milliseconds(13'800)};
        EXPECT_EQ(ui::gap_span_text(since, until).toStdString(), c.expected);
    }
}

}  // namespace
