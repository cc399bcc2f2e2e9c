// Screenshots of the Logging tab during a run with simulated devices and of the
// conversion dialog, light and dark (not a test; run by hand).
// Usage: logging_demo <folder>
//        logging_demo <folder> --full-disk <small filesystem folder>
//        logging_demo <folder> --ended-early
//        logging_demo <folder> --hung-output
// The second form logs onto a filesystem that fills up (for example a small tmpfs
// inside `unshare -rm`) and shows the tab before the run and after the write failure,
// as a window on the display (for example Xvfb): the whole screen and the tab are saved. The third
// converts a log cut inside a row and saves the conversion dialog with its
// three-line message, as a window on the display, the same way. The fourth
// refuses a pipe as output, then shows a conversion whose output does not
// answer, while it runs and after the window is closed and opened again.
//        logging_demo <folder> --try <publish ms>
// The fifth tries the tab as a user would, with simulated devices publishing at
// the given pace, shown on the display: a start on a full pipe, Stop, a normal
// file and Start (how soon its first data line comes); then a run at 0.1 s and one
// at 1 s (how many cells hold a reading of the slowest device), and a logged math
// row edited and deleted during a run. It prints what it saw and saves screenshots.
//        logging_demo <folder> --browse-during-run
// The seventh chooses a file with Browse while a run logs and saves the tab, light
// and dark, then after Stop.
//        logging_demo <folder> --saved-ticks <reader seconds> [<busy ms>]
// The sixth starts as the program does after the first day: two channels ticked in
// the stored preferences, no click, simulated devices every 50 ms. A 0.1 s run into
// a pipe whose reader comes the given seconds after Start, then five runs into a
// normal file, each in a fresh tab and poller, the window's thread kept busy for
// the given time right after Start (a window drawing); it prints how many lines
// hold SIM0001:00.

#include <atomic>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QDateTime>

#include <nlohmann/json.hpp>

#include "datalog_fixture.hpp"

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"
#include "view_test_env.hpp"

using namespace std::chrono_literals;
namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// The data lines of a log file, split into cells.
std::vector<QStringList> data_rows(const QString& file) {
    QFile f(file);
    std::vector<QStringList> rows;
    if (!f.open(QIODevice::ReadOnly)) return rows;
    int header = 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#'))) continue;
        if (header++ < 4) continue;
        rows.push_back(text.split(QLatin1Char(',')));
    }
    return rows;
}

QString last_messages(ui::logging_panel& panel, int n) {
    const QStringList all = panel.message_area()->toPlainText().split(QLatin1Char('\n'));
    return all.mid(std::max<qsizetype>(0, all.size() - n)).join(QStringLiteral("\n    "));
}

