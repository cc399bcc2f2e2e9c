#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/harness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSettings>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "test_service.hpp"
#include "view_test_env.hpp"
#include "sorvik/common/config.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/common/sleep.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/device_poller.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/settings_store_check.hpp"
#include "sorvik/view/duration_limits.hpp"
#include "sorvik/view/file_notice.hpp"
#include "sorvik/view/stop_request.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace {

using sorvik::view::harness;
using sorvik::view::testing::test_service;

bool wait_for(const std::function<bool()>& pred, int bound_ms = 30000) {
    return sorvik::view::test::wait_until(pred, bound_ms);
}

quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A loaded record for direct mode without discovery or simulated devices.
sorvik::view::config direct_config() {
    sorvik::view::config c;
    c.connection_port = unused_port();
    c.probe_timeout = std::chrono::milliseconds(2000);
    c.vareknet_enable_udp_scan = false;
    c.skip();
    return c;
}

TEST(harness_version, rule) {
    struct row {
        int major, minor;
        bool ok;
    };
    const row rows[] = {{3, 8, true},   {3, 9, true},  {4, 0, true},   {10, 0, true},  {3, 7, false},
                        {2, 99, false}, {0, 0, false}, {-1, 8, false}, {3, -1, false}, {-3, -8, false}};
    for (const auto& r : rows) {
        EXPECT_EQ(harness::version_compatible(r.major, r.minor), r.ok) << r.major << "." << r.minor;
    }
}

TEST(harness_load, refuses_a_record_that_is_not_loaded_and_run_before_load) {
    sorvik::test_support::log_capture capture;
    harness h;
    EXPECT_FALSE(h.run());
    EXPECT_EQ(capture.count_containing("config not already loaded: skipping..."), 1U);
    EXPECT_FALSE(h.load(sorvik::view::config(), "log"));
    EXPECT_EQ(capture.count_containing("provided config(service(name=device, url=127.0.0.1:11395) loaded=false) is "
                                       "not loaded: skipping..."),
              1U);
}

TEST(harness_load, clamps_durations_where_it_takes_them_and_keeps_the_record) {
    sorvik::test_support::log_capture capture;
    sorvik::view::reset_duration_warnings();
    sorvik::view::config c = direct_config();
    c.math_interval = std::chrono::milliseconds(0);
    c.usb_libusb_events_processing_timeout = std::chrono::microseconds(4294967295LL);
    c.ui_render_interval = std::chrono::milliseconds(4294967295LL);
    c.direct_repeat_interval = std::chrono::milliseconds(-33);
    c.direct_stale_threshold = std::chrono::milliseconds(4294967295LL);
    harness h;
    ASSERT_TRUE(h.load(c, "log"));
    EXPECT_EQ(capture.count_containing("config value /math/interval = 0 ms"), 1U);
    EXPECT_EQ(capture.count_containing("config value /direct/service/usb/libusb_events_processing_timeout"), 1U);
    EXPECT_EQ(capture.count_containing("config value /ui/render_interval"), 1U);
    EXPECT_EQ(capture.count_containing("config value /direct/service/repeat_interval = -33 ms"), 1U);
    // The limited values are what the poller and the math processor got.
    auto* poller = qobject_cast<sorvik::view::core::device_poller*>(h.handle().poller);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->get_repeat_interval(), 1);
    EXPECT_EQ(poller->get_stale_threshold(), 2147483647);
    ASSERT_NE(h.math(), nullptr);
    EXPECT_EQ(h.math()->tick_interval(), 1);
    EXPECT_EQ(h.math()->eval_timeout(), 10);
    EXPECT_TRUE(h.direct_mode());
    EXPECT_TRUE(h.preferences()->direct_mode());
    EXPECT_TRUE(h.load(c, "log"));
    EXPECT_EQ(capture.count_containing("config is already loaded: skipping..."), 1U);
    h.on_about_to_quit();
}

// Bad numbers in the file: the poller and the math processor run on the keys'
// defaults, never on wrapped or clamped values.
TEST(harness_load, bad_numbers_in_the_file_reach_the_poller_and_math_processor_as_defaults) {
    sorvik::test_support::temp_folder folder;
    nlohmann::json document = sorvik::view::config().to_json();
    document["connection"]["port"] = unused_port();
    document["connection"]["probe_timeout"] = 2000;
    document["direct"]["service"]["vareknet"]["enable_udp_scan"] = false;
    document["direct"]["service"]["repeat_interval"] = -33;
    document["direct"]["service"]["stale_threshold"] = 1e12;
    document["math"]["interval"] = 0;
    document["math"]["watchdog"] = 1e300;
    folder.write("sorvik-view-config.json", document.dump(4));
    sorvik::test_support::log_capture capture;
    sorvik::view::config c;
    ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c));
    harness h;
    ASSERT_TRUE(h.load(c, "log"));
    auto* poller = qobject_cast<sorvik::view::core::device_poller*>(h.handle().poller);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->get_repeat_interval(), 33);
    EXPECT_EQ(poller->get_stale_threshold(), 300);
    ASSERT_NE(h.math(), nullptr);
    EXPECT_EQ(h.math()->tick_interval(), 33);
    EXPECT_EQ(h.math()->eval_timeout(), 10);
    for (const char* key :
         {"/direct/service/repeat_interval", "/direct/service/stale_threshold", "/math/interval", "/math/watchdog"}) {
        EXPECT_EQ(capture.count_containing(std::string("config value ") + key + " = "), 1U) << key;
    }
    h.on_about_to_quit();
}

