// A device faster than the poller's repeat tick, through a real poller and the
// Logging tab into the file: when two readings come in one tick on either side of
// an interval's end, the one inside the interval is its line's value.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "logging_test_support.hpp"
#include "poller_fixture.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::data_lines;
using sorvik::view::test::wait_until;

namespace {

// The poller of every data source, its clocks in the test's hands.
class driven_poller : public core::testing::open_poller {
public:
    driven_poller() {
        utc_clock = [this] { return utc; };
    }
    bool start() { return true; }
    void send_command(const QString&) {}
    QDateTime utc;
};

// What happens to the poller, in the order of its own time (ms after base).
struct step {
    qint64 at_ms;
    int reading;  // the reading's index, or -1 for a repeat tick
};

TEST(logging_fast_device, each_reading_of_a_device_faster_than_the_tick_reaches_its_line) {
    sorvik::view::test::app();
    QSettings().clear();
    sorvik::view::test::answered_prompts prompts;
    sorvik::test_support::log_capture capture;
    core::app_config config;
    config.load();
    core::theme theme;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    driven_poller poller;
    poller.utc = QDateTime::currentDateTimeUtc();
    core::poller_handle handle(&poller);
    ui::logging_panel panel(&config, 300ms, 1000ms, false, 33ms, theme);
    panel.connect_poller(handle);
    const QString unit = QString::fromUtf8("°C");
    poller.on_add_event(core::testing::add_event(
        QStringLiteral("FAST1"),
        {{"temperature", core::testing::reading(1.0, unit), core::testing::reading(1.0, unit)}}));
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    ASSERT_TRUE(panel.source_rows().contains(QStringLiteral("FAST1:00")));
    panel.select_all(true);
    const QString file = dir.filePath(QStringLiteral("fast.csv"));
    // Lines wait for the channel to move on, never for a deadline: the test holds
    // under any load.
    sorvik::view::test::set_paced_run(panel, file);
    panel.start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel.starting(); }));
    ASSERT_TRUE(panel.running());

    // A reading every 30 ms, a tick every 33 ms: about every eleventh tick takes
    // two, and over 3.6 s those pairs fall at every phase of the 100 ms
    // intervals, so some lie on either side of an interval's end wherever the
    // run's intervals begin.
    const qint64 base = QDateTime::currentMSecsSinceEpoch() + 100;
    constexpr int readings = 120;
    std::vector<step> steps;
    for (int k = 0; k < readings; ++k) steps.push_back({30 * k, k});
    for (qint64 t = 1; t <= 30 * readings + 33; t += 33) steps.push_back({t, -1});
    std::stable_sort(steps.begin(), steps.end(), [](const step& a, const step& b) { return a.at_ms < b.at_ms; });

    std::size_t next = 0;
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (; next < steps.size() && base + steps[next].at_ms <= now; ++next) {
            const step& s = steps[next];
            poller.utc = QDateTime::fromMSecsSinceEpoch(base + s.at_ms, Qt::UTC);
            poller.clock_ns = 1'000'000'000 + s.at_ms * 1'000'000;
            if (s.reading < 0) {
                poller.on_repeat_tick();
            } else {
                const double value = 1000.0 + s.reading;
                poller.on_update_value(core::testing::update_event(
                    QStringLiteral("FAST1"),
                    {{"temperature", core::testing::reading(value, unit), core::testing::reading(value, unit)}}));
            }
        }
    });
    pump.start(2);
    ASSERT_TRUE(wait_until([&] { return next == steps.size(); }, 30 * readings + 10000));
    pump.stop();
    panel.stop()->click();
    ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));

    const auto lines = data_lines(file);
    ASSERT_FALSE(lines.empty());
    const qint64 run_start = lines.front()[0].toLongLong();
    ASSERT_LE(run_start, base);
    const auto expected_lines = static_cast<std::size_t>((base + 30 * (readings - 1) - run_start) / 100 + 1);
    EXPECT_EQ(lines.size(), expected_lines);
    // The tick that hands a reading over: the first at or after it.
    const auto tick_of = [](qint64 at) { return (at - 1 + 32) / 33; };
    int split_pairs = 0;
    for (std::size_t k = 0; k < std::min(lines.size(), expected_lines); ++k) {
        const qint64 begin = run_start - base + static_cast<qint64>(k) * 100;
        int last = -1;
        for (int i = 0; i < readings; ++i) {
            if (30 * i >= begin && 30 * i < begin + 100) last = i;
        }
        ASSERT_EQ(lines[k].size(), 2);
        const QString cell = lines[k][1];
        const QString expected = last < 0 ? QString() : QString::number(1000.0 + last, 'f', 1);
        const bool split = last >= 0 && last + 1 < readings && tick_of(30 * last) == tick_of(30 * (last + 1));
        split_pairs += split;
        EXPECT_EQ(cell.isEmpty() ? QString() : QString::number(cell.toDouble(), 'f', 1), expected)
            << "line at +" << begin << " ms" << (split ? ", its last reading handed over with the next one" : "");
    }
    EXPECT_GE(split_pairs, 2) << "the case did not occur";
    EXPECT_EQ(capture.count_containing("is too late"), 0u);
    EXPECT_EQ(capture.count_containing("readings between two ticks"), 0u);
}

}  // namespace
