// Test panel: rows, estimate, configuration, the state of the form, and the
// real test source started and stopped from it.

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QThread>
#include <gtest/gtest.h>

#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/test_panel.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::test_config;
using sorvik::view::core::test_device_poller;
using sorvik::view::ui::test_panel;
namespace test = sorvik::view::test;

namespace {

// The panel is a widget and needs the application object to exist first, hence the call before
// each test body.
class test_panel_test : public ::testing::Test {
protected:
    void SetUp() override { test::app(); }
};

TEST_F(test_panel_test, fresh_panel_shows_three_default_rows_and_the_estimate) {
    test_panel panel;
    const auto& rows = panel.channel_rows();
    // An assertion that ends the test, since the loop below would otherwise index past the end of
    // a shorter list.
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows.at(i).name_edit->text(), QStringLiteral("channel%1").arg(i + 1));
        EXPECT_EQ(rows.at(i).unit_edit->text(), QStringLiteral("\u00B0C"));
        EXPECT_DOUBLE_EQ(rows.at(i).min_spin->value(), 10.0 * i);
        EXPECT_DOUBLE_EQ(rows.at(i).delta_spin->value(), 0.5);
        EXPECT_EQ(rows.at(i).name_edit->placeholderText(), QStringLiteral("ch%1").arg(i));
    }
    // 2 days at 1000 ms are 172800 points per channel, 518400 for three, and at 16 bytes each
    // about 7.9 MB. No signal has fired yet, so this is the constructor's own call.
    EXPECT_EQ(panel.estimate()->text(), QStringLiteral("~518400 pts  (~7.9 MB)"));
}

TEST_F(test_panel_test, estimate_table) {
    struct estimate_case {
        int channels;
        double hz;
        int days;
        const char* text;
    };
    // Both sides of the cap are covered. One channel at 10 Hz for 6 days would have 5184000 points
    // and is cut to 5000000, while 0.1 Hz for 7 days gives 60480, one per 10000 ms.
    const estimate_case cases[] = {
        {3, 1.0, 2, "~518400 pts  (~7.9 MB)"},
        {3, 10.0, 7, "~15000000 pts  (~228.9 MB)  [capped at 5 M pts]"},
        {1, 1.0, 0, "No history"},
        {1, 0.1, 7, "~60480 pts  (~0.9 MB)"},
        {10, 10.0, 5, "~43200000 pts  (~659.2 MB)"},  // 4320000 per channel: just under the cap
        {1, 10.0, 6, "~5000000 pts  (~76.3 MB)  [capped at 5 M pts]"},
    };
    for (const auto& c : cases) {
        // A new panel for each case, so that no value carries over. Setting a value equal to the
        // default emits no change, so the first case again reads the estimate made at
        // construction.
        test_panel panel;
        panel.channel_count()->setValue(c.channels);
        panel.frequency()->setValue(c.hz);
        panel.history_days()->setValue(c.days);
        EXPECT_EQ(panel.estimate()->text(), QString::fromUtf8(c.text)) << c.channels << " " << c.hz << " " << c.days;
    }
}

TEST_F(test_panel_test, estimate_cap_is_the_test_source_cap) {
    EXPECT_EQ(test_panel::max_points_per_channel, test_device_poller::max_fill_points_per_channel);
}

TEST_F(test_panel_test, sample_intervals) {
    // The last two rates lie outside what the spin box accepts and reach the limits by a direct
    // call: 200 Hz would be 5 ms and is raised to 10, and 0 Hz ends at 60000.
    const std::pair<double, int> cases[] = {{0.3, 3333}, {10.0, 100}, {0.1, 10000},
                                            {1.0, 1000}, {200.0, 10}, {0.0, 60000}};
    for (const auto& [hz, ms] : cases) {
        EXPECT_EQ(test_panel::sample_interval_for(hz), ms) << hz;
    }
}

TEST_F(test_panel_test, channel_count_changes_rebuild_rows_with_defaults) {
    test_panel panel;
    // The edit marks the row. After going down to one row and back to three, the default name
    // shows that the row was made anew and not merely hidden.
    panel.channel_rows().at(1).name_edit->setText(QStringLiteral("changed"));
    panel.channel_count()->setValue(1);
    EXPECT_EQ(panel.channel_rows().size(), 1);
    panel.channel_count()->setValue(3);
    ASSERT_EQ(panel.channel_rows().size(), 3);
    EXPECT_EQ(panel.channel_rows().at(1).name_edit->text(), QStringLiteral("channel2"));
    EXPECT_EQ(panel.build_config().channels.size(), 3);
}

TEST_F(test_panel_test, configuration_from_the_form) {
    test_panel panel;
    panel.frequency()->setValue(0.3);
    panel.history_days()->setValue(4);
    // Refers into the panel's own list, so the channel count must not change while it is in use.
    auto& row = panel.channel_rows().first();
    // The surrounding blanks check that name and unit are trimmed in the configuration.
    row.name_edit->setText(QStringLiteral("  boiler  "));
    row.unit_edit->setText(QStringLiteral(" K "));
    row.min_spin->setValue(5.0);
    row.delta_spin->setValue(2.0);
    const test_config config = panel.build_config();
    EXPECT_EQ(config.sample_interval_ms, 3333);
    EXPECT_EQ(config.history_days, 4);
    // The form has no field for this one, so it has to match a default-constructed configuration.
    EXPECT_EQ(config.emit_interval_ms, test_config().emit_interval_ms);
    ASSERT_EQ(config.channels.size(), 3);
    const auto& c = config.channels.first();
    EXPECT_EQ(c.name, QStringLiteral("boiler"));
    EXPECT_EQ(c.unit, QStringLiteral("K"));
    EXPECT_DOUBLE_EQ(c.min, 5.0);
    EXPECT_DOUBLE_EQ(c.max, 9.0);
    EXPECT_DOUBLE_EQ(c.start, 7.0);
    EXPECT_DOUBLE_EQ(c.noise, 2.0 / 3.0);
}

