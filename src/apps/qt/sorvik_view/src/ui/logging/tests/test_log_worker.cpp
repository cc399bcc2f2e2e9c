// The log worker in front of a real interval logger: twin choice, frozen units,
// number format, and nothing without a logger.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <asio/thread_pool.hpp>

#include <QTemporaryDir>
#include <QTimeZone>

#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>

#include "logging_test_support.hpp"
#include "sorvik/view/ui/log_worker.hpp"

namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::read_text;
using sorvik::view::test::reading;

namespace {

TEST(log_worker, value_text_table) {
    struct row {
        double value;
        int digits;
        int separator;
        const char* text;
    };
    const row rows[] = {
        {21.5, 3, 1, "21,500"},
        {21.5, 3, 0, "21.500"},
        {21.5, 0, 0, "22"},
        {-0.26, 1, 1, "-0,3"},
        {1013.0, 6, 0, "1013.000000"},
        {2.0, 0, 1, "2"},
        {1234567.891, 2, 0, "1234567.89"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ui::format_log_value(r.value, r.digits, r.separator), QString::fromUtf8(r.text))
            << r.value << " " << r.digits << " " << r.separator;
    }
}

TEST(log_worker, logs_chosen_twin_in_frozen_unit) {
    sorvik::view::test::app();
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("w.csv")).toStdString();
    asio::thread_pool pool(1);
    std::vector<sorvik::logging::channel_column> columns = {
        {"E1", "E1:00", "P", "E1:00", "pressure", "kPa"},
        {"E1", "E1:01", "P", "E1:01", "raw", "V"},
        {"", "M1", "", "M1", "math", "arb.unit"},
    };
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        pool.get_executor(), path, 1000ms, ";", sorvik::protocol::error_policy::error,
        sorvik::logging::file_policy::overwrite, "", sorvik::logging::timestamp_column_names(8),
        [](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(8, t); }, 5000ms, 20ms,
        1ms, 0, columns, false);
    const auto start = std::chrono::system_clock::now();
    ASSERT_TRUE(logger->start(start));

    ui::log_worker worker;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() + 100, Qt::UTC);
    // Before a logger is given, batches are ignored.
    for (const char* id : {"E1:00", "E1:01", "M1"}) worker.set_checked(id, true);
    worker.on_channels_updated("E1", {reading("E1:00", 5.0, "kPa", first)});
    worker.set_frozen_units({{"E1:00", "kPa"}, {"M1", "arb.unit"}});
    worker.set_display_digits(3);
    worker.set_decimal_separator(1);
    worker.set_logger(logger.get());
    auto calibration = std::make_shared<sorvik::view::core::shared_flags>(true);
    calibration->insert("E1:01", false);
    worker.set_apply_calibration_flags(calibration);

    auto invalid = reading("E1:01", 9.0, "V", first);
    invalid.valid = false;
    worker.on_channels_updated("E1", {invalid, reading("E1:00", 1013.0, "hPa", first),
                                      reading("E1:01", 1.0, "V", first), reading("E1:01_nc", 2.0, "V", first),
                                      reading("E1:00_nc", 7.0, "hPa", first), reading("X9:00", 3.0, "V", first)});
    worker.on_channels_updated(QString(), {reading("M1", 21.5, "arb.unit", first)});
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return logger->line_count() >= 1; }));
    worker.set_logger(nullptr);
    worker.on_channels_updated("E1", {reading("E1:00", 1.0, "kPa", first.addSecs(1))});
    logger->stop();
    logger.reset();
    pool.join();

    const std::string text = read_text(path);
    // Pressure converted from hPa to the frozen kPa, the uncalibrated twin of
    // E1:01, the math value; comma decimals with three digits.
    EXPECT_NE(text.find(";101,300;2,000;21,500\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("7,000"), std::string::npos);
    EXPECT_EQ(text.find("1,000"), std::string::npos);
}

// A reading in a unit that does not convert to its column's declared one is
// logged as it came, and the change is told once, as is the way back; the
// program's log gets no warning for each such reading.
TEST(log_worker, a_column_in_a_unit_that_does_not_convert_is_told_once_per_change) {
    sorvik::view::test::app();
    sorvik::test_support::log_capture capture(sorvik::common::log::warning);
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("units.csv")).toStdString();
    asio::thread_pool pool(1);
    std::vector<sorvik::logging::channel_column> columns = {{"E1", "E1:00", "P", "E1:00", "pressure", "kPa"}};
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        pool.get_executor(), path, 1000ms, ";", sorvik::protocol::error_policy::error,
        sorvik::logging::file_policy::overwrite, "", sorvik::logging::timestamp_column_names(8),
        [](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(8, t); }, 5000ms, 20ms,
        1ms, 0, columns, false);
    const auto start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(logger->start(start));
    const auto at = [&](int ms) {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() + ms, Qt::UTC);
    };
    ui::log_worker worker;
    QStringList told;
    worker.set_unit_change_handler(
        [&](const QString& id, const QString& unit, const QString& declared, std::chrono::system_clock::time_point t) {
            told << QStringLiteral("%1 %2/%3 +%4")
                        .arg(id, unit, declared)
                        .arg(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
        });
    worker.set_checked("E1:00", true);
    worker.set_frozen_units({{"E1:00", "kPa"}});
    worker.set_display_digits(1);
    worker.set_logger(logger.get());
    worker.on_channels_updated("E1", {reading("E1:00", 1013.0, "hPa", at(10))});  // converts
    for (int ms = 20; ms < 40; ms += 2) {
        worker.on_channels_updated("E1", {reading("E1:00", 5.0 + ms, "V", at(ms))});
    }
    worker.on_channels_updated("E1", {reading("E1:00", 101.0, "kPa", at(40))});
    worker.on_channels_updated("E1", {reading("E1:00", 7.0, "V", at(50))});
    EXPECT_EQ(told, (QStringList{"E1:00 V/kPa +20", "E1:00 kPa/kPa +40", "E1:00 V/kPa +50"}));
    // A new run starts from its declared units.
    worker.set_logger(nullptr);
    told.clear();
    worker.set_logger(logger.get());
    worker.on_channels_updated("E1", {reading("E1:00", 8.0, "V", at(60))});
    EXPECT_EQ(told, QStringList{"E1:00 V/kPa +60"});
    EXPECT_EQ(capture.count_level(sorvik::common::log::warning), 0U) << capture.dump();
    worker.set_logger(nullptr);
    logger->stop();
    logger.reset();
    pool.join();
}

