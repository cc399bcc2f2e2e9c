// The Logging tab: options, Start and Stop with the real interval logger,
// the file-exists policies, warnings, messages and the source list.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <QSet>
#include <QLabel>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <tuple>
#include <limits>
#include <mutex>

#include <random>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTextEdit>
#include <QVBoxLayout>

#include "logging_test_support.hpp"
#include <sorvik/common/sleep.hpp>
#include <sorvik/common/wall_clock.hpp>
#include <sorvik/test_support/time_scale.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_worker.hpp"
#include "sorvik/view/ui/fitted_label.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::view::test::button_with_text;
using sorvik::view::test::data_lines;
using sorvik::view::test::data_lines_of;
using sorvik::view::test::make_device;
using sorvik::view::test::paced_feeder;
using sorvik::view::test::read_text;
using sorvik::view::test::reading;
using sorvik::view::test::set_paced_run;
using sorvik::view::test::wait_until;

namespace {

class logging_panel_test : public sorvik::view::test::logging_tab_test {
protected:
    // The system grants sleep inhibition unless `sleep_granted` says otherwise.
    std::unique_ptr<ui::logging_panel> make_panel(std::chrono::milliseconds repeat = 33ms) {
        auto panel = std::make_unique<ui::logging_panel>(config.get(), 300ms, 1000ms, false, repeat, theme);
        panel->set_sleep_control({[this](const std::string&) { sleep_calls << "prevent"; },
                                  [this] { sleep_calls << "allow"; }, [this] { return sleep_granted; }});
        return panel;
    }

    // A panel with one device of two channels, the first ticked.
    std::unique_ptr<ui::logging_panel> panel_with_device() {
        auto panel = make_panel();
        panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 2));
        panel->source_rows().value(QStringLiteral("E1:00")).check_box->setChecked(true);
        return panel;
    }

    QStringList sleep_calls;
    bool sleep_granted = true;
};

// Select All and Select None: both enabled, else false.
bool select_buttons_enabled(const ui::logging_panel& panel) {
    QPushButton* all = button_with_text(panel, QStringLiteral("Select All"));
    QPushButton* none = button_with_text(panel, QStringLiteral("Select None"));
    EXPECT_TRUE(all != nullptr && none != nullptr);
    return all != nullptr && none != nullptr && all->isEnabled() && none->isEnabled();
}

// Every 20 ms, through the poller's batch, a reading of E1:00 that counts up
// and one of E1:01 that counts down.
class counting_feeder : public paced_feeder {
public:
    explicit counting_feeder(core::test_device_poller& poller)
        : paced_feeder([&poller, this](const QDateTime& at) {
              ++value;
              emit poller.channels_batch(
                  {{QStringLiteral("E1"), {reading("E1:00", value, "°C", at), reading("E1:01", -value, "°C", at)}}});
          }) {}

private:
    int value = 0;
};

TEST_F(logging_panel_test, file_exists_default_asks_before_overwriting) {
    // A new user, Restore Defaults, and a stored choice that is kept.
    EXPECT_EQ(config->logger_file_exists(), 2);
    EXPECT_EQ(make_panel()->file_exists_choice()->currentIndex(), 2);
    config->set_logger_file_exists(0);
    QSettings().setValue(QStringLiteral("logger/file_exists"), 0);
    core::app_config stored;
    stored.load();
    EXPECT_EQ(stored.logger_file_exists(), 0);
    stored.restore_defaults();
    EXPECT_EQ(stored.logger_file_exists(), 2);
}

struct policy_case {
    int index;
    bool file_exists;
    QMessageBox::StandardButton answer;
    const char* question;  // nullptr: nothing asked
    bool starts;
    bool old_kept;  // the old line is still in the file afterwards
};

TEST_F(logging_panel_test, file_exists_policy_table) {
    const char* overwrite_q = "File already exists. Overwrite it?";
    const char* append_q = "File already exists. Append to it?";
    const policy_case cases[] = {
        {0, true, QMessageBox::Yes, nullptr, true, false},     {1, true, QMessageBox::Yes, nullptr, true, true},
        {2, true, QMessageBox::Yes, overwrite_q, true, false}, {2, true, QMessageBox::No, overwrite_q, false, true},
        {3, true, QMessageBox::Yes, append_q, true, true},     {3, true, QMessageBox::No, append_q, false, true},
        {2, false, QMessageBox::Yes, nullptr, true, false},    {3, false, QMessageBox::Yes, nullptr, true, false},
    };
    int n = 0;
    for (const policy_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " exists " << c.file_exists << " answer "
                                          << (c.answer == QMessageBox::Yes ? "Yes" : "No"));
        const QString file = path(QStringLiteral("policy%1.csv").arg(n++));
        if (c.file_exists) {
            std::ofstream(file.toStdString()) << "OLD LINE\n";
        }
        auto panel = panel_with_device();
        panel->path_field()->setText(file);
        panel->file_exists_choice()->setCurrentIndex(c.index);
        prompts.questions.clear();
        prompts.answer = c.answer;
        panel->start()->click();
        if (c.question != nullptr) {
            EXPECT_EQ(prompts.questions, QStringList{QString::fromUtf8(c.question)});
        } else {
            EXPECT_TRUE(prompts.questions.isEmpty());
        }
        EXPECT_EQ(panel->running(), c.starts);
        if (!c.starts) {
            // No message and no change to the power setting after a No.
            EXPECT_TRUE(panel->message_area()->toPlainText().isEmpty());
            EXPECT_EQ(read_text(file.toStdString()), "OLD LINE\n");
            continue;
        }
        // An existing file is warned of once the run has started only where
        // nobody was asked about it: after a confirmed question, never.
        ASSERT_TRUE(wait_until([&] { return panel->message_area()->toPlainText().contains("Logging started"); }));
        const bool warned = panel->message_area()->toPlainText().contains("Warning: File already exists");
        EXPECT_EQ(warned, c.file_exists && c.question == nullptr) << panel->message_area()->toPlainText().toStdString();
        panel->stop()->click();
        EXPECT_FALSE(panel->running());
        ASSERT_TRUE(wait_until([&] { return read_text(file.toStdString()).find("# Created") != std::string::npos; }));
        const std::string text = read_text(file.toStdString());
        EXPECT_EQ(text.find("OLD LINE") != std::string::npos, c.old_kept) << text;
        EXPECT_EQ(config->logger_file_exists(), c.index);
    }
}

TEST_F(logging_panel_test, log_interval_and_timestamp_tables) {
    const std::pair<double, long long> intervals[] = {{0.1, 100}, {1.001, 1001}, {3600.0, 3'600'000}, {2.5, 2500}};
    for (const auto& [seconds, ms] : intervals) {
        EXPECT_EQ(ui::logging_panel::log_interval_of(seconds).count(), ms) << seconds;
    }
    const std::pair<int, int> formats[] = {{0, 0}, {1, 2}, {2, 5}, {3, 3}, {4, 6}, {5, 8}, {6, 2}, {-1, 2}};
    for (const auto& [index, code] : formats) {
        EXPECT_EQ(ui::logging_panel::timestamp_format_of(index), code) << index;
    }
}

TEST_F(logging_panel_test, interval_warning_table) {
    struct row {
        long long repeat_ms;
        double interval_s;
        bool shown;
    };
    const row rows[] = {
        {50, 0.1, false},  // 100 is not below 100
        {51, 0.1, true},  {33, 1.0, false}, {600, 1.0, true}, {600, 1.2, false}, {0, 0.1, false},
    };
    for (const row& r : rows) {
        auto panel = make_panel(std::chrono::milliseconds(r.repeat_ms));
        panel->interval_field()->setValue(r.interval_s);
        EXPECT_EQ(panel->interval_warning_label()->isVisibleTo(panel.get()), r.shown)
            << r.repeat_ms << " ms, " << r.interval_s << " s";
        EXPECT_TRUE(panel->interval_warning_label()->toolTip().contains(QString::number(r.repeat_ms) + " ms"));
    }
}

TEST_F(logging_panel_test, separator_warning_table) {
    auto panel = make_panel();
    struct row {
        int separator;
        int decimal;
        bool conflict;
    };
    const row rows[] = {{0, 1, true}, {0, 0, false}, {1, 1, false}, {2, 1, false}, {0, 1, true}, {1, 0, false}};
    for (const row& r : rows) {
        panel->separator_choice()->setCurrentIndex(r.separator);
        panel->decimal_choice()->setCurrentIndex(r.decimal);
        EXPECT_EQ(panel->separator_warning_label()->isVisibleTo(panel.get()), r.conflict);
        EXPECT_EQ(panel->start()->isEnabled(), !r.conflict);
        EXPECT_EQ(panel->separator_warning_label()->text().contains(
                      "Field separator and decimal separator cannot both be comma."),
                  r.conflict);
        EXPECT_EQ(config->logger_separator(), r.separator);
        EXPECT_EQ(config->logger_decimal_point(), r.decimal == 1 ? 2 : 1);
    }
}

TEST_F(logging_panel_test, start_refusals) {
    auto panel = make_panel();
    panel->path_field()->setText(QStringLiteral("   "));
    panel->start()->click();
    EXPECT_EQ(prompts.criticals, QStringList{"No output file selected."});

    prompts.criticals.clear();
    panel->on_device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
    panel->path_field()->setText(path(QStringLiteral("x.csv")));
    panel->start()->click();
    EXPECT_EQ(prompts.criticals, QStringList{"No sources selected."});
    EXPECT_FALSE(panel->running());
    EXPECT_TRUE(panel->message_area()->toPlainText().isEmpty());
}

// Every field of the tab is kept as the user changes it, whether or not a run
// starts: each change reaches the settings (has_changes, which the settings
// writer stores), and a tab built again shows it.
TEST_F(logging_panel_test, every_field_is_kept_as_it_is_changed_without_a_start) {
    auto panel = make_panel();
    QSignalSpy changes(config.get(), &core::app_config::has_changes);
    struct field {
        const char* key;
        std::function<void()> change;
        QVariant stored;
    };
    const QString file = path(QStringLiteral("typed.csv"));
    const std::vector<field> fields = {
        {"logger/interval_s", [&] { panel->interval_field()->setValue(2.5); }, 2.5},
        {"logger/comment", [&] { QTest::keyClicks(panel->comment_field(), QStringLiteral("bench 4")); },
         QStringLiteral("bench 4")},
        {"logger/path",
         [&] {
             panel->path_field()->clear();
             QTest::keyClicks(panel->path_field(), file);
         },
         file},
        {"logger/timestamp", [&] { panel->timestamp_choice()->setCurrentIndex(5); }, 5},
        {"logger/file_exists", [&] { panel->file_exists_choice()->setCurrentIndex(3); }, 3},
        {"logger/separator", [&] { panel->separator_choice()->setCurrentIndex(1); }, 1},
        {"logger/decimal_point", [&] { panel->decimal_choice()->setCurrentIndex(1); }, 2},
        {"logger/error_policy", [&] { panel->missing_data_choice()->setCurrentIndex(4); }, 4},
    };
    for (const auto& f : fields) {
        changes.clear();
        f.change();
        QVariant last;
        for (const auto& args : changes) {
            if (args.at(0).toString() == QLatin1String(f.key)) {
                last = args.at(1);
            }
        }
        EXPECT_EQ(last, f.stored) << f.key << ": " << last.toString().toStdString();
    }
    EXPECT_FALSE(panel->running());
    panel.reset();
    auto again = make_panel();
    EXPECT_DOUBLE_EQ(again->interval_field()->value(), 2.5);
    EXPECT_EQ(again->comment_field()->text(), QStringLiteral("bench 4"));
    EXPECT_EQ(again->path_field()->text(), file);
    EXPECT_EQ(again->timestamp_choice()->currentIndex(), 5);
    EXPECT_EQ(again->file_exists_choice()->currentIndex(), 3);
}

TEST_F(logging_panel_test, unopenable_path_reports_and_stays_idle) {
    // A file where the folder should be: nobody can create the log there.
    std::ofstream(path(QStringLiteral("plain")).toStdString()) << "x";
    auto panel = panel_with_device();
    const QString bad = path(QStringLiteral("plain/log.csv"));
    panel->path_field()->setText(bad);
    panel->interval_field()->setValue(7.0);
    panel->start()->click();
    // The file is opened on the loggers' thread.
    ASSERT_TRUE(wait_until([&] { return !panel->running(); }));
    // The system's reason: the folder is a file.
    EXPECT_EQ(prompts.criticals, QStringList{"Could not open output file: Not a directory."});
    const QString text = panel->message_area()->toPlainText();
    EXPECT_TRUE(text.contains("ERROR: Could not open output file: Not a directory.")) << text.toStdString();
    // Nothing started: no message says it did.
    EXPECT_FALSE(text.contains("Logging started")) << text.toStdString();
    EXPECT_TRUE(panel->start()->isEnabled());
    EXPECT_TRUE(panel->path_field()->isEnabled());
    EXPECT_TRUE(select_buttons_enabled(*panel)) << "after a start that failed";
}

TEST_F(logging_panel_test, read_only_existing_file_is_refused) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "every file is writable for root";
    }
    const QString file = path(QStringLiteral("ro.csv"));
    std::ofstream(file.toStdString()) << "old\n";
    fs::permissions(file.toStdString(), fs::perms::owner_read, fs::perm_options::replace);
    auto panel = panel_with_device();
    panel->file_exists_choice()->setCurrentIndex(1);
    panel->path_field()->setText(file);
    panel->interval_field()->setValue(9.0);
    panel->start()->click();
    EXPECT_FALSE(panel->running());
    EXPECT_TRUE(panel->message_area()->toPlainText().contains("ERROR: Cannot write to log file"));
    EXPECT_EQ(prompts.criticals, QStringList{"File is not writeable. Select another file or check permissions."});
    EXPECT_NE(config->logger_interval_s(), 9.0);  // preferences untouched
}