int try_as_user(const QString& folder, int publish_ms) {
    QTemporaryDir dir;
    core::theme theme;
    core::app_config config;
    config.load();
    theme.apply(false);
    const int tick = publish_ms % 25 == 0 ? 25 : publish_ms % 10 == 0 ? 10 : 1;
    auto poller = std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, tick, publish_ms, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(),
        "celsius", "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default",
        101325.0, 33, 300);
    core::poller_handle handle(poller.get());
    ui::logging_panel panel(&config, 300ms, 1000ms, false, 33ms, theme);
    panel.connect_poller(handle);
    panel.on_math_channel_defs_changed({core::math_channel_def{"MATH:01", "Twice", "[SIM0001:00] * 2", "arb.unit"}});
    panel.setWindowTitle(QStringLiteral("Logging"));
    panel.move(0, 0);
    panel.resize(1400, 800);
    panel.show();
    poller->start();
    sorvik::view::test::wait_until([&] { return panel.source_rows().size() >= 5; }, 20000);
    panel.select_all(true);
    // The math row is logged in its own run below, fed as the math thread would.
    panel.source_rows().value(QStringLiteral("MATH:01")).check_box->setChecked(false);
    panel.file_exists_choice()->setCurrentIndex(0);
    panel.timestamp_choice()->setCurrentIndex(5);  // epoch ms
    panel.missing_data_choice()->setCurrentIndex(0);
    QElapsedTimer clock;
    const auto say = [&](const QString& text) {
        std::cout << "[" << clock.elapsed() << " ms] " << text.toStdString() << std::endl;
    };
    clock.start();

    // 3: a full pipe nobody reads, Stop, a normal file, Start.
    const QString fifo = dir.filePath(QStringLiteral("full.csv"));
    ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(fd, filler.data(), filler.size()) > 0) {}
    panel.interval_field()->setValue(0.1);
    panel.path_field()->setText(fifo);
    panel.start()->click();
    sorvik::view::test::wait_until([] { return false; }, 1500);
    say(QStringLiteral("start on the full pipe: status \"%1%2\"").arg(panel.status()->text(), panel.counter()->text()));
    panel.grab().save(folder + QStringLiteral("/try-%1-opening.png").arg(publish_ms));
    panel.stop()->click();
    say(QStringLiteral("Stop: status \"%1\", messages:\n    %2").arg(panel.status()->text(), last_messages(panel, 2)));
    const QString file = dir.filePath(QStringLiteral("after.csv"));
    panel.path_field()->setText(file);
    QElapsedTimer first_line;
    first_line.start();
    panel.start()->click();
    const bool lines = sorvik::view::test::wait_until([&] { return !data_rows(file).empty(); }, 40000);
    say(QStringLiteral("second start: first data line %1 after %2 ms; status \"%3%4\"")
            .arg(lines ? "came" : "did NOT come")
            .arg(first_line.elapsed())
            .arg(panel.status()->text(), panel.counter()->text()));
    panel.grab().save(folder + QStringLiteral("/try-%1-second.png").arg(publish_ms));

    panel.stop()->click();
    say(QStringLiteral("Stop: %1 data lines; messages:\n    %2")
            .arg(data_rows(file).size())
            .arg(last_messages(panel, 2)));

    // 13: a logged math row edited, then deleted, during a run.
    panel.source_rows().value(QStringLiteral("MATH:01")).check_box->setChecked(true);
    QTimer math_tick;
    double math_value = 0.0;
    QObject::connect(&math_tick, &QTimer::timeout, [&] {
        core::channel_snapshot s;
        s.channel_id = QStringLiteral("MATH:01");
        s.value = math_value += 1.0;
        s.unit = QStringLiteral("arb.unit");
        s.timestamp = QDateTime::currentDateTimeUtc();
        s.valid = true;
        panel.on_math_channels_updated({s});
    });
    math_tick.start(33);
    const QString math_file = dir.filePath(QStringLiteral("math.csv"));
    panel.path_field()->setText(math_file);
    panel.start()->click();
    sorvik::view::test::wait_until([] { return false; }, 1500);
    panel.on_math_channel_defs_changed({core::math_channel_def{"MATH:01", "Twice", "[SIM0001:00] * 3", "arb.unit"}});
    sorvik::view::test::wait_until([] { return false; }, 500);
    math_tick.stop();
    panel.on_math_channel_defs_changed({});
    sorvik::view::test::wait_until([] { return false; }, 1500);
    say(QStringLiteral("math row edited and deleted, messages:\n    %1").arg(last_messages(panel, 2)));
    panel.grab().save(folder + QStringLiteral("/try-%1-math.png").arg(publish_ms));
    panel.stop()->click();
    say(QStringLiteral("Stop: %1 data lines in the math run; messages:\n    %2")
            .arg(data_rows(math_file).size())
            .arg(last_messages(panel, 2)));

    // 4: runs at 0.1 s and 1 s; how many cells of each column hold a value.
    for (const double interval : {0.1, 1.0}) {
        const QString run = dir.filePath(QStringLiteral("run-%1.csv").arg(interval));
        panel.path_field()->setText(run);
        panel.interval_field()->setValue(interval);
        panel.start()->click();
        const int seconds = publish_ms >= 10000 ? 65 : 6;
        sorvik::view::test::wait_until([] { return false; }, seconds * 1000);
        panel.stop()->click();
        sorvik::view::test::wait_until([] { return false; }, 500);
        const auto rows = data_rows(run);
        QStringList filled;
        for (int column = 1; !rows.empty() && column < rows.front().size(); ++column) {
            int n = 0;
            for (const auto& row : rows) n += column < row.size() && !row[column].isEmpty();
            filled << QString::number(n);
        }
        say(QStringLiteral("%1 s run for %2 s: %3 lines, cells with a value per column: %4")
                .arg(interval)
                .arg(seconds)
                .arg(rows.size())
                .arg(filled.join(QStringLiteral(" "))));
    }
    ::close(fd);
    return 0;
}