// A reading its column's unit cannot express (out of range in the display unit, or
// refused by the column's declared unit) is written as a missing reading, as the
// error policy says, never as a number of another unit; the column keeps its unit.
// A swing across the limit is one episode, told once as it begins and once after
// the readings converted for the settled time; one still open is there at Stop.
TEST(log_worker, readings_out_of_range_are_missing_cells_and_one_episode) {
    sorvik::view::test::app();
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("range.csv")).toStdString();
    asio::thread_pool pool(1);
    std::vector<sorvik::logging::channel_column> columns = {{"E1", "E1:00", "T", "E1:00", "temperature", "K"}};
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        pool.get_executor(), path, 100ms, ";", sorvik::protocol::error_policy::error,
        sorvik::logging::file_policy::overwrite, "", sorvik::logging::timestamp_column_names(8),
        [](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(8, t); }, 5000ms, 20ms,
        1ms, 0, columns, false);
    const auto start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(logger->start(start));
    logger->open_first_interval(start);
    const auto at = [&](int ms) {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() + ms, Qt::UTC);
    };
    const auto beyond = [&](int ms) {
        sorvik::view::core::channel_snapshot s = reading("E1:00", 0.0, "K", at(ms));
        s.valid = false;
        s.unconverted = true;
        s.value = std::nan("");
        s.error = QStringLiteral("Out Of Range");
        return s;
    };
    ui::log_worker worker;
    QStringList told;
    const auto since = [&](std::chrono::system_clock::time_point t) {
        return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
    };
    worker.set_range_handler([&](const QString& id, const QString& unit, bool began,
                                 std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
        told << (began ? QStringLiteral("%1 %2 began +%3").arg(id, unit, since(from))
                       : QStringLiteral("%1 %2 ended +%3 from +%4").arg(id, unit, since(to), since(from)));
    });
    worker.set_range_settle_ns(50'000'000);
    worker.set_checked("E1:00", true);
    worker.set_frozen_units({{"E1:00", "K"}});
    worker.set_display_digits(1);
    worker.set_error_policy(static_cast<int>(sorvik::protocol::error_policy::error));
    worker.set_run_start(start, 0);
    worker.set_logger(logger.get());
    worker.on_channels_updated("E1", {reading("E1:00", 5.0, "K", at(10))});
    worker.on_channels_updated("E1", {beyond(110)});
    worker.on_channels_updated("E1", {reading("E1:00", 7.0, "K", at(150))});
    // Below absolute zero in the unit the readings now come in: out of range in K.
    worker.on_channels_updated("E1", {reading("E1:00", -300.0, "°C", at(210))});
    worker.on_channels_updated("E1", {reading("E1:00", 6.0, "K", at(310))});
    worker.on_channels_updated("E1", {reading("E1:00", 6.5, "K", at(380))});
    worker.on_channels_updated("E1", {beyond(410)});
    worker.on_channels_updated("E1", {beyond(420)});
    worker.on_channels_updated("E1", {reading("E1:00", 8.0, "K", at(510))});
    EXPECT_EQ(told, (QStringList{"E1:00 K began +110", "E1:00 K ended +310 from +110", "E1:00 K began +410"}));
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return logger->line_count() >= 5; }));
    const auto open = worker.open_range_episodes();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0].id, QStringLiteral("E1:00"));
    worker.set_logger(nullptr);
    EXPECT_TRUE(worker.open_range_episodes().isEmpty()) << "a new run starts with none";
    logger->stop();
    logger.reset();
    pool.join();

    QStringList cells;
    for (const QString& line : QString::fromStdString(read_text(path)).split(QStringLiteral("\r\n"))) {
        const QStringList fields = line.split(QLatin1Char(';'));
        if (fields.size() == 2 && !line.startsWith(QLatin1Char('#'))) cells << fields[1];
    }
    EXPECT_EQ(cells, (QStringList{"T", "E1:00", "temperature", "K", "5.0", "7.0", "error", "6.5", "error", "8.0"}))
        << read_text(path);
}