TEST_F(logging_panel_test, running_look_and_stop) {
    auto panel = panel_with_device();
    panel->path_field()->setText(path(QStringLiteral("run.csv")));
    panel->comment_field()->setText(QStringLiteral("a comment"));
    QList<bool> statuses;
    QObject::connect(panel.get(), &ui::logging_panel::logging_status_changed, [&](bool r) { statuses << r; });
    panel->start()->click();
    ASSERT_TRUE(panel->running());
    EXPECT_FALSE(panel->start()->isEnabled());
    EXPECT_TRUE(panel->stop()->isEnabled());
    EXPECT_FALSE(panel->path_field()->isEnabled());
    EXPECT_FALSE(panel->separator_choice()->isEnabled());
    // The file is opened on the run's own thread; until it took its header no
    // line can be written.
    EXPECT_EQ(panel->status()->text(), "Opening the log file...");
    EXPECT_TRUE(panel->counter()->text().isEmpty());
    EXPECT_FALSE(panel->source_rows().value("E1:00").row_widget->isEnabled());
    EXPECT_FALSE(select_buttons_enabled(*panel)) << "a run's channels are fixed at its start";
    EXPECT_EQ(config->logger_path(), path(QStringLiteral("run.csv")));
    EXPECT_EQ(config->logger_comment(), "a comment");
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    EXPECT_TRUE(panel->running());
    EXPECT_EQ(panel->status()->text(), "Lines written: ");
    EXPECT_EQ(panel->counter()->text(), "0");
    panel->stop()->click();
    EXPECT_FALSE(panel->running());
    EXPECT_EQ(panel->status()->text(), "Not running.");
    EXPECT_TRUE(panel->counter()->text().isEmpty());
    EXPECT_TRUE(panel->source_rows().value("E1:00").row_widget->isEnabled());
    EXPECT_TRUE(select_buttons_enabled(*panel)) << "after Stop";
    const QString text = panel->message_area()->toPlainText();
    for (const char* m : {"System will stay awake during logging, but screen may turn off", "Logging started: ",
                          "Logging stopped.", "System sleep prevention disabled - normal power settings restored"}) {
        EXPECT_TRUE(text.contains(m)) << m;
    }
    EXPECT_EQ(statuses, (QList<bool>{true, false}));
}

TEST_F(logging_panel_test, messages_say_whether_the_system_stays_awake) {
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted ? "granted" : "refused");
        sleep_granted = granted;
        sleep_calls.clear();
        auto panel = panel_with_device();
        panel->path_field()->setText(path(QStringLiteral("awake.csv")));
        panel->start()->click();
        ASSERT_TRUE(panel->running());
        panel->stop()->click();
        const QString text = panel->message_area()->toPlainText();
        EXPECT_EQ(text.contains("System will stay awake during logging"), granted) << text.toStdString();
        EXPECT_EQ(text.contains("normal power settings restored"), granted) << text.toStdString();
        EXPECT_EQ(text.contains("Warning: System sleep could not be prevented"), !granted) << text.toStdString();
        EXPECT_EQ(sleep_calls, (QStringList{"prevent", "allow"}));
    }
}

// A filesystem that fills up during a run. The test runs itself again inside a
// user and mount namespace of its own, where a small tmpfs is mounted for it: a
// page for the log file, most of it taken by an earlier run's lines, which the
// failed run must leave in place.
TEST_F(logging_panel_test, a_full_disk_ends_the_run_as_failed_and_says_why) {
    const char* disk_variable =
        sorvik::view::test::folder_on_small_disk(path(QStringLiteral("disk")), QStringLiteral("8k"), 4096);
    if (disk_variable == nullptr) return;

    const QString file = QDir(QString::fromLocal8Bit(disk_variable)).filePath(QStringLiteral("full.csv"));
    std::string before;
    while (before.size() < 3800) before += "an earlier run's line\r\n";
    std::ofstream(file.toStdString(), std::ios::binary) << before;

    auto panel = make_panel();
    connect_device(*panel, 1);
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    panel->path_field()->setText(file);
    panel->file_exists_choice()->setCurrentIndex(1);  // append without asking
    panel->interval_field()->setValue(0.1);
    // The failure's status takes its room without moving the rest of the tab.
    panel->resize(1000, 700);
    panel->show();
    const auto places = [&] {
        QList<QRect> rects;
        for (QWidget* w :
             std::initializer_list<QWidget*>{panel->interval_field(), panel->path_field(), panel->start(),
                                             panel->message_area(), panel->source_rows().value("E1:00").check_box}) {
            rects << QRect(w->mapTo(panel.get(), QPoint(0, 0)), w->size());
        }
        return rects;
    };
    ASSERT_TRUE(wait_until([&] { return panel->isVisible(); }));
    QCoreApplication::processEvents();
    const QList<QRect> before_places = places();
    QList<bool> statuses;
    QObject::connect(panel.get(), &ui::logging_panel::logging_status_changed, [&](bool r) { statuses << r; });
    panel->start()->click();
    ASSERT_TRUE(panel->running());

    QTimer feeder;
    double value = 20.0;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", value += 0.125, "°C")}}});
    });
    feeder.start(20);
    ASSERT_TRUE(wait_until([&] { return !panel->running(); }, 60000)) << "the run never ended";
    feeder.stop();

    EXPECT_EQ(statuses, (QList<bool>{true, false}));
    EXPECT_TRUE(panel->status()->text().startsWith("Failed: No space left on device."))
        << panel->status()->text().toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(places(), before_places);
    EXPECT_TRUE(panel->start()->isEnabled());
    EXPECT_FALSE(panel->stop()->isEnabled());
    EXPECT_TRUE(panel->path_field()->isEnabled());
    EXPECT_TRUE(select_buttons_enabled(*panel)) << "after a run that failed";
    const QString messages = panel->message_area()->toPlainText();
    EXPECT_TRUE(
        messages.contains("ERROR: Could not write to the log file: No space left on device. Logging stopped "
                          "after " +
                          panel->counter()->text() + " lines"))
        << messages.toStdString();
    EXPECT_TRUE(messages.contains("normal power settings restored"));
    EXPECT_EQ(sleep_calls, (QStringList{"prevent", "allow"}));

    const std::string text = read_text(file.toStdString());
    ASSERT_EQ(text.compare(0, before.size(), before), 0) << "the earlier run's lines are kept";
    EXPECT_LE(text.size(), 4096u);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line is whole";
    // The last line is a data line of this run: a time and a value.
    const auto last_start = text.rfind("\r\n", text.size() - 3) + 2;
    const std::string last = text.substr(last_start);
    EXPECT_NE(last.find(",2"), std::string::npos) << last;
    EXPECT_GT(panel->counter()->text().toInt(), 0);
}

TEST_F(logging_panel_test, browse_completes_the_name_first) {
    auto panel = make_panel();
    const struct {
        QString answer;
        QString shown;
    } cases[] = {
        {path("data"), path("data.csv")},
        {path("DATA.CSV"), path("DATA.CSV")},
        {path("data.txt"), path("data.txt.csv")},
        {QString(), path("data.txt.csv")},  // cancelled: unchanged
    };
    for (const auto& c : cases) {
        prompts.save_answer = c.answer;
        panel->on_browse_clicked();
        EXPECT_EQ(panel->path_field()->text(), c.shown);
        EXPECT_EQ(config->logger_path(), c.shown);
    }
}

// While a run logs, the field shows the file it writes and View File opens
// that one: a file chosen with Browse meanwhile is for the next Start, as the
// tab says. Once the run ends the field shows it, and the next run writes it.
TEST_F(logging_panel_test, a_file_chosen_during_a_run_is_for_the_next_start) {
    auto panel = panel_with_device();
    const QString first = path(QStringLiteral("first.csv"));
    const QString next = path(QStringLiteral("next.csv"));
    panel->path_field()->setText(first);
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    ASSERT_TRUE(panel->running());

    QPushButton* browse = nullptr;
    for (QPushButton* b : panel->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Browse...")) browse = b;
    }
    ASSERT_NE(browse, nullptr);
    prompts.save_answer = path(QStringLiteral("next"));
    browse->click();
    EXPECT_EQ(panel->path_field()->text(), first);
    EXPECT_EQ(config->logger_path(), next);  // what the program starts with next time
    EXPECT_TRUE(panel->message_area()->toPlainText().endsWith(
        QStringLiteral("The next run will log to %1. This run goes on writing %2.").arg(next, first)))
        << panel->message_area()->toPlainText().toStdString();

    const auto viewer = [&] {
        const auto dialogs = panel->findChildren<QDialog*>();
        return dialogs.isEmpty() ? nullptr : dialogs.front();
    };
    panel->on_view_file_clicked();
    ASSERT_NE(viewer(), nullptr);
    EXPECT_EQ(viewer()->windowTitle(), QStringLiteral("first.csv"));
    EXPECT_TRUE(wait_until(
        [&] { return viewer()->findChild<QPlainTextEdit*>()->toPlainText().contains(QStringLiteral("# Created")); }));

    panel->stop()->click();
    EXPECT_EQ(panel->path_field()->text(), next);
    EXPECT_FALSE(QFileInfo::exists(next));
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    EXPECT_TRUE(QFileInfo::exists(next));
    EXPECT_EQ(viewer()->windowTitle(), QStringLiteral("next.csv"));  // the viewer follows the new run
    panel->stop()->click();
    EXPECT_EQ(panel->path_field()->text(), next);
}

// The service's loss and return as a poller in service mode announces them.
struct service_link {
    core::poller_handle handle;
    core::poller_handle::server_disconnected_fn lost;
    core::poller_handle::server_connected_fn back;

    void connect(ui::logging_panel& panel) {
        handle.bind_server_disconnected = [this](QObject*, core::poller_handle::server_disconnected_fn f,
                                                 Qt::ConnectionType) { lost = std::move(f); };
        handle.bind_server_connected = [this](QObject*, core::poller_handle::server_connected_fn f,
                                              Qt::ConnectionType) { back = std::move(f); };
        panel.connect_poller(handle);
    }
};

// In service mode the service may go away during a run: its channels' cells
// are then empty, and the tab's messages give when it went and when it was
// back. Away while no run logs, nothing is said.
TEST_F(logging_panel_test, the_service_gone_during_a_run_is_told_with_its_times) {
    auto panel = panel_with_device();
    service_link service;
    service.connect(*panel);
    ASSERT_TRUE(service.lost && service.back);
    const auto& lost = service.lost;
    const auto& back = service.back;
    const auto said = [&] { return panel->message_area()->toPlainText(); };

    lost();
    back({}, {}, {});
    EXPECT_FALSE(said().contains(QStringLiteral("service"))) << said().toStdString();

    panel->path_field()->setText(path(QStringLiteral("gap.csv")));
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const QString time = QStringLiteral("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})");
    lost();
    lost();  // a reconnection that fails is no second loss
    const QRegularExpression went(QStringLiteral("The sensor service went away at ") + time);
    EXPECT_EQ(said().count(went), 1) << said().toStdString();
    const QString went_at = went.match(said()).captured(1);
    back({}, {}, {});
    const QRegularExpression came(QStringLiteral("The sensor service is back at ") + time +
                                  QStringLiteral(": it was away from ") + time + QStringLiteral(" to "));
    const QRegularExpressionMatch m = came.match(said());
    ASSERT_TRUE(m.hasMatch()) << said().toStdString();
    EXPECT_EQ(m.captured(2), went_at);
    EXPECT_GE(m.captured(1), went_at);
    back({}, {}, {});
    EXPECT_EQ(said().count(came), 1);
    panel->stop()->click();
}