// A tab and a poller of simulated devices publishing every 50 ms, as the
// program builds them at start-up: the poller on a thread of its own.
struct fresh_tab {
    core::theme theme;
    core::app_config config;
    QThread poller_thread;
    core::direct_device_poller* poller = nullptr;
    std::unique_ptr<core::poller_handle> handle;
    std::unique_ptr<ui::logging_panel> panel;

    explicit fresh_tab(bool dark = false) {
        config.load();
        config.set_dark_mode(dark);
        theme.apply(dark);
        poller = new core::direct_device_poller(
            10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
            "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
            /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
            "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0,
            33, 300);
        handle = std::make_unique<core::poller_handle>(poller);
        panel = std::make_unique<ui::logging_panel>(&config, 100ms, 1000ms, false, 33ms, theme);
        panel->connect_poller(*handle);
        poller->moveToThread(&poller_thread);
        QObject::connect(&poller_thread, &QThread::started, poller, [p = poller] { p->start(); });
        QObject::connect(&poller_thread, &QThread::finished, poller, &QObject::deleteLater);
        poller_thread.start();
        sorvik::view::test::wait_until([&] { return panel->source_rows().contains(QStringLiteral("SIM0002:00")); },
                                       20000);
        panel->file_exists_choice()->setCurrentIndex(0);
        panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
        panel->missing_data_choice()->setCurrentIndex(0);
        panel->interval_field()->setValue(0.1);
    }
    ~fresh_tab() {
        poller_thread.quit();
        poller_thread.wait();
    }
};

// Data lines of a log, split into cells.
std::vector<QStringList> data_rows_of(const std::string& text) {
    std::vector<QStringList> rows;
    int header = 0;
    for (const QString& line : QString::fromStdString(text).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1Char('#'))) continue;
        if (header++ < 4) continue;
        rows.push_back(line.split(QLatin1Char(',')));
    }
    return rows;
}

int saved_ticks(int reader_seconds, int busy_ms) {
    QTemporaryDir dir;
    QSettings().setValue(QStringLiteral("sourcesChecked/SIM0001:00"), true);
    QSettings().setValue(QStringLiteral("sourcesChecked/SIM0002:00"), true);
    {
        fresh_tab tab;
        std::cout << "logged set at start-up: " << tab.panel->logged_id_set().size() << " ids" << std::endl;
        const QString fifo = dir.filePath(QStringLiteral("fifo.csv"));
        ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
        tab.panel->path_field()->setText(fifo);
        tab.panel->start()->click();
        sorvik::view::test::wait_until([] { return false; }, reader_seconds * 1000);
        const qint64 reader_came = QDateTime::currentMSecsSinceEpoch();
        std::string text;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY);
            char chunk[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
            ::close(fd);
            done = true;
        });
        sorvik::view::test::wait_until([] { return false; }, 2000);
        tab.panel->stop()->click();
        sorvik::view::test::wait_until([&] { return done.load(); }, 20000);
        reader.join();
        int before = 0;
        int filled = 0;
        for (const QStringList& row : data_rows_of(text)) {
            if (row.value(0).toLongLong() + 100 > reader_came) break;
            ++before;
            filled += !row.value(1).isEmpty();
        }
        std::cout << "pipe, reader after " << reader_seconds << " s: " << before
                  << " lines before the reader, SIM0001:00 in " << filled << ", empty in " << before - filled
                  << std::endl;
    }
    for (int run = 1; run <= 5; ++run) {
        fresh_tab tab;
        const QString file = dir.filePath(QStringLiteral("run%1.csv").arg(run));
        tab.panel->path_field()->setText(file);
        tab.panel->start()->click();
        QThread::msleep(static_cast<unsigned long>(busy_ms));
        sorvik::view::test::wait_until([] { return false; }, 1000);
        tab.panel->stop()->click();
        sorvik::view::test::wait_until([] { return false; }, 300);
        const auto rows = data_rows(file);
        std::cout << "fresh run " << run << ": " << rows.size() << " lines, first line "
                  << (rows.empty() ? QStringLiteral("none") : rows.front().join(QLatin1Char(','))).toStdString()
                  << (rows.empty() || rows.front().value(1).isEmpty() ? "  (SIM0001:00 EMPTY)" : "  (filled)")
                  << std::endl;
    }
    return 0;
}