// The file is opened on the run's own thread and the logger reaches the worker
// only after that, through the window's thread: on a busy machine that takes
// longer than a log interval. Readings of that time belong to the first lines.
TEST(log_worker, readings_taken_while_the_file_opens_reach_the_first_lines) {
    sorvik::view::test::app();
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("held.csv")).toStdString();
    asio::thread_pool pool(1);
    std::vector<sorvik::logging::channel_column> columns = {{"E1", "E1:00", "P", "E1:00", "pressure", "kPa"}};
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        pool.get_executor(), path, 1000ms, ";", sorvik::protocol::error_policy::error,
        sorvik::logging::file_policy::overwrite, "", sorvik::logging::timestamp_column_names(8),
        [](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(8, t); }, 5000ms, 20ms,
        1ms, 0, columns, false);
    const auto start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const auto at = [&](int ms) {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count() + ms, Qt::UTC);
    };

    ui::log_worker worker;
    worker.set_checked("E1:00", true);
    worker.expect_run();
    ASSERT_TRUE(logger->start(start));
    logger->open_first_interval(start);
    // Before the start (not logged), then in the first and the second interval,
    // all before the logger is handed over.
    worker.on_channels_updated("E1", {reading("E1:00", 9.0, "kPa", at(-50))});
    worker.on_channels_updated("E1", {reading("E1:00", 1.0, "kPa", at(10))});
    worker.on_channels_updated("E1", {reading("E1:00", 2.0, "kPa", at(1100))});

    worker.set_frozen_units({{"E1:00", "kPa"}});
    worker.set_display_digits(3);
    worker.set_decimal_separator(0);
    worker.set_run_start(start);
    worker.set_logger(logger.get());
    worker.set_logger_channels({"E1:00"});
    worker.release_held();
    worker.on_channels_updated("E1", {reading("E1:00", 3.0, "kPa", at(2100))});
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return logger->line_count() >= 2; }));
    worker.set_logger(nullptr);
    logger->stop();
    logger.reset();
    pool.join();

    const std::string text = read_text(path);
    EXPECT_NE(text.find(";1.000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(";2.000\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("9.000"), std::string::npos) << text;
}