TEST(harness_test_source, starting_twice_stops_the_first_source) {
    sorvik::test_support::log_capture capture;
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "log"));
    h.start_test_poller(sorvik::view::core::test_config());
    auto* first = h.test_poller();
    ASSERT_NE(first, nullptr);
    // A second start while the first runs: the first is stopped, not torn down running.
    h.start_test_poller(sorvik::view::core::test_config());
    EXPECT_NE(h.test_poller(), nullptr);
    h.stop_test_poller();
    EXPECT_EQ(h.test_poller(), nullptr);
    h.stop_test_poller();
    h.on_about_to_quit();
    EXPECT_EQ(capture.count_containing("on about to quit: gracefully finished"), 1U);
    EXPECT_EQ(capture.count_containing("did not finish"), 0U);
}

// A settings file cut inside a line is said at start, in a box on the window,
// naming what was kept; its cut value is not used. That changes cannot be
// saved is said once in the same box, and that they are saved again.
TEST(harness_settings, a_cut_settings_file_and_a_store_that_takes_no_writes_are_said_once_in_the_window) {
    sorvik::view::test::clear_settings();
    const QString file = QSettings().fileName();
    const auto cleanup = qScopeGuard([&] {
        QFile::remove(file + QStringLiteral(".bak"));
        sorvik::view::test::clear_settings();
    });
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("[data]\ndisplay_digits=5\n\n[logger]\npath=/tmp/t");
    }
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "log"));
    EXPECT_TRUE(h.preferences()->logger_path().isEmpty());
    EXPECT_EQ(h.preferences()->display_digits(), 5);
    ASSERT_TRUE(h.run());
    auto* box = h.main_window()->findChild<sorvik::view::file_notice_box*>(QStringLiteral("file_notice_box"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "Settings and files");
    EXPECT_EQ(box->text(), QStringLiteral("The settings file ended inside a line, cut short as by a full disk or a "
                                          "crash. What came before the cut is used: 1 setting (data); the cut line "
                                          "\"path=/tmp/t\" is not, and whatever came after it is lost. The file as "
                                          "it was is kept beside it as %1.bak.")
                               .arg(QFileInfo(file).fileName()));
    EXPECT_EQ(box->where(), QStringLiteral("Settings file: %1").arg(QDir::toNativeSeparators(file)));

    sorvik::view::file_notice* notes = h.file_notes();
    notes->on_store_unwritable(file, QStringLiteral("Read-only file system"));
    const QString unsaved = box->text();
    EXPECT_TRUE(unsaved.startsWith(QStringLiteral("The settings file"))) << "what start found stays";
    EXPECT_TRUE(
        unsaved.endsWith(QStringLiteral("cannot be saved to its folder (Read-only file system): they are "
                                        "kept while the program runs and tried again, and will be lost at "
                                        "Quit unless the folder takes them by then.")))
        << unsaved.toStdString();
    notes->on_store_unwritable(file, QStringLiteral("Permission denied"));
    EXPECT_EQ(box->text(), unsaved) << "said once";
    notes->on_store_written_again(file);
    EXPECT_TRUE(
        box->text().endsWith(QStringLiteral("are saved to its folder again, the changes that were waiting "
                                            "included.")))
        << box->text().toStdString();
    EXPECT_TRUE(box->warning());
    // Closed, a later failure opens a box that says only that.
    box->close();
    QApplication::processEvents();
    notes->on_store_unwritable(file, QStringLiteral("Read-only file system"));
    ASSERT_NE(notes->box(), nullptr);
    EXPECT_TRUE(notes->box()->text().startsWith(QStringLiteral("Changes to the settings cannot be saved")))
        << notes->box()->text().toStdString();
    h.on_about_to_quit();
}