// What the user can tell about the panel's state: whether Start, Stop and the inputs are enabled,
// and whether the fill display is up.
struct form_state {
    bool start;
    bool stop;
    bool form;
    bool fill;
};

// Asks isHidden rather than isVisible, because the panel is never shown here and its children
// would then count as invisible even after show(). The frequency field stands for the fixed
// inputs; fill is true only when label and bar are both up.
form_state state_of(const test_panel& panel) {
    return {panel.start()->isEnabled(), panel.stop()->isEnabled(), panel.frequency()->isEnabled(),
            !panel.fill()->isHidden() && !panel.progress()->isHidden()};
}

// Besides the four flags, checks two fields of each row, so a row missed when locking or freeing
// the form is noticed. `where` names the step in a failure message.
void expect_state(const test_panel& panel, form_state want, const char* where) {
    const form_state got = state_of(panel);
    EXPECT_EQ(got.start, want.start) << where;
    EXPECT_EQ(got.stop, want.stop) << where;
    EXPECT_EQ(got.form, want.form) << where;
    EXPECT_EQ(got.fill, want.fill) << where;
    for (const auto& row : panel.channel_rows()) {
        EXPECT_EQ(row.name_edit->isEnabled(), want.form) << where;
        EXPECT_EQ(row.delta_spin->isEnabled(), want.form) << where;
    }
}

TEST_F(test_panel_test, state_table) {
    test_panel panel;
    QSignalSpy started(&panel, &test_panel::start_requested);
    QSignalSpy stopped(&panel, &test_panel::stop_requested);
    expect_state(panel, {true, false, true, false}, "idle");

    // click() emits synchronously and does nothing on a disabled button, so each click also
    // depends on the state checked before it.
    panel.start()->click();
    EXPECT_EQ(started.size(), 1);
    // Filling: Stop already works.
    expect_state(panel, {false, true, false, true}, "filling");
    panel.on_fill_complete();
    expect_state(panel, {false, true, false, false}, "running");
    panel.stop()->click();
    EXPECT_EQ(stopped.size(), 1);
    expect_state(panel, {true, false, true, false}, "idle again");

    // Stop before the fill completes, then a late fill report.
    panel.start()->click();
    panel.stop()->click();
    expect_state(panel, {true, false, true, false}, "stopped while filling");
    // Start is enabled again by now, which is how the panel knows to leave Stop disabled.
    panel.on_fill_complete();
    expect_state(panel, {true, false, true, false}, "late fill report");

    // No history: straight to running.
    panel.history_days()->setValue(0);
    EXPECT_EQ(panel.estimate()->text(), QStringLiteral("No history"));
    panel.start()->click();
    expect_state(panel, {false, true, false, false}, "running without history");
}

// The panel's configuration drives the real test source on a thread of its
// own, as the shell runs it; Stop works while the history still fills.
TEST_F(test_panel_test, starts_and_stops_the_real_test_source_before_the_fill_completes) {
    test_panel panel;
    // The highest rate and the longest history on offer, which exceed the cap on every channel,
    // make the fill as long as the form allows, so that Stop can come before its end.
    panel.frequency()->setValue(10.0);
    panel.history_days()->setValue(7);

    QThread thread;
    test_device_poller* poller = nullptr;
    int fills = 0;  // fill reports that reached the panel's thread
    // Runs directly inside the click, so poller is set when click() returns. The connections are
    // made after moveToThread and before the thread starts, so that start runs on the worker
    // thread.
    QObject::connect(&panel, &test_panel::start_requested, [&](test_config config) {
        poller = new test_device_poller(config);
        poller->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, poller, &test_device_poller::start);
        // The poller goes with its thread's end, so the pointer must not be used after a stop. Its
        // connections go too, and a second start of the same thread drives only the new poller.
        QObject::connect(&thread, &QThread::finished, poller, &QObject::deleteLater);
        QObject::connect(poller, &test_device_poller::fill_complete, &panel, &test_panel::on_fill_complete);
        // With the panel as context the counter runs on the panel's thread, so a plain int is
        // enough.
        QObject::connect(poller, &test_device_poller::fill_complete, &panel, [&fills] { ++fills; });
        thread.start();
    });
    QObject::connect(&panel, &test_panel::stop_requested, [&] {
        // Blocks until stop has run on the poller's thread. This works only from another thread;
        // on the same one it would deadlock. Only then is the event loop told to quit and waited
        // for.
        QMetaObject::invokeMethod(poller, "stop", Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    });

    panel.start()->click();
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->get_device().channels.size(), 3);
    ASSERT_TRUE(panel.stop()->isEnabled());
    panel.stop()->click();
    // Already true here, because the stop handler waits for the thread before click() returns.
    EXPECT_TRUE(thread.isFinished());
    expect_state(panel, {true, false, true, false}, "after stop");

    // Without history the source reports the end of its (empty) fill.
    fills = 0;
    panel.history_days()->setValue(0);
    panel.start()->click();
    // The report is queued to this thread and needs its events processed. The panel's slot was
    // connected before the counter, so once fills is 1 the panel has handled the report as well.
    EXPECT_TRUE(test::wait_until([&] { return fills == 1; })) << "the empty fill was never reported";
    expect_state(panel, {false, true, false, false}, "running after the empty fill");
    // Ends the thread before the local QThread is destroyed, which must not happen while it runs.
    panel.stop()->click();
    EXPECT_TRUE(thread.isFinished());
}

}  // namespace