// A step of the system clock during a run is said with both of its times and
// the line the new time stamps from; a change of the UTC offset with its line.
// Reports of a run that is no longer the running one are not said.
TEST_F(logging_panel_test, a_step_of_the_clock_and_a_change_of_the_utc_offset_are_told) {
    auto panel = panel_with_device();
    const auto said = [&] { return panel->message_area()->toPlainText(); };
    panel->path_field()->setText(path(QStringLiteral("clock.csv")));
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    ASSERT_TRUE(panel->running());
    const std::uint64_t run = 1;  // the panel's first run

    namespace timing = sorvik::common::timing;
    const auto at = [](qint64 ms) { return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}}; };
    const auto local = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    };
    // A line is named by its stamp as the file holds it: whole seconds here.
    ASSERT_EQ(panel->timestamp_choice()->currentIndex(), 1);
    const auto stamp = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"));
    };
    const qint64 before = 1'798'000'000'123;
    const timing::wall_clock_step back{at(before), at(before - 600'000), std::chrono::milliseconds{-600'000}, {}};
    panel->on_clock_stepped(run, back, at(before - 600'000 - 123));
    const timing::wall_clock_step ahead{at(before), at(before + 3'600'000), std::chrono::milliseconds{3'600'000}, {}};
    panel->on_clock_stepped(run, ahead, at(before + 3'600'000 - 123));
    panel->on_clock_stepped(run + 1, back, std::nullopt);
    EXPECT_TRUE(said().contains(QStringLiteral("The system clock moved back by 600.0 s at %1: it then read %2. The "
                                               "lines from the one at %3 on are stamped by the new time.")
                                    .arg(local(before), local(before - 600'000), stamp(before - 600'123))))
        << said().toStdString();
    EXPECT_TRUE(said().contains(QStringLiteral("The system clock moved forward by 3600.0 s at %1: it then read %2.")
                                    .arg(local(before), local(before + 3'600'000))))
        << said().toStdString();
    EXPECT_EQ(said().count(QStringLiteral("The system clock moved")), 2) << "another run's report is not said";

    panel->on_zone_changed(run, at(before), timing::zone_at{std::chrono::hours{2}, "CEST"},
                           timing::zone_at{std::chrono::hours{1}, "CET"});
    EXPECT_TRUE(said().contains(QStringLiteral("The local time's offset from UTC changed at the line stamped %1: its "
                                               "stamps and those after it are in CET, UTC+01:00, those before it in "
                                               "CEST, UTC+02:00")
                                    .arg(stamp(before))))
        << said().toStdString();
    // The program stopped for 30 s: said once, with both times.
    panel->on_run_stalled(run, at(before), at(before + 30'000));
    panel->on_run_stalled(run + 1, at(before), at(before + 30'000));
    EXPECT_TRUE(said().contains(QStringLiteral("Nothing of the program ran from %1 to %2 (30.0 s): it was stopped, "
                                               "or the computer held it.")
                                    .arg(local(before), local(before + 30'000))))
        << said().toStdString();
    EXPECT_EQ(said().count(QStringLiteral("Nothing of the program ran")), 1) << "another run's report is not said";
    panel->stop()->click();
    panel->on_zone_changed(run, at(before), timing::zone_at{std::chrono::hours{1}, "CET"},
                           timing::zone_at{std::chrono::hours{2}, "CEST"});
    EXPECT_EQ(said().count(QStringLiteral("offset from UTC changed")), 1) << "nothing after the run";
}

// Each run tells its own gaps: one under way at its start is said at the start,
// and the service coming back after Stop, or between runs, is not said.
TEST_F(logging_panel_test, each_run_tells_its_own_service_gaps) {
    auto panel = panel_with_device();
    service_link service;
    service.connect(*panel);
    ASSERT_TRUE(service.lost && service.back);
    const auto& lost = service.lost;
    const auto& back = service.back;
    const auto said = [&] { return panel->message_area()->toPlainText(); };
    const auto run = [&](const QString& name) {
        panel->on_clear_messages();
        panel->path_field()->setText(path(name));
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
        ASSERT_TRUE(panel->running());
    };
    const QString time = QStringLiteral("(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})");

    // Gone during the first run, back after its Stop: nothing after "Logging stopped.".
    run(QStringLiteral("first.csv"));
    lost();
    EXPECT_TRUE(said().contains(QStringLiteral("The sensor service went away at "))) << said().toStdString();
    panel->stop()->click();
    panel->on_clear_messages();
    back({}, {}, {});
    EXPECT_FALSE(said().contains(QStringLiteral("service"))) << said().toStdString();

    // Gone between runs and still away at the second one's start: said there, with the time it went.
    lost();
    EXPECT_FALSE(said().contains(QStringLiteral("service"))) << said().toStdString();
    run(QStringLiteral("second.csv"));
    const QRegularExpression since(QStringLiteral("The sensor service has been away since ") + time +
                                   QStringLiteral(": the log has no readings of its channels until it is back."));
    const QRegularExpressionMatch at_start = since.match(said());
    ASSERT_TRUE(at_start.hasMatch()) << said().toStdString();
    EXPECT_LT(said().indexOf(QStringLiteral("Logging started: ")), at_start.capturedStart());
    back({}, {}, {});
    const QRegularExpression came(QStringLiteral("The sensor service is back at ") + time +
                                  QStringLiteral(": it was away from ") + time + QStringLiteral(" to "));
    const QRegularExpressionMatch m = came.match(said());
    ASSERT_TRUE(m.hasMatch()) << said().toStdString();
    EXPECT_EQ(m.captured(2), at_start.captured(1));
    panel->stop()->click();

    // A run without a gap says none.
    run(QStringLiteral("third.csv"));
    panel->stop()->click();
    EXPECT_FALSE(said().contains(QStringLiteral("service"))) << said().toStdString();
}

// A logged device column follows the channel's calibration choice as every view
// does; each change of what it holds is said with its time: the switch in the
// Calibrate dialog, Restore Defaults, and new points from the device (which
// change only a calibrated column).
TEST_F(logging_panel_test, a_logged_column_that_changes_meaning_is_said_with_its_time) {
    auto panel = make_panel();
    connect_device(*panel, 2);
    emit poller.calibration_points_updated(QStringLiteral("E1"), QStringLiteral("key0"), {{25, 30}},
                                           QStringLiteral("°C"));
    QCoreApplication::processEvents();
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    // Math channels that take the calibrated input and its uncalibrated twin, both logged.
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Double", "[E1:00] * 2", "°C"},
                                         core::math_channel_def{"M2", "Raw", "[E1:00_nc] * 2", "°C"}});
    for (const char* id : {"M1", "M2"}) panel->source_rows().value(id).check_box->setChecked(true);
    // No math runs here: the lines do not wait for them.
    core::channel_snapshot no_value;
    no_value.channel_id = QStringLiteral("M1");
    QList<core::channel_snapshot> none{no_value};
    no_value.channel_id = QStringLiteral("M2");
    none << no_value;
    panel->on_math_channels_updated(none);
    QCoreApplication::processEvents();
    const QString file = path(QStringLiteral("calibration.csv"));
    set_paced_run(*panel, file);
    paced_feeder feeder([this](const QDateTime& at) {
        emit poller.channels_batch(
            {{QStringLiteral("E1"), {reading("E1:00", 30.0, "°C", at), reading("E1:00_nc", 25.0, "°C", at)}}});
    });
    feeder.start();
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const auto lines_written = [&] {
        panel->on_counter_tick();
        return panel->counter()->text().toInt();
    };
    const auto more_lines = [&](int n) {
        const int until = lines_written() + n;
        return wait_until([&] { return lines_written() >= until; });
    };
    const auto said = [&] { return panel->message_area()->toPlainText(); };
    const QRegularExpression change(QStringLiteral("Channel E1:00 \\(Channel 0\\) changed meaning at "
                                                   "(\\d\\d:\\d\\d:\\d\\d\\.\\d{3}), as ([^:]+): from then on its "
                                                   "column in ") +
                                    QRegularExpression::escape(file) +
                                    QStringLiteral(" holds ([^\\n]+) under the same header."));
    const auto changes = [&] {
        QStringList found;
        for (auto it = change.globalMatch(said()); it.hasNext();) {
            const auto m = it.next();
            found << m.captured(2) + QStringLiteral(" / ") + m.captured(3);
        }
        return found;
    };
    ASSERT_TRUE(more_lines(3));

    config->set_apply_calibration(QStringLiteral("E1:00"), false);
    EXPECT_EQ(changes(), (QStringList{"its calibration was switched off / its uncalibrated (sensed) values"}))
        << said().toStdString();
    ASSERT_TRUE(more_lines(3));
    // An uncalibrated column does not change with the points.
    emit poller.calibration_points_updated(QStringLiteral("E1"), QStringLiteral("key0"), {{25, 35}},
                                           QStringLiteral("°C"));
    EXPECT_EQ(changes().size(), 1) << said().toStdString();

    config->restore_defaults();
    EXPECT_EQ(changes().size(), 2) << said().toStdString();
    EXPECT_EQ(changes().value(1), "its calibration was switched on / its calibrated values");
    ASSERT_TRUE(more_lines(3));
    // The same points again (a set confirmed) are no change.
    emit poller.calibration_points_updated(QStringLiteral("E1"), QStringLiteral("key0"), {{25, 35}},
                                           QStringLiteral("°C"));
    EXPECT_EQ(changes().size(), 2) << said().toStdString();
    emit poller.calibration_points_updated(QStringLiteral("E1"), QStringLiteral("key0"), {{25, 40}},
                                           QStringLiteral("°C"));
    EXPECT_EQ(changes().value(2), "the device's calibration points changed / values calibrated with the new points")
        << said().toStdString();
    // The math channel that takes the calibrated input changes with the points, the other does not.
    const QString m1 = QStringLiteral("Channel M1 (Double) changed meaning at ");
    EXPECT_EQ(said().count(m1), 2) << said().toStdString();
    EXPECT_TRUE(said().contains(QStringLiteral("as the calibration points of its input E1:00 changed: from then on its "
                                               "column in ") +
                                file +
                                QStringLiteral(" holds values computed from the new calibration under the "
                                               "same header.")))
        << said().toStdString();
    EXPECT_FALSE(said().contains(QStringLiteral("Channel M2"))) << said().toStdString();
    // Another cause of the same kind: the reference that altitudes are based on (none here).
    config->set_ref_slp(100.0);
    EXPECT_EQ(changes().size(), 3) << said().toStdString();
    ASSERT_TRUE(more_lines(2));
    feeder.stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return panel->unfinished_runs() == 0; }));

    // The column holds what was said: calibrated, then sensed, then calibrated again.
    QStringList runs;
    for (const QStringList& line : data_lines(file)) {
        ASSERT_EQ(line.size(), 4) << line.join(',').toStdString();
        if (line[1].isEmpty()) continue;
        if (runs.isEmpty() || runs.back() != line[1]) runs << line[1];
    }
    EXPECT_EQ(runs, (QStringList{"30.000", "25.000", "30.000"}));
}

// Altitudes are re-based to the reference sea-level pressure: a new reference
// during a run gives a logged altitude column other values, said with the time.
TEST_F(logging_panel_test, a_new_reference_pressure_is_said_for_a_logged_altitude_column) {
    auto panel = make_panel();
    core::device_info d = make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 3);
    d.channels[1].key = QStringLiteral("altitude");
    d.channels[2].key = QStringLiteral("altitude");  // not logged
    panel->on_device_added(d);
    for (const char* id : {"E1:00", "E1:01"}) panel->source_rows().value(id).check_box->setChecked(true);
    const QString file = path(QStringLiteral("altitude.csv"));
    panel->path_field()->setText(file);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    config->set_ref_slp(100.0);
    const QString said = panel->message_area()->toPlainText();
    EXPECT_EQ(said.count(QStringLiteral("changed meaning at ")), 1) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Channel E1:01 (Channel 1) changed meaning at "))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("as the reference sea-level pressure became 100.000 kPa: from then on "
                                             "its column in ") +
                              file + QStringLiteral(" holds altitudes to that reference under the same header.")))
        << said.toStdString();
    panel->stop()->click();
    config->set_ref_slp(101.0);
    EXPECT_EQ(panel->message_area()->toPlainText().count(QStringLiteral("changed meaning at ")), 1);
}

// A column's unit is fixed at Start; readings in a unit that does not convert
// to it are logged as they come, and the tab says so with the reading's time.
TEST_F(logging_panel_test, readings_in_a_unit_that_does_not_convert_are_said_with_their_time) {
    auto panel = make_panel();
    connect_device(*panel, 1);
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    const QString file = path(QStringLiteral("unit.csv"));
    set_paced_run(*panel, file);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const QDateTime at = QDateTime::currentDateTime().addMSecs(50);
    emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", 20.0, "°F", at.toUTC())}}});
    emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", 2.0, "V", at.addMSecs(100).toUTC())}}});
    const QString expected = QStringLiteral(
                                 "Channel E1:00 (Channel 0) changed meaning at %1, as its readings came in "
                                 "V, which does not convert to °C: from then on its column in %2 holds "
                                 "values in V under the same header.")
                                 .arg(at.addMSecs(100).time().toString(QStringLiteral("hh:mm:ss.zzz")), file);
    EXPECT_TRUE(wait_until([&] { return panel->message_area()->toPlainText().contains(expected); }))
        << panel->message_area()->toPlainText().toStdString();
    EXPECT_EQ(panel->message_area()->toPlainText().count(QStringLiteral("changed meaning")), 1);
    panel->stop()->click();
}

// A channel whose readings its display unit cannot express (below absolute zero in
// °F) is out of range in that unit: a run started then declares its column in °F,
// writes those readings as missing data (as the missing-data choice says) and never
// a number of another unit, and says once that they began; an episode still open
// at Stop is said there, once.
TEST_F(logging_panel_test, readings_out_of_range_in_the_display_unit_keep_the_column_in_it) {
    auto panel = make_panel();
    connect_device(*panel, 1);
    const auto beyond = [](const QDateTime& at) {
        core::channel_snapshot s = reading("E1:00", std::nan(""), "°F", at);
        s.valid = false;
        s.unconverted = true;
        s.error = QStringLiteral("Out Of Range");
        return s;
    };
    emit poller.channels_batch({{QStringLiteral("E1"), {beyond(QDateTime::currentDateTimeUtc())}}});
    QCoreApplication::processEvents();
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    const QString file = path(QStringLiteral("beyond.csv"));
    set_paced_run(*panel, file);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const auto said = [&] { return panel->message_area()->toPlainText(); };
    bool out = true;
    paced_feeder feeder([&](const QDateTime& at) {
        emit poller.channels_batch({{QStringLiteral("E1"), {out ? beyond(at) : reading("E1:00", 68.0, "°F", at)}}});
    });
    feeder.start();
    const auto logged = [&](const QString& text) {
        return wait_until([&] {
            const auto lines = data_lines(file);
            return std::any_of(lines.begin(), lines.end(), [&](const QStringList& l) { return l.value(1) == text; });
        });
    };
    const QString began = QStringLiteral("Channel E1:00 (Channel 0) has readings out of range in °F from ");
    ASSERT_TRUE(wait_until([&] { return said().contains(began); })) << said().toStdString();
    out = false;
    ASSERT_TRUE(logged(QStringLiteral("68.000")));
    out = true;
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() > 2 && data_lines(file).back().value(1).isEmpty(); }));
    out = false;
    ASSERT_TRUE(wait_until([&] { return data_lines(file).back().value(1) == QStringLiteral("68.000"); }));
    feeder.stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return panel->unfinished_runs() == 0; }));
    EXPECT_EQ(said().count(began), 1) << said().toStdString();
    EXPECT_EQ(said().count(QStringLiteral("Channel E1:00 (Channel 0) still had readings out of range in °F at Stop")),
              1)
        << said().toStdString();
    EXPECT_FALSE(said().contains(QStringLiteral("changed meaning"))) << said().toStdString();

    QStringList lines = QString::fromStdString(sorvik::view::test::read_text(file.toStdString()))
                            .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    lines.removeIf([](const QString& l) { return l.startsWith(QLatin1Char('#')); });
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[3].split(QLatin1Char(',')).value(1), QStringLiteral("°F")) << lines[3].toStdString();
    for (const QStringList& line : data_lines(file)) {
        EXPECT_TRUE(line.value(1).isEmpty() || line.value(1) == QStringLiteral("68.000"))
            << line.join(',').toStdString();
    }
}