// The settings file as it lies on disk gets a math row while the program runs,
// as another copy of the program writes its first row, or an edit by hand: a
// row added then takes another id, and at Quit the file holds both rows, the
// window having said the other one is kept. With nothing from outside, the
// file holds the program's row alone and nothing is said.
TEST(harness_settings, a_math_row_another_copy_writes_while_the_program_runs_is_kept_and_said) {
    for (const bool outside : {true, false}) {
        sorvik::view::test::clear_settings();
        const auto cleanup = qScopeGuard([] { sorvik::view::test::clear_settings(); });
        const QString file = QSettings().fileName();
        harness h;
        ASSERT_TRUE(h.load(direct_config(), "log"));
        ASSERT_TRUE(h.run());
        if (outside) {
            // Written through a store of another file name, then put in place as
            // a copy's write does: this process has to read the file again.
            const QString other = file + QStringLiteral(".other");
            QFile::remove(other);
            QFile::copy(file, other);
            {
                QSettings theirs(other, QSettings::IniFormat);
                theirs.beginWriteArray(QStringLiteral("mathChannels"), 1);
                theirs.setArrayIndex(0);
                theirs.setValue(QStringLiteral("id"), QStringLiteral("MATH:00"));
                theirs.setValue(QStringLiteral("name"), QStringLiteral("MATH:00"));
                theirs.setValue(QStringLiteral("expression"), QStringLiteral("'Theirs'.length"));
                theirs.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
                theirs.endArray();
            }
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile::remove(file);
            ASSERT_TRUE(QFile::rename(other, file));
        }
        h.main_window()->sources()->math_channel_card()->add()->click();
        const auto stored_rows = [&file] {
            QSettings stored(file, QSettings::IniFormat);
            QStringList rows;
            const int n = stored.beginReadArray(QStringLiteral("mathChannels"));
            for (int i = 0; i < n; ++i) {
                stored.setArrayIndex(i);
                rows << stored.value(QStringLiteral("id")).toString() + QLatin1Char('=') +
                            stored.value(QStringLiteral("expression")).toString();
            }
            stored.endArray();
            return rows;
        };
        // Written by the settings writer's timer, and said once that write has found the other row.
        EXPECT_TRUE(sorvik::view::test::wait_until([&] {
            return stored_rows().size() == (outside ? 2 : 1) && (!outside || h.file_notes()->box() != nullptr);
        }));
        auto* box = h.file_notes()->box();
        const QString said = box != nullptr ? box->text() : QString();
        const QString where = box != nullptr ? box->where() : QString();
        if (outside) {
            // The same of the Ostrels another copy put in the clients file, once each.
            sorvik::view::core::clients_file_notice others;
            others.what = sorvik::view::core::clients_file_notice::kind::others_added;
            others.file = QStringLiteral("/data/sorvik-vareknet-clients-config.json");
            others.addresses = QStringList{"127.0.0.2:10395"};
            h.file_notes()->on_clients_file(others);
            h.file_notes()->on_clients_file(others);
            ASSERT_NE(h.file_notes()->box(), nullptr);
            EXPECT_TRUE(h.file_notes()->box()->text().endsWith(
                QStringLiteral("The clients file sorvik-vareknet-clients-config.json holds Ostrels that another copy "
                               "of the program or an edit of the file put there while this one ran: "
                               "127.0.0.2:10395. They are kept in the file, and dialled at the next start.")))
                << h.file_notes()->box()->text().toStdString();
        }
        h.on_about_to_quit();
        const QStringList rows = stored_rows();
        if (outside) {
            EXPECT_EQ(rows, (QStringList{"MATH:01=", "MATH:00='Theirs'.length"}));
            EXPECT_TRUE(said.startsWith(
                QStringLiteral("The settings file holds the math channel MATH:00 (\"'Theirs'.length\"), which this "
                               "window does not show")))
                << said.toStdString();
            EXPECT_EQ(where, QStringLiteral("Settings file: %1").arg(QDir::toNativeSeparators(file)));
        } else {
            EXPECT_EQ(rows, (QStringList{"MATH:00="}));
            EXPECT_EQ(box, nullptr);
        }
    }
}

