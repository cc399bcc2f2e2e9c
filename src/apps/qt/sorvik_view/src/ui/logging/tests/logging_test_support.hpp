#pragma once
// Shared pieces of the Logging tab tests: answered prompts, devices and readings,
// and the fixture most of them start from.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"
#include "view_test_env.hpp"

namespace sorvik::view::test {

// Records every box and answers questions and file dialogs as told.
struct answered_prompts {
    QStringList criticals;
    QStringList questions;
    // The button each question had for Enter, in the order asked.
    QList<QMessageBox::StandardButton> question_defaults;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QString save_answer;
    QString open_answer;

    answered_prompts() {
        namespace p = ui::logging_prompts;
        p::set_critical([this](QWidget*, const QString&, const QString& text) { criticals << text; });
        p::set_question([this](QWidget*, const QString&, const QString& text, QMessageBox::StandardButton enter) {
            questions << text;
            question_defaults << enter;
            return answer;
        });
        p::set_save_file_name([this](QWidget*, const QString&, const QString&, const QString&) { return save_answer; });
        p::set_open_file_name([this](QWidget*, const QString&, const QString&, const QString&) { return open_answer; });
    }
    ~answered_prompts() {
        namespace p = ui::logging_prompts;
        p::set_critical({});
        p::set_question({});
        p::set_save_file_name({});
        p::set_open_file_name({});
    }
};

inline core::device_info make_device(const QString& serial, const QString& product, int channels,
                                     const QString& unit = QStringLiteral("°C")) {
    core::device_info d;
    d.serial = serial;
    d.product = product;
    d.model = product;
    for (int i = 0; i < channels; ++i) {
        core::channel_info c;
        c.id = serial + QStringLiteral(":%1").arg(i, 2, 10, QLatin1Char('0'));
        c.key = QStringLiteral("key%1").arg(i);
        c.label = QStringLiteral("Label %1").arg(i);
        c.description = QStringLiteral("Channel %1").arg(i);
        c.unit = unit;
        d.channels << c;
    }
    return d;
}

inline core::channel_snapshot reading(const QString& id, double value, const QString& unit,
                                      QDateTime when = QDateTime::currentDateTimeUtc()) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.value = value;
    s.unit = unit;
    s.timestamp = when;
    s.valid = true;
    return s;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The data lines of a log file, split into cells: the comment lines and the
// four header lines left out.
inline std::vector<QStringList> data_lines_of(const std::string& log) {
    const QString text = QString::fromStdString(log);
    std::vector<QStringList> lines;
    int header = 0;
    for (const QString& line : text.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1Char('#'))) continue;
        if (header < 4) {
            ++header;
            continue;
        }
        lines.push_back(line.split(QLatin1Char(',')));
    }
    return lines;
}

inline std::vector<QStringList> data_lines(const QString& file) { return data_lines_of(read_text(file.toStdString())); }

// A Logging tab test: the application, no stored settings, a configuration
// loaded from them, a folder of its own and a test poller a panel may take its
// devices and readings from.
class logging_tab_test : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        QSettings().clear();
        config = std::make_unique<core::app_config>();
        config->load();
        ASSERT_TRUE(dir.isValid());
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // Connects `panel` to the test poller, which announces device E1 of
    // `channels` channels; its rows are there on return.
    void connect_device(ui::logging_panel& panel, int channels) {
        panel.connect_poller(handle);
        Q_EMIT poller.device_added(make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), channels));
        QCoreApplication::processEvents();
    }

    answered_prompts prompts;
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    core::test_device_poller poller;
    core::poller_handle handle{&poller};
    QTemporaryDir dir;
};

// Calls send(stamp) every 20 ms of the clock, with that moment as the stamp:
// a late tick on a busy machine sends the moments it missed, so that no log
// interval goes without a reading.
class paced_feeder {
public:
    explicit paced_feeder(std::function<void(const QDateTime&)> send) : send_(std::move(send)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] { catch_up(); });
    }
    void start() {
        next_ = QDateTime::currentDateTimeUtc();
        timer_.start(20);
    }
    void stop() { timer_.stop(); }
    int sent() const { return sent_; }

private:
    void catch_up() {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (; next_ <= now; next_ = next_.addMSecs(20), ++sent_) send_(next_);
    }
    std::function<void(const QDateTime&)> send_;
    QTimer timer_;
    QDateTime next_;
    int sent_ = 0;
};

// A run at 0.1 s to `file` (overwritten), its time as epoch milliseconds and a
// missing reading as an empty cell; lines wait an hour for a reading, so that
// none is written for want of one on a busy machine, only once a later one came.
inline void set_paced_run(ui::logging_panel& panel, const QString& file) {
    panel.path_field()->setText(file);
    panel.file_exists_choice()->setCurrentIndex(0);
    panel.missing_data_choice()->setCurrentIndex(0);  // Empty
    panel.interval_field()->setValue(0.1);
    panel.timestamp_choice()->setCurrentIndex(5);  // epoch ms
    panel.set_grace_period(std::chrono::hours(1));
}

// The folder of the small disk while the current test runs on one (see
// rerun_on_small_disk), else null.
inline const char* small_disk() { return std::getenv("SORVIK_FULL_DISK"); }

// Runs the current test again in a user and mount namespace of its own, where
// a tmpfs of `size` (as the mount option gives it: "8k") is mounted at `disk`
// with `filler` bytes of it taken; small_disk() names the folder there. The
// rerun's result is checked here. False where the system has no such
// namespaces (the caller skips).
inline bool rerun_on_small_disk(const QString& disk, const QString& size, int filler) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
        return false;
    }
    EXPECT_TRUE(QDir().mkpath(disk));
    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SORVIK_FULL_DISK"), disk);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=\"$4\" tmpfs \"$1\" && head -c \"$5\" /dev/zero > \"$1/filler\" || exit 9; "
        "exec \"$2\" --gtest_filter=\"$3\"");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), disk,
                 QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                 QString::fromUtf8(info->test_suite_name()) + "." + info->name(), size, QString::number(filler)});
    EXPECT_TRUE(child.waitForFinished(sorvik::view::test::scaled_ms(180000)));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return true;
}

// The folder of the small disk while the current test runs on one. Else the
// test runs again on one (see rerun_on_small_disk), or is skipped where the
// system has no such namespaces, and null says that the test has ended.
inline const char* folder_on_small_disk(const QString& disk, const QString& size, int filler) {
    if (const char* folder = small_disk()) return folder;
    if (!rerun_on_small_disk(disk, size, filler)) {
        [] { GTEST_SKIP() << "no user and mount namespaces here"; }();
    }
    return nullptr;
}

// The push button of a widget that shows this text, or nullptr.
inline QPushButton* button_with_text(const QWidget& parent, const QString& text) {
    for (QPushButton* b : parent.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

}  // namespace sorvik::view::test