// A device that comes during a run is not in its file, whatever its stored
// ticks say: its ticked rows look unlike the logged ones, and the tab says so.
TEST_F(logging_panel_test, a_ticked_device_that_comes_during_a_run_is_shown_and_said_as_not_logged) {
    config->set_source_checked(QStringLiteral("E2:00"), true);
    auto panel = panel_with_device();
    const QString file = path(QStringLiteral("late_device.csv"));
    panel->path_field()->setText(file);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const QString logged_text = panel->source_rows().value("E1:00").text_label->text();
    panel->on_device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 2));
    panel->on_device_added(make_device(QStringLiteral("E3"), QStringLiteral("ZAM"), 1));  // nothing ticked
    const QString said = panel->message_area()->toPlainText();
    const QRegularExpression note(QStringLiteral(
        "Device E2 \\(ZAM\\) came at \\d\\d:\\d\\d:\\d\\d\\.\\d{3}, after this run started: this run does not log its "
        "ticked channels \\(E2:00\\), as its columns were fixed at Start; the next run logs them."));
    EXPECT_EQ(said.count(note), 1) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("E3"))) << said.toStdString();
    const ui::logging_source_row late = panel->source_rows().value("E2:00");
    EXPECT_TRUE(late.check_box->isChecked()) << "the stored tick is kept for the next run";
    const auto marked = [](const ui::logging_source_row& r) { return r.run_mark->isVisibleTo(r.row_widget); };
    EXPECT_TRUE(marked(late));
    EXPECT_EQ(late.run_mark->text(), "(not in this run)");
    EXPECT_FALSE(late.check_box->toolTip().isEmpty());
    EXPECT_EQ(panel->source_rows().value("E1:00").text_label->text(), logged_text);
    for (const char* id : {"E1:00", "E2:01", "E3:00"}) EXPECT_FALSE(marked(panel->source_rows().value(id))) << id;
    // A math channel made during the run, ticked from the preferences, is no column either.
    config->set_source_checked(QStringLiteral("M9"), true);
    panel->on_math_channel_defs_changed({core::math_channel_def{"M9", "Late", "1+1", "arb.unit"}});
    const ui::logging_source_row math = panel->source_rows().value("M9");
    EXPECT_TRUE(marked(math));
    panel->stop()->click();
    EXPECT_FALSE(marked(math));
    EXPECT_FALSE(marked(late));
    EXPECT_TRUE(late.check_box->toolTip().isEmpty());
    EXPECT_EQ(read_text(file.toStdString()).find("E2:00"), std::string::npos);
}

TEST_F(logging_panel_test, channel_ticked_during_a_run_is_reported_once) {
    sorvik::test_support::log_capture capture;
    auto panel = make_panel();
    connect_device(*panel, 2);
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    panel->path_field()->setText(path(QStringLiteral("late.csv")));
    panel->interval_field()->setValue(0.1);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    ASSERT_TRUE(panel->running());
    panel->source_rows().value("E1:01").check_box->setChecked(true);  // not a column of this file
    EXPECT_TRUE(panel->logged_id_set().contains("E1:01"));
    for (int i = 0; i < 20; ++i) {
        emit poller.channels_batch(
            {{QStringLiteral("E1"), {reading("E1:00", 20.0 + i, "°C"), reading("E1:01", 5.0, "°C")}}});
    }
    ASSERT_TRUE(wait_until([&] { return capture.count_containing("E1:01") > 0; }));
    panel->stop()->click();
    EXPECT_EQ(capture.count_containing("E1:01"), 1u);
    const std::string text = read_text(path(QStringLiteral("late.csv")).toStdString());
    EXPECT_EQ(text.find("E1:01"), std::string::npos);
}

// A run's channels are fixed at its start, as its disabled tick boxes show:
// Select None, then Select All, clicked during a 0.1 s run change nothing in
// it. Every line holds the ticked channel, and the other gets no column. The
// clicks a moment apart, as a user makes them: several lines' readings come
// between them.
TEST_F(logging_panel_test, select_none_and_select_all_during_a_run_leave_its_channels) {
    auto panel = make_panel();
    connect_device(*panel, 2);
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    const QString file = path(QStringLiteral("fixed.csv"));
    set_paced_run(*panel, file);
    counting_feeder feeder(poller);
    feeder.start();
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    ASSERT_TRUE(panel->running());
    const auto lines_written = [&] {
        panel->on_counter_tick();
        return panel->counter()->text().toInt();
    };
    ASSERT_TRUE(wait_until([&] { return lines_written() >= 3; }));

    QPushButton* none = button_with_text(*panel, QStringLiteral("Select None"));
    QPushButton* all = button_with_text(*panel, QStringLiteral("Select All"));
    ASSERT_TRUE(none != nullptr && all != nullptr);
    const auto readings_for = [&](int lines) {
        const int until = feeder.sent() + lines * 5;
        return wait_until([&] { return feeder.sent() >= until; });
    };
    none->click();
    EXPECT_TRUE(readings_for(4));
    all->click();
    EXPECT_TRUE(readings_for(4));
    // A caller of the tab's own select, as the buttons were before.
    panel->select_all(false);
    EXPECT_TRUE(readings_for(4));
    panel->select_all(true);
    EXPECT_EQ(panel->logged_id_set(), QSet<QString>{"E1:00"});
    EXPECT_TRUE(panel->source_rows().value("E1:00").check_box->isChecked());
    EXPECT_FALSE(panel->source_rows().value("E1:01").check_box->isChecked());
    const int before_stop = lines_written();
    ASSERT_TRUE(wait_until([&] { return lines_written() >= before_stop + 3; }));
    feeder.stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return panel->unfinished_runs() == 0; }));

    const std::string text = read_text(file.toStdString());
    EXPECT_EQ(text.find("E1:01"), std::string::npos) << text;
    const std::vector<QStringList> lines = data_lines(file);
    // The clicks' 1.2 s at 0.1 s, at the least.
    EXPECT_GE(lines.size(), 15u) << text;
    for (const QStringList& line : lines) {
        ASSERT_EQ(line.size(), 2) << line.join(',').toStdString();
        EXPECT_FALSE(line[1].isEmpty()) << "the line at " << line[0].toStdString() << " of " << lines.size();
    }
    // Not a click had effect: the ticks are as the run began, and the next run may change them.
    EXPECT_TRUE(select_buttons_enabled(*panel));
    all->click();
    EXPECT_TRUE(panel->source_rows().value("E1:01").check_box->isChecked());
}

// Counts, on the watched object's own thread, the queued calls that wake it.
class wake_counter : public QObject {
public:
    using QObject::QObject;
    std::atomic<int> calls{0};

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++calls;
        return false;
    }
};

// One tick's readings of every device reach the log worker in one queued
// call, not one per device: the worker thread wakes once a tick however many
// devices are logged.
TEST_F(logging_panel_test, one_tick_of_many_devices_wakes_the_log_worker_once) {
    auto panel = make_panel();
    panel->connect_poller(handle);
    constexpr int devices = 12;
    core::channel_update_batch batch;
    for (int i = 0; i < devices; ++i) {
        const QString serial = QStringLiteral("E%1").arg(i);
        panel->on_device_added(make_device(serial, QStringLiteral("ZAM"), 1));
        panel->source_rows().value(serial + QStringLiteral(":00")).check_box->setChecked(true);
        batch.append({serial, {reading(serial + QStringLiteral(":00"), 20.0 + i, "°C")}});
    }
    ui::log_worker* worker = panel->log_worker_object();
    ASSERT_NE(worker, nullptr);
    wake_counter* counter = nullptr;
    QMetaObject::invokeMethod(
        worker,
        [&counter, worker] {
            counter = new wake_counter(worker);
            worker->installEventFilter(counter);
        },
        Qt::BlockingQueuedConnection);

    constexpr int ticks = 3;
    for (int i = 0; i < ticks; ++i) emit poller.channels_batch(batch);
    // A last blocking call runs after every call queued before it.
    QMetaObject::invokeMethod(
        worker, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(counter->calls.load(), ticks + 1);
}

// The ids of the source list from top to bottom, "|" for the math separator
// (only when it is shown).
QStringList source_list_order(const ui::logging_panel& panel) {
    QStringList order;
    QVBoxLayout* layout = panel.source_list_layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* w = layout->itemAt(i)->widget();
        if (w == panel.math_separator_widget()) {
            if (w->isVisibleTo(&panel)) order << "|";
        } else if (w != nullptr && w->property("_channelId").isValid()) {
            order << w->property("_channelId").toString();
        }
    }
    return order;
}

core::device_info device_with_ids(const QString& serial, const QString& product, const QStringList& ids) {
    core::device_info d = make_device(serial, product, static_cast<int>(ids.size()));
    for (int i = 0; i < ids.size(); ++i) d.channels[i].id = ids[i];
    return d;
}

QList<core::math_channel_def> math_defs(const QStringList& ids) {
    QList<core::math_channel_def> defs;
    for (const QString& id : ids) defs << core::math_channel_def{id, "Sum " + id, "1+1", "arb.unit"};
    return defs;
}

TEST_F(logging_panel_test, source_list_rows_order_and_separator) {
    auto panel = make_panel();
    panel->on_device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 1));
    EXPECT_FALSE(panel->math_separator_widget()->isVisibleTo(panel.get()));
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Sum", "[E2:00]+1", "arb.unit"}});
    panel->on_device_added(make_device(QStringLiteral("a7"), QStringLiteral("lower"), 1));
    panel->on_device_added(make_device(QStringLiteral("1A"), QStringLiteral("Digit"), 1));
    EXPECT_TRUE(panel->math_separator_widget()->isVisibleTo(panel.get()));

    QStringList order;
    QVBoxLayout* layout = panel->source_list_layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* w = layout->itemAt(i)->widget();
        if (w == panel->math_separator_widget()) {
            order << "|";
        } else if (w != nullptr && w->property("_channelId").isValid()) {
            order << w->property("_channelId").toString();
        }
    }
    EXPECT_EQ(order, (QStringList{"1A:00", "E2:00", "|", "M1", "a7:00"}));

    // Longest id pads every row.
    EXPECT_TRUE(panel->source_rows().value("M1").text_label->text().startsWith("M1     --  Sum"));

    // Ticks follow preferences; math deletion drops the row and its id.
    panel->source_rows().value("M1").check_box->setChecked(true);
    EXPECT_TRUE(config->source_checked("M1"));
    EXPECT_TRUE(panel->logged_id_set().contains("M1"));
    panel->on_math_channel_defs_changed({});
    EXPECT_FALSE(panel->source_rows().contains("M1"));
    EXPECT_FALSE(panel->logged_id_set().contains("M1"));

    // A device that goes keeps its rows with the warning icon; its return hides it.
    panel->on_device_removed(QStringLiteral("E2"));
    EXPECT_TRUE(panel->source_rows().contains("E2:00"));
    EXPECT_TRUE(panel->source_rows().value("E2:00").warning_icon->isVisibleTo(panel.get()));
    panel->on_device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 1));
    EXPECT_FALSE(panel->source_rows().value("E2:00").warning_icon->isVisibleTo(panel.get()));

    panel->select_all(true);
    for (const auto& row : panel->source_rows()) EXPECT_TRUE(row.check_box->isChecked());
    panel->select_all(false);
    EXPECT_TRUE(panel->logged_id_set().isEmpty());
}

// Hundreds of devices arriving (and leaving) one by one: each writes its own
// labels and the gateway visibility of its own rows, not every row again; a
// longer id still pads every label, and the rows behind a hidden gateway stay hidden.
TEST_F(logging_panel_test, arriving_devices_write_only_their_own_labels) {
    auto panel = make_panel();
    config->set_ostrel_hidden(QStringLiteral("GW1"), true);
    constexpr int devices = 450;
    const auto serial = [](int i) { return QStringLiteral("SIM%1").arg(i, 4, 10, QLatin1Char('0')); };
    for (int i = 1; i <= devices; ++i) {
        core::device_info d = make_device(serial(i), QStringLiteral("ZAM"), 1);
        if (i % 3 == 0) d.gateway_serial = QStringLiteral("GW1");
        panel->on_device_added(d);
    }
    for (int i = 1; i <= devices; i += 2) panel->on_device_removed(serial(i));
    EXPECT_LE(panel->source_label_writes(), 2 * devices);
    for (const ui::logging_source_row& row : panel->source_rows()) {
        EXPECT_TRUE(row.text_label->text().startsWith(row.id + QStringLiteral("  --  "))) << row.id.toStdString();
        EXPECT_EQ(row.row_widget->isHidden(), row.gateway_serial == QStringLiteral("GW1")) << row.id.toStdString();
    }

    const QString long_id = QStringLiteral("NET-HUB-0042-BASEMENT:00");
    panel->on_device_added(make_device(QStringLiteral("NET-HUB-0042-BASEMENT"), QStringLiteral("ZAM"), 1));
    for (const ui::logging_source_row& row : panel->source_rows()) {
        const QString id = ui::cut_id(row.id, ui::max_id_chars_beside_text, -1);
        EXPECT_EQ(row.text_label->text(),
                  id.leftJustified(ui::max_id_chars_beside_text) + QStringLiteral("  --  Channel 0"))
            << row.id.toStdString();
    }
}