// A configuration file and a theme cut short, and a clients file that cannot
// be read or kept, are said in the one box of the window, each once, with
// the folder they lie in; the configuration file is left as it was.
TEST(harness_files, files_that_cannot_be_read_or_kept_are_said_once_in_the_one_box) {
    sorvik::view::test::clear_settings();
    const auto cleanup_settings = qScopeGuard([] { sorvik::view::test::clear_settings(); });
    sorvik::test_support::temp_folder dir;
    const std::string cut_config = R"({"connection": {"name": "device", "port": 113)";
    dir.write("sorvik-view-config.json", cut_config);
    sorvik::view::config loaded;
    sorvik::common::config::load_report report;
    ASSERT_TRUE(sorvik::common::config::load(dir.path(), "sorvik-view", true, loaded, &report));
    EXPECT_EQ(dir.read("sorvik-view-config.json"), cut_config);

    const std::filesystem::path data = sorvik::common::config::folder(false);
    std::filesystem::create_directories(data);
    const auto theme_file = data / "theme.json";
    { std::ofstream(theme_file) << R"({"dark": {"window": "#3535)"; }
    const auto cleanup_theme = qScopeGuard([&] { std::filesystem::remove(theme_file); });

    harness h;
    h.set_config_report(sorvik::view::config_file_report::from(report));
    ASSERT_TRUE(h.load(direct_config(), "log"));
    ASSERT_TRUE(h.run());
    auto* box = h.main_window()->findChild<sorvik::view::file_notice_box*>(QStringLiteral("file_notice_box"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "Settings and files");
    const QString config_text = QStringLiteral(
        "The configuration file sorvik-view-config.json cannot be read: it ends inside a value, cut "
        "short as by a full disk or a crash. This run uses the built-in defaults for all its values, so "
        "Ostrels are not looked for on the network and no simulated device runs. The file is left as "
        "it is, untouched: mend it, or remove it to have one with the defaults written at the next "
        "start.");
    const QString theme_text = QStringLiteral(
        "The colour file theme.json cannot be read: it ends inside a value, cut short as by a full disk "
        "or a crash. This run uses the default colours, and the file is left as it is.");
    EXPECT_EQ(box->text(), config_text + "\n\n" + theme_text);
    EXPECT_EQ(box->where(),
              QStringLiteral("Data folder: %1").arg(QDir::toNativeSeparators(QString::fromStdString(data.string()))));
    EXPECT_TRUE(box->warning());

    using sorvik::view::core::clients_file_notice;
    sorvik::view::file_notice* notes = h.file_notes();
    clients_file_notice unreadable;
    unreadable.what = clients_file_notice::kind::unreadable;
    unreadable.file = QString::fromStdString((data / "sorvik-vareknet-clients-config.json").string());
    unreadable.fault.what = sorvik::view::core::file_fault::kind::cut;
    notes->on_clients_file(unreadable);
    const QString clients_text = QStringLiteral(
        "The clients file sorvik-vareknet-clients-config.json cannot be read: it ends inside a value, cut short as by "
        "a full disk or a crash. No Ostrel is dialled from it in this run, and none connected in this run can be kept "
        "in it for the next start. It is left as it is: mend it, or remove it to have a new one written.");
    EXPECT_EQ(box->text(), config_text + "\n\n" + theme_text + "\n\n" + clients_text);
    // However much it says, the box stays on the screen, and what does not fit scrolls.
    const QRect room = box->screen()->availableGeometry();
    EXPECT_TRUE(room.contains(box->geometry())) << box->geometry().width() << "x" << box->geometry().height();

    // An Ostrel added by hand is the Add Ostrel dialog's to say.
    clients_file_notice added;
    added.what = clients_file_notice::kind::not_kept;
    added.reason = QStringLiteral("the clients file cannot be read (it ends inside a value)");
    added.address = QStringLiteral("127.0.0.1:10395");
    notes->on_clients_file(added);
    EXPECT_EQ(box->text(), config_text + "\n\n" + theme_text + "\n\n" + clients_text);

    // Closed, what was said is not said again: a later fault opens a box with only itself.
    box->close();
    QApplication::processEvents();
    clients_file_notice unsaved = added;
    unsaved.address.clear();
    notes->on_clients_file(unsaved);
    notes->on_clients_file(unsaved);
    ASSERT_NE(notes->box(), nullptr);
    EXPECT_EQ(notes->box()->text(),
              QStringLiteral("Ostrels connected in this run cannot be kept for the next start: the clients file cannot "
                             "be read (it ends inside a value). They stay connected until Quit."));
    clients_file_notice again;
    again.what = clients_file_notice::kind::kept_again;
    again.file = unreadable.file;
    notes->on_clients_file(again);
    EXPECT_EQ(notes->box()->text(), QStringLiteral("The Ostrels connected in this run are kept in the clients file "
                                                   "sorvik-vareknet-clients-config.json again."));
    EXPECT_FALSE(notes->box()->warning());
    h.on_about_to_quit();
}

// A data folder that does not take the program's log is said first in the one
// box, with where the log went and what it means for the configuration and the
// clients file; where the whole folder takes no file, the configuration's and
// the clients file's own notices of the same thing add nothing.
TEST(harness_files, a_data_folder_that_takes_no_log_says_where_it_went_and_what_that_means) {
    sorvik::view::test::clear_settings();
    const auto cleanup_settings = qScopeGuard([] { sorvik::view::test::clear_settings(); });
    using step = sorvik::view::config_file_report::write_step;
    const QString temp_log = QStringLiteral("/tmp/sorvik-1000/sorvik-view-log.log");
    const QString config_text = QStringLiteral(
        "The configuration file sorvik-view-config.json cannot be created in its folder (Permission denied): this run "
        "uses the built-in defaults, and the file is tried again at the next start.");
    struct row {
        const char* name;
        sorvik::common::log::init_failure refused;
        QString log_file;
        QString expected;
    };
    const row rows[] = {
        {"read-only folder",
         {"/ro/Sorvik", "Read-only file system", true},
         temp_log,
         QStringLiteral("The data folder cannot be written (Read-only file system), so the program's log, its "
                        "configuration file and the clients file cannot be written there: a missing configuration "
                        "file is not made (the built-in defaults serve) nor an old one brought up to date, and the "
                        "Ostrels connected in this run are not kept for the next start. This run writes its log to "
                        "%1 instead, in a temporary folder the system may empty: copy it from there to send with a "
                        "fault report. Make the folder writable for your user, or set APPDATA to a folder that is, "
                        "and start the program again.")
             .arg(QDir::toNativeSeparators(temp_log))},
        {"log file refused, no temporary folder",
         {"/data/Sorvik", "Failed opening file /data/Sorvik/sorvik-view-log.log for writing: Permission denied", false},
         QString(),
         QStringLiteral("The program's log file cannot be written in the data folder (Failed opening file "
                        "/data/Sorvik/sorvik-view-log.log for writing: Permission denied). This run writes its log to "
                        "the console alone: nothing of it is kept. Make the log file writable for your user, or "
                        "remove it, and start the program again.\n\n") +
             config_text},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sorvik::view::config_file_report config;
        config.file = QStringLiteral("/ro/Sorvik/sorvik-view-config.json");
        config.unwritten = step::create;
        config.unwritten_reason = QStringLiteral("Permission denied");
        harness h;
        h.set_config_report(config);
        h.set_log_report(sorvik::view::log_file_report::from(r.refused, r.log_file.toStdString()));
        ASSERT_TRUE(h.load(direct_config(), r.log_file.toStdString()));
        ASSERT_TRUE(h.run());
        auto* box = h.main_window()->findChild<sorvik::view::file_notice_box*>(QStringLiteral("file_notice_box"));
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_TRUE(box->warning());
        EXPECT_EQ(box->text(), r.expected);
        const QString data = QString::fromStdString(sorvik::common::config::folder(false).string());
        EXPECT_EQ(box->where(), QStringLiteral("Data folder: %1").arg(QDir::toNativeSeparators(data)));
        using sorvik::view::core::clients_file_notice;
        clients_file_notice unsaved;
        unsaved.what = clients_file_notice::kind::not_kept;
        unsaved.reason = QStringLiteral("Read-only file system");
        h.file_notes()->on_clients_file(unsaved);
        if (r.refused.folder_unwritable) {
            EXPECT_EQ(box->text(), r.expected) << "said with the data folder";
        } else {
            EXPECT_TRUE(box->text().endsWith(QStringLiteral("They stay connected until Quit.")))
                << box->text().toStdString();
        }
        h.on_about_to_quit();
    }
}

TEST(harness_start_failure, shows_the_box_and_marks_the_failure) {
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "/some/log/file.log"));
    EXPECT_FALSE(h.start_failed());
    h.on_poller_start_failed(QStringLiteral("sim start failed"));
    EXPECT_TRUE(h.start_failed());
    auto* box = h.main_window()->findChild<QMessageBox*>(QStringLiteral("start_failed_box"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Start failed");
    EXPECT_EQ(box->text(), "sorvik-view failed to start: sim start failed");
    EXPECT_EQ(box->informativeText(),
              "Mend the cause and restart it. See the log file for details:\n/some/log/file.log");
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), "Exit");
    h.on_about_to_quit();
}