// The wall clock stepped back ten minutes during a run: the readings after the
// step are stamped before the run's start and before the readings already
// passed on, yet each is logged, by the steady time it was taken at, and the
// lines go on stamped by the new time.
TEST(log_worker, readings_after_a_step_of_the_wall_clock_back_are_logged) {
    sorvik::view::test::app();
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("step.csv")).toStdString();
    asio::thread_pool pool(1);
    std::vector<sorvik::logging::channel_column> columns = {{"E1", "E1:00", "P", "E1:00", "pressure", "kPa"}};
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        pool.get_executor(), path, 500ms, ",", sorvik::protocol::error_policy::error,
        sorvik::logging::file_policy::overwrite, "", sorvik::logging::timestamp_column_names(8),
        [](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(8, t); }, 5000ms, 20ms,
        1ms, 0, columns, false);
    // The logger's clocks are the test's: both move only when the test moves them.
    const std::chrono::steady_clock::time_point s0 = std::chrono::steady_clock::time_point{} + 1000s;
    const std::chrono::system_clock::time_point w0{std::chrono::milliseconds{1'800'000'000'000}};
    std::atomic<std::int64_t> passed_ms{0};
    std::atomic<std::int64_t> stepped_ms{0};
    logger->set_clocks([&] { return s0 + std::chrono::milliseconds{passed_ms.load()}; },
                       [&] { return w0 + std::chrono::milliseconds{passed_ms.load() + stepped_ms.load()}; });
    ASSERT_TRUE(logger->start(w0));
    logger->open_first_interval(w0, s0);

    ui::log_worker worker;
    worker.set_checked("E1:00", true);
    worker.set_frozen_units({{"E1:00", "kPa"}});
    worker.set_display_digits(0);
    worker.set_run_start(w0, std::chrono::duration_cast<std::chrono::nanoseconds>(s0.time_since_epoch()).count());
    worker.set_logger(logger.get());
    worker.set_logger_channels({"E1:00"});
    // A reading every 100 ms, five to a line; the clock steps back after 2 s.
    constexpr int readings = 60;
    for (int k = 1; k <= readings; ++k) {
        passed_ms += 100;
        if (k == 21) stepped_ms = -600'000;
        auto r = reading("E1:00", 1000.0 + k, "kPa",
                         QDateTime::fromMSecsSinceEpoch(
                             std::chrono::duration_cast<std::chrono::milliseconds>(w0.time_since_epoch()).count() +
                                 passed_ms + stepped_ms,
                             Qt::UTC));
        r.taken_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (s0 + std::chrono::milliseconds{passed_ms.load()}).time_since_epoch())
                         .count();
        worker.on_channels_updated("E1", {r});
        // Each line is written once its interval is over: wait for it before
        // the clocks move on.
        if (k % 5 == 0) {
            ASSERT_TRUE(sorvik::view::test::wait_until(
                [&] { return logger->line_count() >= static_cast<std::uint64_t>(k / 5 - 1); }));
        }
    }
    worker.set_logger(nullptr);
    logger->stop();
    logger.reset();
    pool.join();

    const auto lines = sorvik::view::test::data_lines(QString::fromStdString(path));
    ASSERT_GE(lines.size(), static_cast<std::size_t>(readings / 5 - 1));
    // The line being gathered at the step and those after it are stamped by the
    // new time, each 500 ms after the one before.
    int steps_back = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].join(QLatin1Char(',')).toStdString());
        ASSERT_EQ(lines[i].size(), 2);
        EXPECT_EQ(lines[i][1].toInt(), i + 1 < lines.size() ? 1004 + 5 * static_cast<int>(i) : 1000 + readings)
            << "every line holds the last reading of its interval";
        if (i == 0) continue;
        const qint64 gap = lines[i][0].toLongLong() - lines[i - 1][0].toLongLong();
        if (gap == 500 - 600'000) {
            ++steps_back;
        } else {
            EXPECT_EQ(gap, 500);
        }
    }
    EXPECT_EQ(steps_back, 1);
}

}  // namespace