// Long ids are cut by the one id rule, so that their descriptions stay readable in
// the list at 1,600 pixels and ids alike still read apart; a cut id is whole in its tooltip.
TEST_F(logging_panel_test, long_ids_leave_the_descriptions_readable) {
    auto panel = make_panel();
    panel->resize(1600, 900);
    panel->show();
    const QString filler(23, QLatin1Char('0'));
    const QStringList serials{
        QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99"),
        QString(64, QLatin1Char('Q')),
        QStringLiteral("E01234"),
    };
    for (const QString& serial : serials) {
        core::device_info d = make_device(serial, QStringLiteral("ZAM"), 2);
        d.channels[0].description = QStringLiteral("Temperature");
        d.channels[1].description = QStringLiteral("Relative humidity");
        panel->on_device_added(d);
    }
    QCoreApplication::processEvents();
    QSet<QString> ids_shown;
    for (const ui::logging_source_row& row : panel->source_rows()) {
        SCOPED_TRACE(row.id.toStdString());
        const QString text = row.text_label->text();
        const QString description = row.id.endsWith(":00") ? "Temperature" : "Relative humidity";
        EXPECT_TRUE(text.endsWith("  --  " + description)) << text.toStdString();
        ids_shown.insert(text.section(QStringLiteral("  --  "), 0, 0));
        // The whole label is in view, not behind the list's right edge.
        const QWidget* viewport = panel->findChild<QWidget*>(QStringLiteral("logging_sources_viewport"));
        ASSERT_NE(viewport, nullptr);
        const int right =
            row.text_label->mapTo(viewport, QPoint(0, 0)).x() + row.text_label->fontMetrics().horizontalAdvance(text);
        EXPECT_LE(right, viewport->width());
        EXPECT_EQ(row.text_label->toolTip().isEmpty(), row.id.size() <= ui::max_id_chars_beside_text);
        if (!row.text_label->toolTip().isEmpty()) {
            EXPECT_EQ(row.text_label->toolTip(), row.id + "  --  " + description);
            EXPECT_EQ(row.text_label->accessibleName(), row.text_label->toolTip());
        }
    }
    EXPECT_EQ(ids_shown.size(), panel->source_rows().size());
}

// In the room a window manager leaves of a 1024 x 600 screen, long descriptions,
// aliases and math names do not make the list scroll sideways: each row is cut at
// its end to the list's width, its id whole, and is whole in its tooltip and for
// a screen reader; it stays tickable and selectable. Given more room, it shows whole.
TEST_F(logging_panel_test, long_rows_are_cut_to_the_width_of_the_list_and_whole_in_their_tooltips) {
    // The program's fonts, which set the width of a row.
    ASSERT_TRUE(sorvik::view::test::load_embedded_fonts());
    auto panel = make_panel();
    panel->resize(1016, 568);
    panel->show();
    core::device_info d = make_device(QStringLiteral("E01234"), QStringLiteral("ZAM"), 3);
    d.channels[0].description = QStringLiteral("Atmospheric pressure");
    d.channels[1].description = QStringLiteral(
        "Temperature of the air at the mast head, shaded from the sun and ventilated by a fan that runs all day");
    d.channels[2].description = QStringLiteral("Dew point");
    panel->on_device_added(d);
    config->set_alias(QStringLiteral("E01234:00"), QStringLiteral("Outdoor barometer on the north roof"));
    config->set_alias(QStringLiteral("E01234:02"), QString(32767, QLatin1Char('x')));
    panel->on_math_channel_defs_changed(
        {{QStringLiteral("MATH:00"),
          QStringLiteral("Mean of the north and south roof barometers, corrected to the height of the weather mast"),
          QStringLiteral("1"), QStringLiteral("kPa")}});
    const auto* scroll = panel->findChild<QWidget*>(QStringLiteral("logging_sources_viewport"))->parentWidget();
    const auto* area = qobject_cast<const QScrollArea*>(scroll);
    ASSERT_NE(area, nullptr);
    const QWidget* viewport = area->viewport();
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return area->horizontalScrollBar()->maximum() == 0 &&
               area->widget()->minimumSizeHint().width() <= viewport->width();
    })) << "the list scrolls sideways by "
        << area->horizontalScrollBar()->maximum();
    const QHash<QString, QString> whole = {
        {"E01234:00", "E01234:00  --  Atmospheric pressure: Outdoor barometer on the north roof"},
        {"E01234:01",
         "E01234:01  --  Temperature of the air at the mast head, shaded from the sun and ventilated by a fan that "
         "runs all day"},
        {"E01234:02", "E01234:02  --  Dew point: " + QString(32767, QLatin1Char('x'))},
        {"MATH:00",
         "MATH:00    --  Mean of the north and south roof barometers, corrected to the height of the weather mast"},
    };
    for (auto it = whole.cbegin(); it != whole.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const ui::logging_source_row row = panel->source_rows().value(it.key());
        ASSERT_NE(row.text_label, nullptr);
        const QString shown = row.text_label->text();
        EXPECT_TRUE(row.text_label->cut());
        EXPECT_TRUE(shown.startsWith(it.key())) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
        EXPECT_EQ(row.text_label->full_text(), it.value());
        EXPECT_EQ(row.text_label->toolTip(), it.value());
        EXPECT_EQ(row.text_label->accessibleName(), it.value());
        const int right =
            row.text_label->mapTo(viewport, QPoint(0, 0)).x() + row.text_label->fontMetrics().horizontalAdvance(shown);
        EXPECT_LE(right, viewport->width());
        EXPECT_TRUE(row.text_label->textInteractionFlags() & Qt::TextSelectableByMouse);
        row.check_box->click();
        EXPECT_TRUE(config->source_checked(it.key()));
        EXPECT_TRUE(panel->logged_id_set().contains(it.key()));
    }
    // A short row is whole, with no tooltip of its own.
    config->set_alias(QStringLiteral("E01234:02"), QString());
    panel->on_math_channel_defs_changed(
        {{QStringLiteral("MATH:00"), QStringLiteral("Sum"), QStringLiteral("1"), QStringLiteral("kPa")}});
    QCoreApplication::processEvents();
    for (const char* id : {"E01234:02", "MATH:00"}) {
        const ui::logging_source_row row = panel->source_rows().value(id);
        EXPECT_FALSE(row.text_label->cut()) << id;
        EXPECT_EQ(row.text_label->text(), row.text_label->full_text()) << id;
        EXPECT_TRUE(row.text_label->toolTip().isEmpty()) << id;
    }
    // More room: the rows that fit it show whole again.
    panel->resize(2400, 568);
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::processEvents();
        return !panel->source_rows().value("E01234:00").text_label->cut();
    }));
    EXPECT_TRUE(panel->source_rows().value("E01234:00").text_label->toolTip().isEmpty());
}

// The list order does not depend on the order of arrival: by serial, then
// product, then id, in code units; the math rows as one block (the separator in
// front of it when there are device rows too), so lower-case serials follow it.
TEST_F(logging_panel_test, source_list_order_table) {
    using arrival = std::variant<core::device_info, QList<core::math_channel_def>>;
    struct order_case {
        const char* name;
        std::vector<arrival> arrivals;
        QStringList expected;
    };
    const std::vector<order_case> cases = {
        {"devices only",
         {device_with_ids("E2", "ZAM", {"E2:00", "E2:01"}), device_with_ids("1A", "Digit", {"1A:00"}),
          device_with_ids("a7", "lower", {"a7:00"}), device_with_ids("E10", "ZAM", {"E10:00"})},
         {"1A:00", "E10:00", "E2:00", "E2:01", "a7:00"}},
        {"math only", {math_defs({"M2", "M10", "M1"})}, {"M1", "M10", "M2"}},
        {"devices and math",
         {device_with_ids("E2", "ZAM", {"E2:00"}), math_defs({"M2", "M10"}), device_with_ids("a7", "lower", {"a7:00"}),
          device_with_ids("1A", "Digit", {"1A:00"}), device_with_ids("Z9", "ZAM", {"Z9:00"})},
         {"1A:00", "E2:00", "Z9:00", "|", "M10", "M2", "a7:00"}},
        {"one serial, two products: the product decides before the id",
         {device_with_ids("S1", "B", {"S1:a", "S1:b"}), device_with_ids("S1", "A", {"S1:z"}),
          device_with_ids("S0", "Z", {"S0:9"}), math_defs({"M1"})},
         {"S0:9", "S1:z", "S1:a", "S1:b", "|", "M1"}},
        {"a device with the math serial and a product is a device row after the math rows",
         {device_with_ids("__math__", "P", {"X:00"}), math_defs({"M1"}), device_with_ids("E1", "ZAM", {"E1:00"})},
         {"E1:00", "|", "M1", "X:00"}},
    };
    for (const order_case& c : cases) {
        for (unsigned seed = 0; seed < 6; ++seed) {
            std::vector<arrival> arrivals = c.arrivals;
            std::shuffle(arrivals.begin(), arrivals.end(), std::mt19937(seed));
            auto panel = make_panel();
            for (const arrival& a : arrivals) {
                if (const auto* d = std::get_if<core::device_info>(&a)) {
                    panel->on_device_added(*d);
                } else {
                    panel->on_math_channel_defs_changed(std::get<QList<core::math_channel_def>>(a));
                }
            }
            EXPECT_EQ(source_list_order(*panel), c.expected) << c.name << ", arrival order " << seed;
        }
    }
}

// Math rows coming and going move the separator to the new first math row, and
// a channel that comes back under another serial moves to that serial's place.
TEST_F(logging_panel_test, source_list_order_follows_changes) {
    auto panel = make_panel();
    panel->on_device_added(make_device("E2", "ZAM", 1));
    panel->on_device_added(make_device("a7", "lower", 1));
    panel->on_math_channel_defs_changed(math_defs({"M1", "M2"}));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"E2:00", "|", "M1", "M2", "a7:00"}));
    panel->on_math_channel_defs_changed(math_defs({"M2"}));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"E2:00", "|", "M2", "a7:00"}));
    panel->on_math_channel_defs_changed(math_defs({"M0", "M2"}));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"E2:00", "|", "M0", "M2", "a7:00"}));
    panel->on_device_added(make_device("0B", "ZAM", 1));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"0B:00", "E2:00", "|", "M0", "M2", "a7:00"}));
    panel->on_math_channel_defs_changed({});
    EXPECT_EQ(source_list_order(*panel), (QStringList{"0B:00", "E2:00", "a7:00"}));
    EXPECT_EQ(panel->source_list_layout()->indexOf(panel->math_separator_widget()), -1);

    panel->on_device_added(device_with_ids("Z5", "ZAM", {"X:00"}));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"0B:00", "E2:00", "X:00", "a7:00"}));
    panel->on_device_added(device_with_ids("B5", "ZAM", {"X:00"}));
    EXPECT_EQ(source_list_order(*panel), (QStringList{"0B:00", "X:00", "E2:00", "a7:00"}));
    EXPECT_EQ(panel->source_rows().value("X:00").serial, QStringLiteral("B5"));
}

// Hundreds of devices arriving in any order: each finds its place and the
// separator's by reading a few rows (a binary search), not by walking them all.
TEST_F(logging_panel_test, arriving_devices_read_few_rows_to_find_their_place) {
    auto panel = make_panel();
    panel->on_math_channel_defs_changed(math_defs({"M1", "M2", "M3"}));
    constexpr int devices = 400;
    std::vector<QString> serials;
    for (int i = 0; i < devices; ++i) {
        // Some lower-case serials sort after the math rows.
        serials.push_back(QStringLiteral("%1%2").arg(i % 4 == 0 ? "sim" : "SIM").arg(i, 4, 10, QLatin1Char('0')));
    }
    std::shuffle(serials.begin(), serials.end(), std::mt19937(7));
    qint64 worst_excess = std::numeric_limits<qint64>::min();
    QString worst;
    for (const QString& serial : serials) {
        const auto rows_before = static_cast<unsigned>(panel->source_rows().size());
        // Two searches of about log2(rows) steps, each step reading one row or
        // the separator and the row after it.
        const qint64 bound = 4 * (std::bit_width(rows_before + 1) + 1);
        const qint64 before = panel->source_row_lookups();
        panel->on_device_added(make_device(serial, QStringLiteral("ZAM"), 1));
        const qint64 excess = panel->source_row_lookups() - before - bound;
        if (excess > worst_excess) {
            worst_excess = excess;
            worst = QStringLiteral("%1 with %2 rows: %3 look-ups, bound %4")
                        .arg(serial)
                        .arg(rows_before)
                        .arg(excess + bound)
                        .arg(bound);
        }
    }
    EXPECT_LE(worst_excess, 0) << worst.toStdString();

    QStringList expected;
    std::sort(serials.begin(), serials.end());
    for (const QString& serial : serials) {
        if (serial.startsWith("sim") && !expected.contains("|"))
            expected << "|"
                     << "M1"
                     << "M2"
                     << "M3";
        expected << serial + ":00";
    }
    EXPECT_EQ(source_list_order(*panel), expected);
}

TEST_F(logging_panel_test, source_rows_show_device_text_literally) {
    auto panel = make_panel();
    core::device_info d = make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1);
    d.channels[0].description = QStringLiteral("<b>bold</b><img src=x>");
    panel->on_device_added(d);
    const ui::fitted_label* label = panel->source_rows().value("E1:00").text_label;
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("<b>bold</b>"));
    EXPECT_TRUE(label->textFormat() == Qt::PlainText ||
                (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())));
}

// ---- What holds the log, and what a stop writes ------------------------------

core::channel_snapshot no_value(const QString& id, const QString& error) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.unit = QStringLiteral("arb.unit");
    s.timestamp = QDateTime::currentDateTimeUtc();
    s.error = error;
    return s;
}