// A service whose first message is not its server information: the main window
// says so in a warning box (one box however often it happens), and the session
// goes on waiting for the information.
TEST(harness_service, a_first_message_that_is_not_server_info_is_shown_in_a_box) {
    test_service service;
    service.set_server_info(QJsonObject{{"exhaustive_devices", 5}, {"serial", 7}});
    ASSERT_TRUE(service.listen());
    sorvik::view::config c = direct_config();
    c.connection_port = service.port();
    c.probe_timeout = std::chrono::milliseconds(sorvik::view::test::scaled_ms(10000));
    harness h;
    ASSERT_TRUE(h.load(c, "/some/log/file.log"));
    ASSERT_FALSE(h.direct_mode());
    ASSERT_TRUE(h.run());
    const auto box = [&] { return h.main_window()->findChild<QMessageBox*>(QStringLiteral("service_unexpected_box")); };
    ASSERT_TRUE(wait_for([&] { return box() != nullptr && box()->isVisible(); }));
    EXPECT_EQ(box()->windowTitle(), "Unexpected answer");
    EXPECT_TRUE(box()->text().contains("answered with something unexpected")) << box()->text().toStdString();
    EXPECT_EQ(box()->informativeText(),
              "It sent: {\"exhaustive_devices\":5,\"serial\":7}\n\nSee the log file for details:\n/some/log/file.log");
    EXPECT_TRUE(h.preferences()->server_info().isEmpty());

    // Again (as after a reconnection), with a long message: the same box, quoting a part.
    h.on_service_answer_unexpected(QString(100000, QLatin1Char('x')));
    EXPECT_EQ(h.main_window()->findChildren<QMessageBox*>(QStringLiteral("service_unexpected_box")).size(), 1);
    EXPECT_LT(box()->informativeText().size(), 400);
    EXPECT_TRUE(box()->informativeText().contains("more bytes)"));

    // The information comes after all (here on a reconnection): the box no longer
    // says that no sensors are shown until it does.
    service.set_server_info(test_service::default_server_info());
    service.close_clients();
    ASSERT_TRUE(wait_for([&] { return !h.preferences()->server_info().isEmpty(); }));
    ASSERT_NE(box(), nullptr);
    EXPECT_FALSE(box()->text().contains("No sensors are shown")) << box()->text().toStdString();
    EXPECT_TRUE(box()->text().contains("then sent that information")) << box()->text().toStdString();
    EXPECT_EQ(box()->icon(), QMessageBox::Information);

    // Another unexpected answer warns again.
    h.on_service_answer_unexpected(QStringLiteral("{}"));
    EXPECT_TRUE(box()->text().contains("No sensors are shown")) << box()->text().toStdString();
    EXPECT_EQ(box()->icon(), QMessageBox::Warning);
    h.on_about_to_quit();
}

