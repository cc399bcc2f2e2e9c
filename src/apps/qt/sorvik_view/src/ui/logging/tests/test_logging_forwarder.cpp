// Readings forwarded from a poller thread and a math thread while the GUI
// thread ticks and unticks channels and starts and stops a run. Run under
// ThreadSanitizer (SORVIK_TSAN) to check the locking.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "logging_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::reading;

namespace {

TEST(logging_forwarder, concurrent_readings_ticks_and_runs) {
    sorvik::view::test::app();
    QSettings().clear();
    sorvik::view::test::answered_prompts prompts;
    core::app_config config;
    config.load();
    config.set_logger_file_exists(0);
    core::theme theme;
    QTemporaryDir dir;
    core::test_device_poller poller;
    core::poller_handle handle(&poller);
    ui::logging_panel panel(&config, 100ms, 1000ms, false, 33ms, theme);
    panel.connect_poller(handle);
    panel.on_device_added(sorvik::view::test::make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 3));
    panel.on_math_channel_defs_changed({core::math_channel_def{"M1", "m", "[E1:00]", "arb.unit"}});
    panel.path_field()->setText(dir.filePath(QStringLiteral("f.csv")));
    panel.interval_field()->setValue(0.1);

    std::atomic<bool> done{false};
    std::atomic<int> batches{0};
    std::thread poller_thread([&] {
        while (!done) {
            emit poller.channels_batch({{QStringLiteral("E1"),
                                         {reading("E1:00", 1.0, "°C"), reading("E1:01", 2.5, "°C"),
                                          reading("E1:01_nc", 2.0, "°C"), reading("E1:02", 3.0, "°C")}}});
            ++batches;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread math_thread([&] {
        while (!done) {
            panel.on_math_channels_updated({reading("M1", 4.0, "arb.unit")});
            std::this_thread::sleep_for(1ms);
        }
    });
    // Stops and joins both threads on every way out: a failed assertion
    // returns early, and a thread still joinable there would abort the run
    // instead of letting it report.
    struct joiner {
        std::atomic<bool>& done;
        std::thread& first;
        std::thread& second;
        ~joiner() {
            done = true;
            first.join();
            second.join();
        }
    } join_on_exit{done, poller_thread, math_thread};
    for (int round = 0; round < 6; ++round) {
        for (const auto& row : panel.source_rows()) row.check_box->setChecked((round + row.id.size()) % 2 == 0);
        panel.source_rows().value("E1:00").check_box->setChecked(true);
        panel.start()->click();
        EXPECT_TRUE(panel.running());
        // Lines are written only from values the threads forwarded into this run.
        EXPECT_TRUE(sorvik::view::test::wait_until([&] {
            panel.on_counter_tick();
            return panel.counter()->text().toInt() >= 1;
        })) << "round "
            << round << ": " << panel.counter()->text().toStdString() << " lines";
        config.set_apply_calibration(QStringLiteral("E1:01"), round % 2 == 0);
        panel.stop()->click();
    }
    // The last run's lines carry the values the poller thread sent.
    QFile file(dir.filePath(QStringLiteral("f.csv")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    int data_lines = 0;
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(',')) ||
            line.startsWith(QStringLiteral("DateTime"))) {
            continue;
        }
        ++data_lines;
        EXPECT_EQ(line.section(QLatin1Char(','), 1, 1), QStringLiteral("1.000")) << line.toStdString();
    }
    EXPECT_GE(data_lines, 1) << text.toStdString();
    EXPECT_GT(batches.load(), 0);
}

}  // namespace