// A logged math channel without a value (a stored one whose input does not
// exist, one whose input stops) holds no line: its row is marked, its cells
// are empty, and it is waited for again once it has a value. The grace period
// is an hour here: a line that waited for it would not come during the test.
TEST_F(logging_panel_test, a_math_row_without_a_value_does_not_hold_the_log) {
    sorvik::test_support::log_capture capture;
    const QString file = path(QStringLiteral("math.csv"));
    auto panel = make_panel();
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Twice", "[E1:00] * 2", "arb.unit"},
                                         core::math_channel_def{"M2", "Lost", "[SIM9999:00] + 1", "arb.unit"}});
    panel->select_all(true);
    panel->path_field()->setText(file);
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->interval_field()->setValue(0.1);
    panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
    panel->set_grace_period(std::chrono::hours(1));
    const QString missing = QStringLiteral("Channel SIM9999:00 is not available");
    bool m2_has_value = false;
    double value = 0.0;
    paced_feeder math_tick([&](const QDateTime& at) {
        core::channel_snapshot m2 = m2_has_value ? reading("M2", 7.0, "arb.unit", at) : no_value("M2", missing);
        m2.timestamp = at;
        panel->on_math_channels_updated({reading("M1", value += 1.0, "arb.unit", at), m2});
    });
    math_tick.start();
    const QLabel* m2_icon = panel->source_rows().value("M2").warning_icon;
    // Known before the run starts, as for a stored math channel.
    ASSERT_TRUE(wait_until([&] { return m2_icon->isVisibleTo(panel.get()); })) << "the row is not marked";
    EXPECT_EQ(m2_icon->toolTip(), "Not current: " + missing);
    EXPECT_FALSE(panel->source_rows().value("M1").warning_icon->isVisibleTo(panel.get()));

    const auto lines_written = [&] {
        panel->on_counter_tick();
        return panel->counter()->text().toInt();
    };
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return lines_written() >= 3; }))
        << "the lines wait for the math channel without a value: " << lines_written() << " written";

    // A value again: the row is current and its cells are logged.
    m2_has_value = true;
    ASSERT_TRUE(wait_until([&] { return !m2_icon->isVisibleTo(panel.get()); }));
    ASSERT_TRUE(wait_until([&] {
        const auto lines = data_lines(file);
        return !lines.empty() && lines.back().value(2).toDouble() == 7.0;
    })) << "no line with its value";

    // No value again during the run: the lines go on without it.
    m2_has_value = false;
    ASSERT_TRUE(wait_until([&] { return m2_icon->isVisibleTo(panel.get()); }));
    const int before = lines_written();
    ASSERT_TRUE(wait_until([&] { return lines_written() >= before + 3; }))
        << "the lines wait for the math channel that lost its value";
    math_tick.stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));

    int empty = 0;
    int logged = 0;
    for (const QStringList& line : data_lines(file)) {
        ASSERT_EQ(line.size(), 3) << line.join(',').toStdString();
        EXPECT_FALSE(line[1].isEmpty()) << line.join(',').toStdString();
        if (line[2].isEmpty()) {
            ++empty;
        } else {
            EXPECT_EQ(line[2].toDouble(), 7.0) << line.join(',').toStdString();
            ++logged;
        }
    }
    EXPECT_GE(empty, 5);
    EXPECT_GE(logged, 1);
}

// Every clean stop (the Stop button; the program's end, which may keep the
// window; the tab going with the window) writes the lines still waiting for a
// channel that has not reported, up to the last reading, that channel's cells
// empty. The grace period is an hour: no line is written before the stop.
TEST_F(logging_panel_test, every_clean_stop_writes_the_lines_up_to_the_stop) {
    enum class stop_way { stop_button, end_at_exit, panel_goes };
    for (const stop_way way : {stop_way::stop_button, stop_way::end_at_exit, stop_way::panel_goes}) {
        SCOPED_TRACE(way == stop_way::stop_button   ? "Stop"
                     : way == stop_way::end_at_exit ? "end at exit"
                                                    : "panel goes");
        sorvik::test_support::log_capture capture;
        auto panel = make_panel();
        connect_device(*panel, 2);
        panel->select_all(true);
        const QString file = path(QStringLiteral("stop%1.csv").arg(static_cast<int>(way)));
        panel->path_field()->setText(file);
        panel->file_exists_choice()->setCurrentIndex(0);
        panel->interval_field()->setValue(0.1);
        panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
        panel->set_grace_period(std::chrono::hours(1));
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
        ASSERT_TRUE(panel->running());

        // E1:00 reports; E1:01 never does and is not marked: every line waits for it.
        int sent = 0;
        paced_feeder feeder([&](const QDateTime& at) {
            emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", 100.0 + sent++, "°C", at)}}});
        });
        feeder.start();
        ASSERT_TRUE(wait_until([&] { return sent >= 30; }));
        feeder.stop();
        panel->on_counter_tick();
        EXPECT_EQ(panel->counter()->text(), "0");
        const qint64 stopped_at = QDateTime::currentMSecsSinceEpoch();
        switch (way) {
        case stop_way::stop_button: panel->stop()->click(); break;
        case stop_way::end_at_exit: panel->end_log_at_exit(); break;
        case stop_way::panel_goes: panel.reset(); break;
        }
        ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));

        const auto lines = data_lines(file);
        // 30 readings 20 ms apart span at least five intervals.
        ASSERT_GE(lines.size(), 5u) << "the lines that waited were dropped";
        // The lines begin at the run's start: those before the first reading
        // (the feeder starts a moment later) hold none.
        bool reported = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const QStringList& line = lines[i];
            ASSERT_EQ(line.size(), 3) << line.join(',').toStdString();
            EXPECT_LE(line[0].toLongLong(), stopped_at);
            if (i > 0) EXPECT_EQ(line[0].toLongLong() - lines[i - 1][0].toLongLong(), 100) << "one line per interval";
            reported = reported || !line[1].isEmpty();
            EXPECT_EQ(line[1].isEmpty(), !reported) << line.join(',').toStdString();
            EXPECT_TRUE(line[2].isEmpty()) << line.join(',').toStdString();
        }
        EXPECT_EQ(lines.back()[1].toDouble(), 100.0 + sent - 1) << "the last reading is not in the file";
    }
}

// Whether a thread of this process (only the given one, or any but it) sits in
// write(2) on the file at path.
bool writing_to(const QString& path, pid_t only, pid_t except) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t tid = task.toInt();
        if ((only != 0 && tid != only) || tid == except) continue;
        QFile f(tasks.filePath(task + QStringLiteral("/syscall")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
        if (fields.size() < 2 || fields.at(0) != QByteArray::number(SYS_write)) continue;
        bool ok = false;
        const qulonglong fd = fields.at(1).toULongLong(&ok, 0);
        if (ok && QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(fd)).symLinkTarget() == target) return true;
    }
    return false;
}

// Reads a pipe on a thread of its own from start() until it goes.
class pipe_reader {
public:
    explicit pipe_reader(int fd) : fd_(fd) {}
    ~pipe_reader() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 10) <= 0) continue;
                char chunk[4096];
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    const std::lock_guard lock(mutex_);
                    text_.append(chunk, static_cast<std::size_t>(n));
                }
            }
        });
    }
    std::string text() const {
        const std::lock_guard lock(mutex_);
        return text_;
    }

private:
    int fd_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string text_;
};

// The reading end of a log pipe: given, or opened when the test chooses; read
// on a thread of its own from then on, and closed when it goes.
struct pipe_reading_end {
    QString fifo;
    int fd = -1;
    std::unique_ptr<pipe_reader> reader;

    void read() {
        if (reader) return;
        if (fd < 0) fd = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        reader = std::make_unique<pipe_reader>(fd);
        reader->start();
    }
    ~pipe_reading_end() {
        reader.reset();
        if (fd >= 0) ::close(fd);
    }
};

// A log target that is full as logging starts (a pipe nobody reads): the
// header waits where the lines are written, not on the window's thread, which
// goes on answering; once the pipe is read, the header and the stop follow.
TEST_F(logging_panel_test, a_full_log_target_at_start_does_not_hold_the_window) {
    if (!QFile(QStringLiteral("/proc/self/task/%1/syscall").arg(::getpid())).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/self/task/<tid>/syscall here to see a blocked write";
    }
    sorvik::test_support::log_capture capture;
    const QString fifo = path(QStringLiteral("log.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
    // Both ends in one descriptor: the logger's open does not wait for a reader,
    // and this test reads what the pipe holds when it chooses.
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto close_fd = qScopeGuard([fd] { ::close(fd); });
    const std::string filler(4096, 'x');
    while (::write(fd, filler.data(), filler.size()) > 0) {}
    ASSERT_EQ(errno, EAGAIN);

    pipe_reader reader(fd);
    auto panel = panel_with_device();
    // On every way out the pipe is read while the panel goes, so that its writer
    // ends.
    const auto read_while_the_panel_goes = qScopeGuard([&] {
        reader.start();
        panel.reset();
    });
    panel->path_field()->setText(fifo);
    panel->file_exists_choice()->setCurrentIndex(0);

    // Should the window's own thread block writing into the full pipe, the pipe
    // is read so that the test can go on, and the test fails.
    const auto window_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> clicked{false};
    std::atomic<bool> window_blocked{false};
    std::thread watch([&] {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds(60));
        while (!clicked && std::chrono::steady_clock::now() < deadline) {
            if (!window_blocked && writing_to(fifo, window_thread, 0)) {
                window_blocked = true;
                reader.start();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    panel->start()->click();
    clicked = true;
    watch.join();
    ASSERT_FALSE(window_blocked) << "the window's thread wrote the header into the full pipe";
    EXPECT_TRUE(panel->running());

    // The header's write waits on another thread.
    ASSERT_TRUE(wait_until([&] { return writing_to(fifo, 0, window_thread); }));
    EXPECT_TRUE(panel->starting());
    // The window answers: the run can be stopped while the header waits.
    panel->stop()->click();
    EXPECT_FALSE(panel->running());
    EXPECT_EQ(panel->status()->text(), "Not running.");

    // The pipe is read: the header is written and the run's stop follows.
    reader.start();
    ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));
    EXPECT_TRUE(wait_until([&] {
        const std::string text = reader.text();
        return text.find("# Created: ") != std::string::npos && text.find("E1:00") != std::string::npos;
    })) << reader.text().substr(reader.text().find_first_not_of('x') == std::string::npos
                                    ? 0
                                    : reader.text().find_first_not_of('x'));
    EXPECT_EQ(capture.count_containing("did not finish"), 0u);
}

// Whether a thread of this process other than `except` sits in the given system call.
bool in_syscall(long number, pid_t except) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task.toInt() == except) continue;
        QFile f(tasks.filePath(task + QStringLiteral("/syscall")));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
        if (!fields.isEmpty() && fields.at(0) == QByteArray::number(number)) return true;
    }
    return false;
}

// A start stuck on its target (a pipe with no reader, so the open waits; a full
// pipe nobody reads, so the header's write waits) is stopped, and a run to a
// normal file started at once gets its lines: it has a thread of its own. The
// tab says the stopped start took no data, and the program's log has a line for
// each start. Once the pipe is read, the stuck start gets its header and its stop.
TEST_F(logging_panel_test, a_start_stuck_on_its_target_holds_no_later_run) {
    if (!QFile(QStringLiteral("/proc/self/task/%1/syscall").arg(::getpid())).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/self/task/<tid>/syscall here to see a blocked call";
    }
    struct stuck_case {
        const char* name;
        bool full;  // a full pipe; else one with no reader at all
    };
    for (const stuck_case& c :
         {stuck_case{"the open waits for a reader", false}, stuck_case{"the header waits in a full pipe", true}}) {
        SCOPED_TRACE(c.name);
        sorvik::test_support::log_capture capture;
        const QString fifo = path(QStringLiteral("stuck%1.csv").arg(c.full));
        ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
        pipe_reading_end end{fifo};
        if (c.full) {
            // Both ends in one descriptor, filled up: nothing reads it until the test does.
            end.fd = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(end.fd, 0) << std::strerror(errno);
            const std::string filler(4096, 'x');
            while (::write(end.fd, filler.data(), filler.size()) > 0) {}
            ASSERT_EQ(errno, EAGAIN);
        }
        auto panel = make_panel();
        // On every way out the pipe is read before the panel goes, so that the
        // stuck start ends.
        const auto cleanup = qScopeGuard([&] {
            end.read();
            panel.reset();
        });
        panel->connect_poller(handle);
        emit poller.device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 1));
        QCoreApplication::processEvents();
        panel->select_all(true);
        panel->file_exists_choice()->setCurrentIndex(0);
        panel->interval_field()->setValue(0.1);
        panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
        panel->path_field()->setText(fifo);
        panel->start()->click();
        const auto window_thread = static_cast<pid_t>(::syscall(SYS_gettid));
        ASSERT_TRUE(wait_until([&] {
            return c.full ? writing_to(fifo, 0, window_thread) : in_syscall(SYS_openat, window_thread);
        })) << "the start does not wait on its target";
        EXPECT_TRUE(panel->starting());
        EXPECT_EQ(panel->status()->text(), "Opening the log file...");
        EXPECT_TRUE(capture.contains(sorvik::common::log::info, "logging run 1: starting to "));

        panel->stop()->click();
        EXPECT_FALSE(panel->running());
        EXPECT_EQ(panel->unfinished_runs(), 1);
        QString text = panel->message_area()->toPlainText();
        EXPECT_TRUE(text.contains("Logging stopped before the log file took any data: " + fifo +
                                  " has not taken its header, so nothing was logged."))
            << text.toStdString();
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            EXPECT_FALSE(line.endsWith(QStringLiteral("  Logging stopped.")))
                << "a plain stop for a start that took no data";
        }
        EXPECT_TRUE(
            capture.contains(sorvik::common::log::warning, "logging run 1: stopped before its file took any data"));

        // A normal file at once: its data lines come while the first start still waits.
        const QString file = path(QStringLiteral("after%1.csv").arg(c.full));
        panel->path_field()->setText(file);
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return !panel->starting(); }, 10000)) << "the second start waits behind the first";
        ASSERT_TRUE(panel->running());
        int sent = 0;
        paced_feeder feeder([&](const QDateTime& at) {
            emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", 100.0 + sent++, "°C", at)}}});
        });
        feeder.start();
        EXPECT_TRUE(wait_until([&] { return data_lines(file).size() >= 3; }, 10000))
            << "no data lines in the second file";
        feeder.stop();
        panel->stop()->click();
        EXPECT_TRUE(panel->message_area()->toPlainText().endsWith(
            "System sleep prevention disabled - normal power settings restored"));
        EXPECT_TRUE(panel->message_area()->toPlainText().contains("  Logging stopped.\n"));
        EXPECT_TRUE(capture.contains(sorvik::common::log::info, "logging run 2: starting to "));
        EXPECT_TRUE(capture.contains(sorvik::common::log::info, "logging run 2: the file took its header"));
        EXPECT_TRUE(wait_until([&] { return panel->unfinished_runs() == 1; }))
            << "the second run's thread is not joined";

        // The first target takes data at last: that start gets its header, and its stop.
        end.read();
        ASSERT_TRUE(wait_until([&] { return panel->unfinished_runs() == 0; }));
        EXPECT_TRUE(panel->message_area()->toPlainText().contains("The stopped run to " + fifo +
                                                                  " ended: its file took the header after Stop"));
        // Read on the reader's own thread, maybe a moment after the run ended.
        EXPECT_TRUE(wait_until([&] { return end.reader->text().find("# Created: ") != std::string::npos; }));
        EXPECT_EQ(capture.count_containing("did not finish"), 0u);
    }
}