// A call that a test holds on another object's thread until it lets go. On an
// early way out as well, the held call ends before its semaphores go.
class held_call {
public:
    template <typename Then>
    held_call(QObject* target, Then then) {
        QMetaObject::invokeMethod(
            target,
            [this, then] {
                entered.release();
                release.acquire();
                then();
                left.release();
            },
            Qt::QueuedConnection);
    }
    ~held_call() {
        if (!released) {
            let_go();
        }
    }
    held_call(const held_call&) = delete;
    held_call& operator=(const held_call&) = delete;

    bool wait_entered() { return entered.tryAcquire(1, 30000); }
    // Lets the call go on and waits for it to end.
    bool let_go() {
        released = true;
        release.release();
        return left.tryAcquire(1, 30000);
    }

private:
    QSemaphore entered;
    QSemaphore release;
    QSemaphore left;
    bool released = false;
};

// Shut-down with a short bound while the math thread is stuck inside a call
// (as in a slow math tick). That thread calls into the window's panels
// directly, so nothing it may call is freed under it; once it ends, the
// harness frees what was left.
TEST(harness_shutdown, a_thread_stalled_past_the_bound_keeps_what_it_may_call) {
    // Long enough for the threads that are not held to stop on a busy machine.
    const std::chrono::milliseconds bound(sorvik::view::test::scaled_ms(2000));
    for (const std::string stalled : {"math", "poller"}) {
        SCOPED_TRACE(stalled);
        sorvik::test_support::log_capture capture;
        harness::set_thread_wait_bound(bound);
        const auto restore_bound = qScopeGuard([] { harness::set_thread_wait_bound(std::chrono::milliseconds(0)); });
        auto h = std::make_unique<harness>();
        ASSERT_TRUE(h->load(direct_config(), "log"));
        ASSERT_TRUE(h->run());
        QPointer<sorvik::view::ui::dashboard> window = h->main_window();
        QPointer<sorvik::view::ui::logging_panel> panel = window->logging();
        QPointer<sorvik::view::core::math_processor> math = h->math();
        sorvik::view::ui::logging_panel* const raw_panel = panel.data();
        sorvik::view::core::math_processor* const raw_math = math.data();
        QObject* const held = stalled == "math" ? static_cast<QObject*>(math.data()) : h->handle().poller;
        held_call call(held, [raw_panel, raw_math, stalled] {
            // What the held thread does next: under ASan a freed panel or
            // math processor fails here.
            if (stalled == "poller") {
                raw_math->on_channels_updated(QString(), {});
            }
            raw_panel->on_math_channels_updated({});
        });
        ASSERT_TRUE(call.wait_entered());

        h->on_about_to_quit();
        EXPECT_EQ(capture.count_containing("harness: " + stalled + " thread did not finish within " +
                                           std::to_string(bound.count()) + " ms"),
                  1U);
        EXPECT_EQ(capture.count_containing("on about to quit: the main window stays"), 1U);
        EXPECT_EQ(capture.count_containing("on about to quit: finished without the " + stalled + " thread"), 1U);
        // A stalled poller may still call the math processor, whose thread then goes on.
        EXPECT_EQ(capture.count_containing("the math thread goes on: a thread that calls the math processor"),
                  stalled == "poller" ? 1U : 0U);
        EXPECT_EQ(capture.count_containing("on about to quit: gracefully finished"), 0U);
        ASSERT_EQ(h->stalled_threads().size(), 1U);
        EXPECT_EQ(h->stalled_threads().front(), stalled);
        EXPECT_FALSE(window.isNull());
        EXPECT_FALSE(panel.isNull());
        EXPECT_FALSE(math.isNull());

        ASSERT_TRUE(call.let_go());
        h.reset();
        EXPECT_TRUE(window.isNull());
        EXPECT_TRUE(math.isNull());
    }
}

