// Simulated devices of the in-process sensor stack and one math channel, logged
// to CSV through the Logging tab; Python's csv module reads the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include "logging_test_support.hpp"
#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::read_text;
using sorvik::view::test::wait_until;

namespace {

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, separator)) cells.push_back(cell);
    if (!line.empty() && line.back() == separator) cells.emplace_back();
    return cells;
}

// A log file as read so far: its comment lines and the cells of its other lines.
struct log_table {
    std::vector<std::string> comments;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> not_crlf;  // lines that do not end in CR LF
};

log_table read_log(const std::string& text) {
    log_table table;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        } else if (!line.empty()) {
            table.not_crlf.push_back(line);
        }
        if (line.rfind("#", 0) == 0) {
            table.comments.push_back(line);
        } else if (!line.empty()) {
            table.rows.push_back(split(line, ','));
        }
    }
    return table;
}

// The data lines (after the four header lines) with a value in the column of id.
int values_of(const log_table& table, const std::string& id) {
    if (table.rows.size() < 4) return 0;
    const auto& ids = table.rows[1];
    const auto column = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    int values = 0;
    for (std::size_t r = 4; r < table.rows.size(); ++r) {
        if (column < table.rows[r].size() && !table.rows[r][column].empty()) ++values;
    }
    return values;
}

TEST(logging_end_to_end, simulated_devices_and_math_channel_to_csv) {
    sorvik::view::test::app();
    QSettings().clear();
    sorvik::view::test::answered_prompts prompts;
    core::app_config config;
    config.load();
    core::theme theme;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.csv"));
    std::ofstream(file.toStdString()) << "yesterday's log\n";

    // Broadcast scan off: nothing leaves this computer.
    auto poller = std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
        "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33,
        300);
    core::poller_handle handle(poller.get());

    auto* math = new core::math_processor(100, 500);
    QThread math_thread;
    math->moveToThread(&math_thread);
    QObject::connect(&math_thread, &QThread::started, math, &core::math_processor::start);
    QObject::connect(&math_thread, &QThread::finished, math, &QObject::deleteLater);
    handle.connect_channels_updated(
        math,
        [math](const QString& serial, const QList<core::channel_snapshot>& snap) {
            math->on_channels_updated(serial, snap);
        },
        Qt::QueuedConnection);
    math_thread.start();

    {
        ui::logging_panel panel(&config, 100ms, 1000ms, false, 33ms, theme);
        // The math thread and the poller's threads call into the panel
        // directly: on every way out of this block they stop before the panel
        // goes (the guard is destroyed first).
        const auto stop_sources = qScopeGuard([&] {
            math_thread.quit();
            math_thread.wait();
            poller.reset();
        });
        panel.connect_poller(handle);
        QObject::connect(math, &core::math_processor::math_channels_updated, &panel,
                         &ui::logging_panel::on_math_channels_updated, Qt::DirectConnection);
        QString first_channel;
        handle.connect_device_added(&panel, [&](const core::device_info& info) {
            if (first_channel.isEmpty() && !info.channels.isEmpty()) first_channel = info.channels.front().id;
        });
        ASSERT_TRUE(poller->start());
        ASSERT_TRUE(wait_until([&] { return !first_channel.isEmpty(); }, 30000));
        const QList<core::math_channel_def> defs = {
            {QStringLiteral("M1"), QStringLiteral("Twice"), "[" + first_channel + "] * 2", QStringLiteral("arb.unit")}};
        QMetaObject::invokeMethod(math, [math, defs] { math->set_defs(defs); });
        panel.on_math_channel_defs_changed(defs);
        // Wait for the sim devices to settle, then tick everything.
        ASSERT_TRUE(wait_until([&] { return panel.source_rows().size() >= 3; }, 30000));
        panel.select_all(true);

        panel.path_field()->setText(file);
        panel.interval_field()->setValue(0.5);
        panel.timestamp_choice()->setCurrentIndex(2);
        panel.start()->click();
        EXPECT_EQ(prompts.questions, QStringList{"File already exists. Overwrite it?"});
        ASSERT_TRUE(panel.running());
        // The math channel's first value comes once its worker process has
        // started, which on a busy machine takes longer than five lines.
        ASSERT_TRUE(wait_until(
            [&] {
                if (panel.counter()->text().toInt() < 5) return false;
                // Whole lines only: the last one may be being written.
                const std::string text = read_text(file.toStdString());
                return values_of(read_log(text.substr(0, text.rfind('\n') + 1)), "M1") > 0;
            },
            30000))
            << "lines: " << panel.counter()->text().toStdString();
        panel.stop()->click();
    }  // the sources stop, then the panel's pool finishes the logger's shutdown

    const std::string text = read_text(file.toStdString());
    EXPECT_EQ(text.find("yesterday"), std::string::npos);
    const log_table table = read_log(text);
    EXPECT_TRUE(table.not_crlf.empty()) << table.not_crlf.front();  // lines end in CR LF
    const auto& comments = table.comments;
    const auto& rows = table.rows;
    ASSERT_GE(comments.size(), 2u);
    EXPECT_EQ(comments.front().rfind("# Created", 0), 0u) << comments.front();
    ASSERT_GE(rows.size(), 4u + 5u);
    const auto& ids = rows[1];
    const auto& units = rows[3];
    ASSERT_EQ(ids.size(), units.size());
    EXPECT_EQ(rows[0].front(), "DateTime");
    int math_column = -1;
    int temperature_columns = 0;
    for (std::size_t i = 1; i < ids.size(); ++i) {
        if (ids[i] == "M1") math_column = static_cast<int>(i);
        if (units[i] == "°C") ++temperature_columns;
    }
    ASSERT_GT(math_column, 0);
    EXPECT_GT(temperature_columns, 0);  // frozen units written as symbols
    int math_values = 0;
    for (std::size_t r = 4; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), ids.size()) << "line " << r;
        if (!rows[r][math_column].empty()) {
            ++math_values;
            EXPECT_NE(rows[r][math_column].find('.'), std::string::npos);
        }
    }
    EXPECT_GT(math_values, 0);

    // Python's csv module reads the same table.
    QJsonArray expected;
    for (const auto& row : rows) {
        QJsonArray cells;
        for (const auto& c : row) cells.append(QString::fromStdString(c));
        expected.append(cells);
    }
    QJsonObject entry{{"file", file}, {"delimiter", ","}, {"rows", expected}};
    const QString manifest = dir.filePath(QStringLiteral("manifest.json"));
    std::ofstream(manifest.toStdString()) << QJsonDocument(QJsonArray{entry}).toJson().toStdString();
    const std::string command = std::string("python3 '") + SORVIK_CHECK_CSV + "' '" + manifest.toStdString() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