// The ticks as every user has them after the first day: stored, and restored
// when the rows are built at start-up, without a click. The run's file opens
// slowly (a pipe whose reader comes late): the readings taken meanwhile are in
// its first lines, and each line from the run's start on holds both channels.
TEST_F(logging_panel_test, ticks_from_the_preferences_log_the_readings_taken_while_the_file_opens) {
    if (!QFile(QStringLiteral("/proc/self/task/%1/syscall").arg(::getpid())).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/self/task/<tid>/syscall here to see the open wait";
    }
    sorvik::test_support::log_capture capture;
    QSettings().setValue(QStringLiteral("sourcesChecked/E1:00"), true);
    QSettings().setValue(QStringLiteral("sourcesChecked/E1:01"), true);
    config = std::make_unique<core::app_config>();
    config->load();
    auto panel = make_panel();
    connect_device(*panel, 2);
    ASSERT_TRUE(panel->source_rows().value("E1:00").check_box->isChecked());
    EXPECT_EQ(panel->logged_id_set(), (QSet<QString>{"E1:00", "E1:01"}));

    const QString fifo = path(QStringLiteral("slow.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
    pipe_reading_end end{fifo};
    const auto cleanup = qScopeGuard([&] {
        end.read();
        panel.reset();
    });
    set_paced_run(*panel, fifo);
    counting_feeder feeder(poller);
    feeder.start();
    const qint64 clicked = QDateTime::currentMSecsSinceEpoch();
    panel->start()->click();
    const auto window_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    ASSERT_TRUE(wait_until([&] { return in_syscall(SYS_openat, window_thread); })) << "the open does not wait";
    // Many log intervals' readings while the open waits.
    const int before = feeder.sent();
    ASSERT_TRUE(wait_until([&] { return feeder.sent() >= before + 40 && panel->starting(); }));
    ASSERT_TRUE(panel->starting());
    const qint64 reader_came = QDateTime::currentMSecsSinceEpoch();
    end.read();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    // The lines of the 40 readings' 0.8 s, the first and last of them maybe cut
    // by the start and the reader.
    constexpr std::size_t wait_lines = 5;
    const auto lines_before_the_reader = [&] {
        std::size_t n = 0;
        for (const QStringList& line : data_lines_of(end.reader->text())) {
            n += line.size() == 3 && line[0].toLongLong() + 100 <= reader_came;  // whole lines only
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return lines_before_the_reader() >= wait_lines; }))
        << lines_before_the_reader() << " lines of the wait written";
    feeder.stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));

    const std::vector<QStringList> lines = data_lines_of(end.reader->text());
    ASSERT_FALSE(lines.empty()) << end.reader->text();
    EXPECT_GE(lines.front()[0].toLongLong(), clicked);
    std::size_t before_reader = 0;
    for (const QStringList& line : lines) {
        ASSERT_EQ(line.size(), 3) << line.join(',').toStdString();
        if (line[0].toLongLong() + 100 > reader_came) break;
        ++before_reader;
        EXPECT_FALSE(line[1].isEmpty() || line[2].isEmpty()) << "the line at " << line[0].toStdString() << " of "
                                                             << lines.size() << ": " << line.join(',').toStdString();
    }
    EXPECT_GE(before_reader, wait_lines);
    EXPECT_EQ(capture.count_containing("intervals ahead"), 0u);
}

// ---- What a logged value is ---------------------------------------------------

// One reading the test hands to the tab as the poller would, at a moment of the
// clock it chooses.
struct delivery {
    qint64 at_ms;  // when it is handed over
    QList<core::channel_snapshot> snapshots;
};

// Each cell holds the last reading whose own timestamp falls in the line's
// interval, once: not the poller's repeats of it (stamped anew, for up to
// 300 ms), not the other channel's old reading carried along in a device's
// update, not a reading taken before the run began; a reading stamped in the last
// milliseconds of an interval and handed over after its end is in that
// interval's line. At 0.1 s and at 1 s, with "On missing data" Empty.
TEST_F(logging_panel_test, each_reading_counts_once_in_the_line_of_its_own_timestamp) {
    struct pace_case {
        const char* name;
        qint64 interval_ms;
        qint64 fast_ms;  // E1:00's pace
        qint64 slow_ms;  // E1:01's pace
        qint64 span_ms;
    };
    const pace_case cases[] = {{"0.1 s", 100, 100, 1000, 4000}, {"1 s", 1000, 250, 3000, 8000}};
    for (const pace_case& c : cases) {
        SCOPED_TRACE(c.name);
        sorvik::test_support::log_capture capture;
        auto panel = make_panel();
        connect_device(*panel, 2);
        panel->select_all(true);
        const QString file = path(QStringLiteral("own%1.csv").arg(c.interval_ms));
        panel->path_field()->setText(file);
        panel->file_exists_choice()->setCurrentIndex(0);
        panel->missing_data_choice()->setCurrentIndex(0);  // Empty
        panel->interval_field()->setValue(static_cast<double>(c.interval_ms) / 1000.0);
        panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
        // Lines wait for the channels to move on, never for a deadline: the
        // test holds under any load.
        panel->set_grace_period(std::chrono::hours(1));
        const qint64 clicked = QDateTime::currentMSecsSinceEpoch();
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
        ASSERT_TRUE(panel->running());

        // Reading times, in ms after the first one (base): E1:00 near the edges
        // of the intervals (the last 1 to 15 ms among them) and now and then
        // not at all, E1:01 in the last milliseconds of its intervals.
        const qint64 base = QDateTime::currentMSecsSinceEpoch() + 100;
        std::map<QString, std::vector<qint64>> stamps;
        for (qint64 k = 0; k * c.fast_ms < c.span_ms; ++k) {
            const qint64 in_period = k == 0       ? 0
                                     : k % 3 == 1 ? c.fast_ms - 1 - (k / 3) % 15
                                     : k % 3 == 2 ? c.fast_ms / 2
                                                  : 0;
            if (k % 7 == 5) continue;
            stamps["E1:00"].push_back(k * c.fast_ms + in_period);
        }
        for (qint64 j = 0; j * c.slow_ms < c.span_ms; ++j)
            stamps["E1:01"].push_back(j * c.slow_ms + (j == 0 ? 3 : c.slow_ms - 1 - j % 15));
        const qint64 handed_late = 35;  // a reading reaches the tab one poller tick after it was taken
        std::vector<delivery> deliveries;
        QMap<QString, core::channel_snapshot> last;            // what the poller holds per channel
        std::vector<std::tuple<qint64, QString, int>> events;  // (time taken, channel, index)
        for (const auto& [id, list] : stamps)
            for (std::size_t i = 0; i < list.size(); ++i) events.emplace_back(list[i], id, static_cast<int>(i));
        std::sort(events.begin(), events.end());
        for (const auto& [taken, id, i] : events) {
            const auto stamp = QDateTime::fromMSecsSinceEpoch(base + taken, Qt::UTC);
            const double value = (id == "E1:00" ? 1000.0 : 5000.0) + i;
            last[id] = reading(id, value, "°C", stamp);
            // A device's update carries every channel: the other one with its
            // own, older reading.
            deliveries.push_back({base + taken + handed_late, last.values()});
            // The poller repeats a fresh value on its ticks, stamped anew, until
            // 300 ms after it came or the next reading.
            const auto& own = stamps.at(id);
            const qint64 next =
                static_cast<std::size_t>(i) + 1 < own.size() ? own[static_cast<std::size_t>(i) + 1] : taken + 300;
            for (qint64 r = taken + handed_late + 33; r < std::min(taken + 300, next + handed_late); r += 33) {
                core::channel_snapshot again =
                    reading(id, value, "°C", QDateTime::fromMSecsSinceEpoch(base + r, Qt::UTC));
                again.repeat = true;
                deliveries.push_back({base + r, {again}});
            }
        }
        // Taken 85 ms before logging started, handed over once it runs.
        deliveries.push_back(
            {base - 50, {reading("E1:00", 999.0, "°C", QDateTime::fromMSecsSinceEpoch(clicked - 85, Qt::UTC))}});
        std::stable_sort(deliveries.begin(), deliveries.end(),
                         [](const delivery& a, const delivery& b) { return a.at_ms < b.at_ms; });

        std::size_t next = 0;
        QTimer pump;
        QObject::connect(&pump, &QTimer::timeout, [&] {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            for (; next < deliveries.size() && deliveries[next].at_ms <= now; ++next) {
                emit poller.channels_batch({{QStringLiteral("E1"), deliveries[next].snapshots}});
            }
        });
        pump.start(2);
        ASSERT_TRUE(wait_until([&] { return next == deliveries.size(); }, static_cast<int>(c.span_ms) + 10000));
        pump.stop();
        panel->stop()->click();
        ASSERT_TRUE(wait_until([&] { return capture.count_containing("logger stopped") == 1; }));

        // Up to the last reading, a line per interval from the run's start on,
        // which is after the click and before the first reading.
        qint64 last_taken = 0;
        for (const auto& [id, list] : stamps) last_taken = std::max(last_taken, list.back());
        const auto lines = data_lines(file);
        ASSERT_FALSE(lines.empty());
        const qint64 run_start = lines.front()[0].toLongLong();
        EXPECT_GE(run_start, clicked);
        EXPECT_LE(run_start, base);
        const auto expected_lines = static_cast<std::size_t>((base + last_taken - run_start) / c.interval_ms + 1);
        EXPECT_EQ(lines.size(), expected_lines);
        int filled = 0;
        for (std::size_t k = 0; k < std::min(lines.size(), expected_lines); ++k) {
            const QStringList& line = lines[k];
            ASSERT_EQ(line.size(), 3);
            // In the reading times' terms: ms after base.
            const qint64 begin = run_start - base + static_cast<qint64>(k) * c.interval_ms;
            EXPECT_EQ(line[0].toLongLong(), base + begin);
            int column = 1;
            for (const QString id : {QStringLiteral("E1:00"), QStringLiteral("E1:01")}) {
                QString expected;
                const auto& list = stamps.at(id);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    if (list[i] >= begin && list[i] < begin + c.interval_ms) {
                        expected = QString::number((id == "E1:00" ? 1000.0 : 5000.0) + static_cast<double>(i), 'f', 3);
                    }
                }
                const QString cell = line[column++];
                EXPECT_EQ(cell.isEmpty() ? QString() : QString::number(cell.toDouble(), 'f', 3), expected)
                    << id.toStdString() << " in the line at +" << begin << " ms";
                filled += !cell.isEmpty();
            }
        }
        EXPECT_GT(filled, 0);
        // Nothing reached the logger that it had to refuse as late.
        EXPECT_EQ(capture.count_containing("is too late"), 0u);
        EXPECT_EQ(capture.count_containing("is before current timestamp"), 0u);
    }
}

// A device that stops is marked not current by the poller's rule (three of its
// own intervals, never sooner than 4 s); from that moment the lines waiting for
// it are written at once, its cells as "On missing data" says. The grace period
// is an hour here: a line written by it would not come during the test.
TEST_F(logging_panel_test, the_lines_waiting_for_a_channel_not_current_are_written_when_it_is_marked) {
    sorvik::test_support::log_capture capture;
    auto panel = make_panel();
    connect_device(*panel, 1);
    emit poller.device_added(make_device(QStringLiteral("E2"), QStringLiteral("ZAM"), 1));
    QCoreApplication::processEvents();
    panel->select_all(true);
    const QString file = path(QStringLiteral("silent.csv"));
    panel->path_field()->setText(file);
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->interval_field()->setValue(1.0);
    panel->timestamp_choice()->setCurrentIndex(5);  // epoch ms
    panel->set_grace_period(std::chrono::hours(1));
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));

    // E1 reports on; E2 once, then stops.
    bool e2_reported = false;
    paced_feeder feeder([&](const QDateTime& at) {
        emit poller.channels_batch({{QStringLiteral("E1"), {reading("E1:00", 1.0, "°C", at)}}});
        if (!e2_reported) {
            e2_reported = true;
            emit poller.channels_batch({{QStringLiteral("E2"), {reading("E2:00", 2.0, "°C", at)}}});
        }
    });
    feeder.start();
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(wait_until([&] { return QDateTime::currentMSecsSinceEpoch() - started >= 3500; }));
    panel->on_counter_tick();
    EXPECT_EQ(panel->counter()->text(), "0") << "the lines wait for E2";

    // The poller marks E2 not current: one snapshot keeps its last reading, not valid.
    core::channel_snapshot gone = reading("E2:00", 2.0, "°C");
    gone.valid = false;
    gone.stale = true;
    const qint64 marked = QDateTime::currentMSecsSinceEpoch();
    emit poller.channels_batch({{QStringLiteral("E2"), {gone}}});
    const QLabel* icon = panel->source_rows().value("E2:00").warning_icon;
    ASSERT_TRUE(wait_until([&] { return icon->isVisibleTo(panel.get()); })) << "the row is not marked";
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 3; })) << "the waiting lines are not written";
    const qint64 written_after = QDateTime::currentMSecsSinceEpoch() - marked;
    std::cout << "[ marked ] the waiting lines came " << written_after << " ms after the mark\n";
    feeder.stop();
    panel->stop()->click();
    const auto lines = data_lines(file);
    ASSERT_GE(lines.size(), 3u);
    // E2's one reading in one line, its cells empty in every other; E1 in every
    // line from its first reading on.
    int e2_cells = 0;
    bool e1_reported = false;
    for (const QStringList& line : lines) {
        ASSERT_EQ(line.size(), 3) << line.join(',').toStdString();
        e1_reported = e1_reported || !line[1].isEmpty();
        EXPECT_EQ(line[1].isEmpty(), !e1_reported) << line.join(',').toStdString();
        if (!line[2].isEmpty()) {
            EXPECT_EQ(line[2].toDouble(), 2.0);
            ++e2_cells;
        }
    }
    EXPECT_EQ(e2_cells, 1);
}