// Stopping a test source whose thread is stuck waits a bounded time and
// leaves the source alone; shut-down then keeps the window and the math
// processor it calls into, unless its thread has finished by then. A log
// that runs in the kept window still ends, its lines written.
// The memory upkeep runs on its own thread from run() on, and the stop ends it
// first; a pass that outlasts the stop's bound is named like any other thread,
// and the stop still ends within the bound.
TEST(harness_shutdown, the_memory_upkeep_runs_off_the_window_thread_and_the_stop_ends_it_within_the_bound) {
    const std::chrono::milliseconds bound(sorvik::view::test::scaled_ms(2000));
    harness::set_thread_wait_bound(bound);
    const auto restore_bound = qScopeGuard([] { harness::set_thread_wait_bound(std::chrono::milliseconds(0)); });
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "a pass under way past the bound" : "between passes");
        sorvik::test_support::log_capture capture;
        QSemaphore entered;
        QSemaphore release;
        std::atomic<bool> on_window_thread{false};
        QThread* const window_thread = QThread::currentThread();
        {
            harness h;
            ASSERT_TRUE(h.load(direct_config(), "log"));
            h.set_memory_upkeep(std::chrono::milliseconds(1), [&] {
                if (QThread::currentThread() == window_thread) on_window_thread = true;
                entered.release();
                if (held) release.acquire();
            });
            ASSERT_TRUE(h.run());
            ASSERT_TRUE(entered.tryAcquire(1, sorvik::view::test::scaled_ms(30000)));
            QElapsedTimer stop;
            stop.start();
            h.on_about_to_quit();
            EXPECT_LT(stop.elapsed(), bound.count() + sorvik::view::test::scaled_ms(1500));
            const bool named = std::find(h.stalled_threads().begin(), h.stalled_threads().end(),
                                         std::string("memory upkeep")) != h.stalled_threads().end();
            EXPECT_EQ(named, held);
            EXPECT_EQ(capture.count_containing("harness: memory upkeep thread did not finish within"), held ? 1U : 0U);
            if (!held) {
                EXPECT_EQ(capture.count_containing("on about to quit: gracefully finished"), 1U);
            }
        }
        EXPECT_FALSE(on_window_thread.load());
        // A held pass ends once let go, and its thread with it.
        release.release();
        EXPECT_TRUE(wait_for([] {
            for (const QFileInfo& task :
                 QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                QFile comm(task.filePath() + QStringLiteral("/comm"));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "memory upkeep") return false;
            }
            return true;
        }));
    }
}

TEST(harness_shutdown, a_test_source_that_does_not_stop_keeps_the_window_while_it_runs) {
    // Long enough for the log and the threads that are not held to end on a busy machine.
    const std::chrono::milliseconds bound(sorvik::view::test::scaled_ms(2000));
    for (const bool ended_before_shut_down : {false, true}) {
        SCOPED_TRACE(ended_before_shut_down ? "ended before shut-down" : "still stuck at shut-down");
        sorvik::test_support::log_capture capture;
        sorvik::test_support::temp_folder folder;
        harness::set_thread_wait_bound(bound);
        const auto restore_bound = qScopeGuard([] { harness::set_thread_wait_bound(std::chrono::milliseconds(0)); });
        auto h = std::make_unique<harness>();
        ASSERT_TRUE(h->load(direct_config(), "log"));
        h->start_test_poller(sorvik::view::core::test_config());
        QPointer<sorvik::view::core::test_device_poller> source = h->test_poller();
        QThread* const source_thread = source->thread();
        QPointer<sorvik::view::ui::dashboard> window = h->main_window();
        QPointer<sorvik::view::core::math_processor> math = h->math();
        sorvik::view::core::math_processor* const raw_math = math.data();
        held_call call(source.data(), [raw_math] {
            // What the source does next (a direct call into the math
            // processor): under ASan a freed processor fails here.
            sorvik::view::core::channel_snapshot reading;
            reading.channel_id = QStringLiteral("TEST:01");
            reading.value = 1.0;
            reading.valid = true;
            reading.timestamp = QDateTime::currentDateTimeUtc();
            raw_math->on_channels_updated(QStringLiteral("TEST"), {reading});
        });
        ASSERT_TRUE(call.wait_entered());
        // What the source posted when it started reaches the window while the
        // source exists (the window holds its handle).
        QCoreApplication::sendPostedEvents();

        // A log runs in the window.
        sorvik::view::ui::logging_panel* logging = window->logging();
        logging->set_sleep_control(
            sorvik::common::sleep_control{[](const std::string&) {}, [] {}, [] { return false; }});
        ASSERT_FALSE(logging->source_rows().isEmpty());
        logging->select_all(true);
        logging->file_exists_choice()->setCurrentIndex(0);
        const QString csv = QString::fromStdString((folder.path() / "log.csv").string());
        logging->path_field()->setText(csv);
        logging->start()->click();
        ASSERT_TRUE(logging->running());

        h->stop_test_poller();
        EXPECT_EQ(capture.count_containing("harness: test thread did not finish within " +
                                           std::to_string(bound.count()) + " ms"),
                  1U);
        EXPECT_EQ(h->test_poller(), nullptr);
        EXPECT_FALSE(source.isNull());
        if (ended_before_shut_down) {
            ASSERT_TRUE(call.let_go());
            // The thread itself, until it has returned: shut-down looks at the
            // thread, and both the source object and isFinished() go before
            // the thread has ended.
            ASSERT_TRUE(source_thread->wait(QDeadlineTimer(sorvik::view::test::scaled_ms(30000))));
        }
        h->on_about_to_quit();
        EXPECT_EQ(window.isNull(), ended_before_shut_down);
        EXPECT_EQ(h->stalled(), !ended_before_shut_down);
        EXPECT_EQ(capture.count_containing("on about to quit: gracefully finished"), ended_before_shut_down ? 1U : 0U);
        EXPECT_EQ(capture.count_containing("logger stopped"), 1U);
        if (!ended_before_shut_down) {
            EXPECT_EQ(capture.count_containing("on about to quit: the main window stays"), 1U);
            EXPECT_FALSE(math.isNull());
            // The kept window's log has ended: its file is closed, with whole lines.
            EXPECT_FALSE(window->logging()->running());
            QFile file(csv);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            EXPECT_FALSE(text.isEmpty());
            EXPECT_TRUE(text.endsWith("\r\n"));
            ASSERT_TRUE(call.let_go());
        }
        h.reset();
        EXPECT_TRUE(window.isNull());
        EXPECT_TRUE(source.isNull());
        EXPECT_TRUE(math.isNull());
    }
}