// A file chosen with Browse while a run logs, light and dark: the message, and
// the field after Stop.
int browse_during_run(const QString& folder) {
    QTemporaryDir dir;
    QSettings().setValue(QStringLiteral("sourcesChecked/SIM0001:00"), true);
    QSettings().setValue(QStringLiteral("sourcesChecked/SIM0002:00"), true);
    const QString next = dir.filePath(QStringLiteral("next-run.csv"));
    ui::logging_prompts::set_save_file_name(
        [next](QWidget*, const QString&, const QString&, const QString&) { return next; });
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        fresh_tab tab(dark);
        tab.panel->resize(1200, 720);
        tab.panel->show();
        tab.panel->path_field()->setText(dir.filePath(QStringLiteral("running-%1.csv").arg(mode)));
        tab.panel->start()->click();
        sorvik::view::test::wait_until([&] { return tab.panel->counter()->text().toInt() >= 5; }, 20000);
        for (QPushButton* b : tab.panel->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("Browse...")) b->click();
        }
        sorvik::view::test::wait_until([] { return false; }, 300);
        tab.panel->grab().save(folder + QStringLiteral("/logging-browse-during-run-%1.png").arg(mode));
        std::cout << mode.toStdString() << ": field during the run: " << tab.panel->path_field()->text().toStdString()
                  << "\n  tooltip: " << tab.panel->path_field()->toolTip().toStdString()
                  << "\n  message: " << last_messages(*tab.panel, 1).toStdString() << std::endl;
        tab.panel->stop()->click();
        sorvik::view::test::wait_until([] { return false; }, 300);
        tab.panel->grab().save(folder + QStringLiteral("/logging-browse-after-stop-%1.png").arg(mode));
        std::cout << "  field after Stop: " << tab.panel->path_field()->text().toStdString() << std::endl;
        QSettings().setValue(QStringLiteral("logger/path"), QString());
    }
    ui::logging_prompts::set_save_file_name({});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[2], "--browse-during-run") == 0) {
        sorvik::view::test::app();
        sorvik::view::test::load_embedded_fonts();
        QSettings().clear();
        return browse_during_run(QString::fromLocal8Bit(argv[1]));
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[2], "--saved-ticks") == 0) {
        sorvik::view::test::app();
        QSettings().clear();
        return saved_ticks(std::atoi(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
    }
    if (argc == 4 && std::strcmp(argv[2], "--try") == 0) {
        sorvik::view::test::app();
        sorvik::view::test::load_embedded_fonts();
        QSettings().clear();
        return try_as_user(QString::fromLocal8Bit(argv[1]), std::atoi(argv[3]));
    }
    const bool full_disk = argc == 4 && std::strcmp(argv[2], "--full-disk") == 0;
    const bool ended_early = argc == 3 && std::strcmp(argv[2], "--ended-early") == 0;
    const bool hung_output = argc == 3 && std::strcmp(argv[2], "--hung-output") == 0;
    if (argc != 2 && !full_disk && !ended_early && !hung_output) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    QSettings().clear();
    QTemporaryDir dir;
    core::theme theme;
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        core::app_config config;
        config.load();
        config.set_dark_mode(dark);
        theme.apply(dark);
        if (hung_output) {
            // A pipe as output, refused; then an output whose writes do not
            // return (a stand-in for a hung mount): the note while it runs, and
            // the window opened again after it was closed.
            const QString log = dir.filePath(QStringLiteral("log-%1.bin").arg(mode));
            sorvik::test::datalog_writer w;
            w.start_time = 1'700'000'000'000'000;
            w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}}});
            w.add_row(w.start_time, {sorvik::test::fixture_reading::of_float(0x01, 20.0f)});
            w.write(log.toStdString());
            const QString pipe = dir.filePath(QStringLiteral("pipe-%1.csv").arg(mode));
            ::mkfifo(pipe.toLocal8Bit().constData(), 0600);
            auto release = std::make_shared<std::atomic<bool>>(false);
            {
                ui::log_conversion_dialog dialog(&config, true, &theme);
                dialog.set_wait_note_after(1000);
                dialog.set_step_hook([release](sorvik::datalog::convert::step now) {
                    if (now != sorvik::datalog::convert::step::writing_output) return;
                    for (int i = 0; i < 600 && !release->load(); ++i) QThread::msleep(10);
                });
                dialog.move(0, 0);
                dialog.show();
                dialog.input_field()->setText(log);
                dialog.output_field()->setText(pipe);
                dialog.convert()->click();
                sorvik::view::test::wait_until([] { return false; }, 300);
                dialog.grab().save(folder + QStringLiteral("/convert-pipe-refused-%1.png").arg(mode));
                dialog.output_field()->setText(dir.filePath(QStringLiteral("hung-%1.csv").arg(mode)));
                dialog.convert()->click();
                sorvik::view::test::wait_until([&] { return dialog.status()->text().startsWith("Still"); }, 5000);
                sorvik::view::test::wait_until([] { return false; }, 300);
                dialog.grab().save(folder + QStringLiteral("/convert-hung-running-%1.png").arg(mode));
                QGuiApplication::primaryScreen()->grabWindow(0).save(
                    folder + QStringLiteral("/convert-hung-running-screen-%1.png").arg(mode));
                dialog.close();
                dialog.show();
                sorvik::view::test::wait_until([] { return false; }, 300);
                dialog.grab().save(folder + QStringLiteral("/convert-hung-reopened-%1.png").arg(mode));
                QGuiApplication::primaryScreen()->grabWindow(0).save(
                    folder + QStringLiteral("/convert-hung-reopened-screen-%1.png").arg(mode));
                release->store(true);
            }
            continue;
        }
        if (ended_early) {
            sorvik::test::datalog_writer w;
            w.start_time = 1'700'000'000'000'000;
            w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}}});
            for (int row = 0; row < 3; ++row) {
                w.add_row(w.start_time + row * 1'000'000LL,
                          {sorvik::test::fixture_reading::of_float(0x01, 20.0f + row)});
            }
            w.rows.resize(w.rows.size() - 5);  // the third row loses its last bytes
            const QString cut = dir.filePath(QStringLiteral("cut-%1.bin").arg(mode));
            w.write(cut.toStdString());
            ui::log_conversion_dialog dialog(&config, true, &theme);
            dialog.move(0, 0);
            dialog.show();
            dialog.input_field()->setText(cut);
            dialog.output_field()->setText(dir.filePath(QStringLiteral("cut-%1.csv").arg(mode)));
            dialog.convert()->click();
            sorvik::view::test::wait_until([&] { return !dialog.converting_now(); }, 20000);
            sorvik::view::test::wait_until([] { return false; }, 300);
            dialog.grab().save(folder + QStringLiteral("/convert-ended-early-%1.png").arg(mode));
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                folder + QStringLiteral("/convert-ended-early-screen-%1.png").arg(mode));
            continue;
        }
        // Broadcast scan off: nothing leaves this computer.
        auto poller = std::make_unique<core::direct_device_poller>(
            10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
            "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
            /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
            "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0,
            33, 300);
        core::poller_handle handle(poller.get());
        ui::logging_panel panel(&config, 100ms, 1000ms, false, 33ms, theme);
        panel.connect_poller(handle);
        if (full_disk) {
            // An earlier run's lines fill most of what is left; this run appends.
            const QString file = QDir(QString::fromLocal8Bit(argv[3])).filePath(QStringLiteral("run-%1.csv").arg(mode));
            std::string before;
            while (before.size() < 3600) before += "an earlier run's line\r\n";
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 3;
            out.write(before.data(), static_cast<qint64>(before.size()));
            out.close();
            panel.setWindowTitle(QStringLiteral("Logging"));
            panel.move(0, 0);
            panel.resize(1200, 720);
            panel.show();
            poller->start();
            sorvik::view::test::wait_until([&] { return panel.source_rows().size() >= 6; }, 20000);
            int n = 0;
            for (const auto& row : panel.source_rows()) row.check_box->setChecked(n++ % 2 == 0);
            panel.path_field()->setText(file);
            panel.file_exists_choice()->setCurrentIndex(1);
            panel.interval_field()->setValue(0.1);
            panel.comment_field()->setText(QStringLiteral("full disk"));
            sorvik::view::test::wait_until([] { return false; }, 300);
            panel.grab().save(folder + QStringLiteral("/logging-before-write-failed-%1.png").arg(mode));
            panel.start()->click();
            if (!sorvik::view::test::wait_until([&] { return !panel.running(); }, 60000)) return 4;
            sorvik::view::test::wait_until([] { return false; }, 300);
            panel.grab().save(folder + QStringLiteral("/logging-write-failed-%1.png").arg(mode));
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                folder + QStringLiteral("/logging-write-failed-screen-%1.png").arg(mode));
            QFile::remove(file);  // room for the next theme's run
            continue;
        }
        panel.on_math_channel_defs_changed({core::math_channel_def{"M1", "Dew gap", "[x]", "arb.unit"}});
        panel.resize(1200, 720);
        panel.show();
        poller->start();
        sorvik::view::test::wait_until([&] { return panel.source_rows().size() >= 6; }, 20000);
        int n = 0;
        for (const auto& row : panel.source_rows()) row.check_box->setChecked(n++ % 2 == 0);
        panel.path_field()->setText(dir.filePath(QStringLiteral("demo-%1.csv").arg(mode)));
        panel.interval_field()->setValue(0.5);
        panel.comment_field()->setText(QStringLiteral("bench run"));
        panel.start()->click();
        sorvik::view::test::wait_until([&] { return panel.counter()->text().toInt() >= 4; }, 20000);
        panel.grab().save(folder + QStringLiteral("/logging-run-%1.png").arg(mode));
        panel.stop()->click();

        // Long serials, two of them alike at start and end, in a window 1,600 pixels wide.
        const QString filler(23, QLatin1Char('0'));
        for (const QString& serial :
             {QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99"),
              QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99")}) {
            core::device_info d;
            d.serial = serial;
            d.product = QStringLiteral("VCP-BAR200");
            for (int i = 0; i < 2; ++i) {
                core::channel_info c;
                c.id = core::make_channel_id(serial, i);
                c.key = i == 0 ? QStringLiteral("temperature") : QStringLiteral("relative_humidity");
                c.description = i == 0 ? QStringLiteral("Temperature") : QStringLiteral("Relative humidity");
                c.unit = i == 0 ? QStringLiteral("\u00B0C") : QStringLiteral("%RH");
                d.channels << c;
            }
            panel.on_device_added(d);
        }
        panel.resize(1600, 900);
        sorvik::view::test::wait_until([] { return false; }, 400);
        panel.grab().save(folder + QStringLiteral("/logging-long-ids-%1.png").arg(mode));
        panel.resize(1200, 720);

        config.set_logger_separator(1);
        config.set_logger_decimal_point(2);
        ui::log_conversion_dialog dialog(&config, true, &theme);
        dialog.show();
        dialog.input_field()->setText(QStringLiteral("/data/logs/2026-12-16.bin"));
        dialog.output_field()->setText(QStringLiteral("/data/logs/2026-12-16.csv"));
        dialog.convert()->click();
        sorvik::view::test::wait_until([&] { return !dialog.converting_now(); }, 20000);
        sorvik::view::test::wait_until([] { return false; }, 200);
        dialog.grab().save(folder + QStringLiteral("/logging-convert-%1.png").arg(mode));
    }
    return 0;
}