// While a run logs a math row, a change of its expression, or its deletion,
// changes what its column holds under the header written at start: the tab's
// messages say it, with the time, and the lines do not wait for a deleted row.
TEST_F(logging_panel_test, a_logged_math_row_changed_or_deleted_during_a_run_is_said_with_the_time) {
    const QString file = path(QStringLiteral("mathcol.csv"));
    auto panel = make_panel();
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Twice", "[E1:00] * 2", "arb.unit"},
                                         core::math_channel_def{"M2", "Other", "[E1:00] + 1", "arb.unit"},
                                         core::math_channel_def{"M3", "Unlogged", "1", "arb.unit"}});
    panel->source_rows().value("M1").check_box->setChecked(true);
    panel->source_rows().value("M2").check_box->setChecked(true);
    panel->path_field()->setText(file);
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->interval_field()->setValue(0.1);
    panel->timestamp_choice()->setCurrentIndex(5);
    panel->set_grace_period(std::chrono::hours(1));
    bool m1_exists = true;
    paced_feeder math_tick([&](const QDateTime& at) {
        QList<core::channel_snapshot> snap{reading("M2", 3.0, "arb.unit", at), reading("M3", 1.0, "arb.unit", at)};
        if (m1_exists) snap.prepend(reading("M1", 2.0, "arb.unit", at));
        panel->on_math_channels_updated(snap);
    });
    math_tick.start();
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->starting(); }));
    const auto lines_written = [&] {
        panel->on_counter_tick();
        return panel->counter()->text().toInt();
    };
    ASSERT_TRUE(wait_until([&] { return lines_written() >= 2; }));

    const QRegularExpression time(QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d"));
    // A new expression for M1, and the name of M3 (not logged): only M1 is said.
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Twice", "[E1:00]\n* 3", "arb.unit"},
                                         core::math_channel_def{"M2", "Other", "[E1:00] + 1", "arb.unit"},
                                         core::math_channel_def{"M3", "Unlogged", "2", "arb.unit"}});
    QString text = panel->message_area()->toPlainText();
    const QString changed = "Math channel M1 (Twice) changed at ";
    ASSERT_TRUE(text.contains(changed)) << text.toStdString();
    const QString after = text.mid(text.indexOf(changed) + changed.size());
    EXPECT_TRUE(time.match(after).capturedStart() == 0) << after.toStdString();
    EXPECT_TRUE(
        after.contains(": from then on its column in " + file + " holds \"[E1:00] * 3\" under the same header."))
        << after.toStdString();
    EXPECT_FALSE(text.contains("M3")) << "a row that is not logged";
    EXPECT_FALSE(text.contains("M2 (")) << "a row that did not change";

    // A long expression is said cut, on a whole character: an emoji astride
    // the cut is left out rather than split.
    const QString head = QStringLiteral("[E1:00] * 3 + ") + QString(104, QLatin1Char('1'));
    ASSERT_EQ(head.size(), 118);
    panel->on_math_channel_defs_changed(
        {core::math_channel_def{"M1", "Twice", head + QString::fromUtf8("\xF0\x9F\x98\x80 + 2"), "arb.unit"},
         core::math_channel_def{"M2", "Other", "[E1:00] + 1", "arb.unit"},
         core::math_channel_def{"M3", "Unlogged", "2", "arb.unit"}});
    text = panel->message_area()->toPlainText();
    EXPECT_TRUE(text.contains(" holds \"" + head + QChar(0x2026) + "\" under the same header.")) << text.toStdString();
    for (qsizetype i = 0; i < text.size(); ++i) {
        ASSERT_FALSE(text[i].isHighSurrogate() && (i + 1 == text.size() || !text[i + 1].isLowSurrogate())) << i;
    }
    panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Twice", "[E1:00]\n* 3", "arb.unit"},
                                         core::math_channel_def{"M2", "Other", "[E1:00] + 1", "arb.unit"},
                                         core::math_channel_def{"M3", "Unlogged", "2", "arb.unit"}});

    // An input of M2 (and of M3, not logged) changed its unit: M2's column
    // changes meaning from its first value in the new unit, said with its time.
    const QDateTime unit_time = QDateTime::currentDateTimeUtc();
    const QString note = QStringLiteral("the unit of E1:00 changed from °C to °F");
    QList<core::channel_snapshot> new_meaning{reading("M2", 5.0, "arb.unit", unit_time),
                                              reading("M3", 2.0, "arb.unit", unit_time)};
    for (auto& s : new_meaning) {
        s.series = 99;
        s.series_note = note;
    }
    panel->on_math_channels_updated(new_meaning);
    const QString meaning = "Math channel M2 (Other) changed meaning at " +
                            unit_time.toLocalTime().time().toString(QStringLiteral("hh:mm:ss.zzz")) + ", as " + note +
                            ": from then on its column in " + file +
                            " holds values computed from the new unit under the same header.";
    EXPECT_TRUE(wait_until([&] { return panel->message_area()->toPlainText().contains(meaning); }))
        << panel->message_area()->toPlainText().toStdString();
    EXPECT_FALSE(panel->message_area()->toPlainText().contains("M3")) << "a row that is not logged";

    // M1 deleted: said, and the lines go on without waiting for it.
    m1_exists = false;
    panel->on_math_channel_defs_changed({core::math_channel_def{"M2", "Other", "[E1:00] + 1", "arb.unit"},
                                         core::math_channel_def{"M3", "Unlogged", "2", "arb.unit"}});
    text = panel->message_area()->toPlainText();
    const QString deleted = "Math channel M1 (Twice) was deleted at ";
    ASSERT_TRUE(text.contains(deleted)) << text.toStdString();
    const QString rest = text.mid(text.indexOf(deleted) + deleted.size());
    EXPECT_TRUE(time.match(rest).capturedStart() == 0) << rest.toStdString();
    EXPECT_TRUE(rest.contains(": its column in " + file + " holds no more values from then on.")) << rest.toStdString();
    const int before = lines_written();
    EXPECT_TRUE(wait_until([&] { return lines_written() >= before + 3; })) << "the lines wait for the deleted row";
    math_tick.stop();
    panel->stop()->click();

    // Nothing is said while no run goes on.
    panel->on_clear_messages();
    panel->on_math_channel_defs_changed({core::math_channel_def{"M2", "Other", "[E1:00] + 5", "arb.unit"}});
    panel->on_math_channels_updated(new_meaning);
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->message_area()->toPlainText().isEmpty());
}

// The Interval typed under each locale, then Start clicked (which takes the
// focus) or pressed without leaving the field: the run logs at the interval the
// field shows, or does not start.
TEST_F(logging_panel_test, the_interval_typed_is_the_interval_logged_in_every_locale) {
    struct row {
        const char* locale;
        const char* typed;
        bool mouse;          // Start clicked with the mouse, else pressed where the focus is
        qint64 interval_ms;  // 0: no run starts
        const char* shown;
    };
    const row rows[] = {
        {"de_DE", "2.5", true, 2500, "2,500 s"},
        {"de_DE", "2,5", true, 2500, "2,500 s"},
        {"fr_FR", "2.5", true, 2500, "2,500 s"},
        {"en_US", "2,5", true, 2500, "2.500 s"},
        {"de_DE", "2.5", false, 2500, "2,500 s"},
        {"ja_JP", "\uFF12\uFF0E\uFF15", true, 2500, "2.500 s"},  // full-width
        // Refused: leaving the field puts back the value it held before (3 s), never
        // one passed on the way ("1.23" of "1.234,5", "1" of "1.000"), and says why.
        {"de_DE", "1.234,5", true, 3000, "3,000 s"},
        {"de_DE", "1.000", true, 3000, "3,000 s"},
        {"de_DE", "1 000", true, 3000, "3,000 s"},
        {"de_DE", "1.234,5", false, 0, "1.234,5 s"},
        {"de_DE", "1.000", false, 0, "1.000 s"},
    };
    const QLocale before;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    std::vector<std::unique_ptr<ui::logging_panel>> panels;
    std::vector<std::pair<const row*, QString>> started;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\"" + (r.mouse ? " clicked" : " pressed"));
        QLocale::setDefault(QLocale(QString::fromLatin1(r.locale)));
        prompts.criticals.clear();
        auto panel = panel_with_device();
        const QString file = path(QStringLiteral("interval%1.csv").arg(panels.size()));
        panel->path_field()->setText(file);
        panel->missing_data_choice()->setCurrentIndex(0);  // Empty
        panel->timestamp_choice()->setCurrentIndex(5);     // epoch ms
        panel->set_grace_period(100ms);
        panel->interval_field()->setValue(3.0);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        QDoubleSpinBox* interval = panel->interval_field();
        interval->setFocus();
        QCoreApplication::processEvents();  // the field selects its text on focus, after the event
        auto* edit = interval->findChild<QLineEdit*>();
        edit->selectAll();
        QSignalSpy changes(interval, &QDoubleSpinBox::valueChanged);
        for (const QChar c : QString::fromUtf8(r.typed)) {
            if (c.unicode() < 0x80) {
                QTest::keyClicks(edit, QString(c));
            } else {
                QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
            EXPECT_EQ(changes.count(), 0) << "nothing taken while typing";
        }
        if (r.mouse) {
            QTest::mouseClick(panel->start(), Qt::LeftButton);
        } else {
            panel->start()->click();
        }
        EXPECT_EQ(interval->text(), QString::fromUtf8(r.shown));
        if (r.mouse && r.interval_ms == 3000) {
            const auto* field = dynamic_cast<const ui::decimal_spin_box*>(interval);
            ASSERT_NE(field, nullptr);
            EXPECT_TRUE(field->refusal().endsWith("The field keeps 3,000 s.")) << field->refusal().toStdString();
        }
        if (r.interval_ms == 0) {
            EXPECT_FALSE(panel->running());
            EXPECT_EQ(
                prompts.criticals,
                QStringList{QStringLiteral("The interval \"%1\" is not a number of seconds from 0,100 to 3600,000.")
                                .arg(QString::fromUtf8(r.shown))});
            EXPECT_FALSE(QFileInfo::exists(file));
        } else {
            ASSERT_TRUE(panel->running());
            EXPECT_DOUBLE_EQ(config->logger_interval_s(), static_cast<double>(r.interval_ms) / 1000.0);
            started.emplace_back(&r, file);
        }
        panels.push_back(std::move(panel));
    }
    // The lines of each run: one every interval, from the start on.
    for (const auto& [r, file] : started) {
        SCOPED_TRACE(std::string(r->locale) + " \"" + r->typed + "\"" + (r->mouse ? " clicked" : " pressed"));
        ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 2; }));
        const auto lines = data_lines(file);
        EXPECT_EQ(lines[1].value(0).toLongLong() - lines[0].value(0).toLongLong(), r->interval_ms);
    }
    for (auto& panel : panels) {
        if (panel->running()) panel->stop()->click();
    }
}

TEST_F(logging_panel_test, config_reset_reloads_options) {
    auto panel = panel_with_device();
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->interval_field()->setValue(12.0);
    config->restore_defaults();
    EXPECT_EQ(panel->file_exists_choice()->currentIndex(), 2);
    EXPECT_DOUBLE_EQ(panel->interval_field()->value(), 1.0);
    EXPECT_FALSE(panel->source_rows().value("E1:00").check_box->isChecked());

    // During a run the run keeps its options and channels; the tab shows the
    // stored defaults once it ends, as the next start-up would.
    panel->source_rows().value("E1:00").check_box->setChecked(true);
    panel->file_exists_choice()->setCurrentIndex(0);
    panel->path_field()->setText(path(QStringLiteral("reset.csv")));
    panel->start()->click();
    ASSERT_TRUE(panel->running());
    config->restore_defaults();
    EXPECT_TRUE(panel->source_rows().value("E1:00").check_box->isChecked());
    EXPECT_EQ(panel->logged_id_set(), QSet<QString>{"E1:00"});
    EXPECT_EQ(panel->path_field()->text(), path(QStringLiteral("reset.csv")));
    panel->stop()->click();
    EXPECT_FALSE(panel->source_rows().value("E1:00").check_box->isChecked());
    EXPECT_FALSE(config->source_checked(QStringLiteral("E1:00")));
    EXPECT_TRUE(panel->logged_id_set().isEmpty());
    EXPECT_EQ(panel->file_exists_choice()->currentIndex(), 2);
    EXPECT_TRUE(panel->path_field()->text().isEmpty());
}

}  // namespace