TEST(harness_shutdown, the_wait_bound_defaults_to_ten_seconds_and_is_settable) {
    EXPECT_EQ(harness::thread_wait_bound(), std::chrono::milliseconds(10000));
    harness::set_thread_wait_bound(std::chrono::milliseconds(250));
    EXPECT_EQ(harness::thread_wait_bound(), std::chrono::milliseconds(250));
    harness::set_thread_wait_bound(std::chrono::milliseconds(0));
    EXPECT_EQ(harness::thread_wait_bound(), std::chrono::milliseconds(10000));
}

// A stop requested while the service probe waits on a peer that accepts and
// never answers ends the probe at once.
TEST(harness_probe, a_stop_request_ends_a_probe_held_by_a_silent_peer) {
    sorvik::test_support::log_capture capture;
    QTcpServer peer;
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost, 0));
    sorvik::view::stop_request::reset();
    sorvik::view::stop_request::attach();
    sorvik::view::config c = direct_config();
    c.connection_port = peer.serverPort();
    c.probe_timeout = std::chrono::milliseconds(600000);
    // Asked from another thread once the peer has the probe's connection.
    std::atomic<bool> connected{false};
    QObject::connect(&peer, &QTcpServer::newConnection, [&] { connected = true; });
    QThread* asker = QThread::create([&] {
        QDeadlineTimer bound(sorvik::view::test::scaled_ms(60000));
        while (!connected && !bound.hasExpired()) {
            QThread::msleep(5);
        }
        sorvik::view::stop_request::request();
    });
    asker->start();
    harness h;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(h.load(c, "log"));
    EXPECT_LT(t.elapsed(), 300000);
    EXPECT_TRUE(h.direct_mode());
    EXPECT_EQ(
        capture.count_containing(
            QStringLiteral("harness: stop requested: service probe at 127.0.0.1:%1 abandoned - direct device mode")
                .arg(peer.serverPort())
                .toStdString()),
        1U);
    asker->wait();
    delete asker;
    // A request that came before the probe skips it.
    harness second;
    ASSERT_TRUE(second.load(c, "log"));
    EXPECT_EQ(capture.count_containing("harness: stop requested: service probe skipped - direct device mode"), 1U);
    h.on_about_to_quit();
    second.on_about_to_quit();
    sorvik::view::stop_request::reset();
}

// The configured address reaches the log quoted, as key names are: a 1 MiB
// address gives lines of a few KiB (it is no address, so the probe fails at
// once without a lookup).
TEST(harness_probe, a_huge_address_is_quoted_in_the_log) {
    sorvik::test_support::log_capture capture;
    sorvik::view::config c = direct_config();
    c.connection_url = "127.0.0.1 " + std::string(1 << 20, 'x');
    harness h;
    ASSERT_TRUE(h.load(c, "log"));
    EXPECT_TRUE(h.direct_mode());
    const std::size_t bound = sorvik::common::string::max_quoted_bytes;
    const std::string quoted = "127.0.0.1 " + std::string(bound - 10, 'x') + "... (1044490 more bytes)";
    EXPECT_EQ(capture.count_containing("harness: no sorvik-service running at " + quoted + ":" +
                                       std::to_string(c.connection_port) + " - direct device mode"),
              1U)
        << capture.dump().substr(0, 2000);
    for (const auto& line : capture.lines()) {
        EXPECT_LT(line.text.size(), 2 * bound) << line.text.substr(0, 200);
    }
    h.on_about_to_quit();
}

}  // namespace
