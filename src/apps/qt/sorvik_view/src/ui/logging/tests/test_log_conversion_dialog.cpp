// The conversion dialog: a fixture log converted with the preferences' options
// matches the converter's reference CSV; refusals, questions and closing.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "golden_fixture.hpp"
#include "logging_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/test_support/lock_holder_process.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace fs = std::filesystem;
using sorvik::view::test::read_text;
using sorvik::view::test::wait_until;

namespace {

// The fixture log is made of every kind of reading, 573 of which do not convert
// to their column's unit: a whole conversion of it says so.
const char* const fixture_done =
    "Converted, but not everything could be: 573 readings do not convert to their column's unit: they are "
    "written as error readings are.";

class conversion_dialog_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        QSettings().clear();
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        config = std::make_unique<core::app_config>();
        config->load();
        // The options of the reference file semicolon_comma_4_p1_bom.
        config->set_display_digits(4);
        config->set_temperature_unit(QStringLiteral("C"));
        config->set_pressure_unit(QStringLiteral("hPa"));
        config->set_logger_separator(1);
        config->set_logger_decimal_point(2);
        config->set_logger_error_policy(1);
        ASSERT_TRUE(dir.isValid());
        input = dir.filePath(QStringLiteral("log.bin"));
        sorvik::test::golden::write_fixture(input.toStdString());
        dialog = std::make_unique<ui::log_conversion_dialog>(config.get(), true, &theme);
        dialog->show();
    }

    void convert_and_wait() {
        dialog->convert()->click();
        ASSERT_TRUE(wait_until([&] { return !dialog->converting_now(); }, 60000));
    }

    sorvik::view::test::answered_prompts prompts;
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    QTemporaryDir dir;
    QString input;
    std::unique_ptr<ui::log_conversion_dialog> dialog;
};

TEST_F(conversion_dialog_test, fixture_log_matches_reference_csv) {
    const QString output = dir.filePath(QStringLiteral("out.csv"));
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(output);
    convert_and_wait();
    EXPECT_EQ(dialog->status()->text(), fixture_done);
    EXPECT_TRUE(prompts.questions.isEmpty());
    const std::string expected = read_text(fs::path(SORVIK_GOLDEN_DIR) / "semicolon_comma_4_p1_bom.csv");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(read_text(output.toStdString()) == expected);
    EXPECT_TRUE(dialog->input_field()->isEnabled());
    EXPECT_TRUE(dialog->convert()->isEnabled());
}

// The checkout's own far_timestamps.bin converts, but its start and its row's
// time are out of the clock's range and its interval is 0: the dialog says
// so, not a bare "Done.".
TEST_F(conversion_dialog_test, says_what_could_not_be_converted) {
    const QString output = dir.filePath(QStringLiteral("far.csv"));
    dialog->input_field()->setText(QString::fromUtf8(SORVIK_DATALOG_CORPUS "/far_timestamps.bin"));
    dialog->output_field()->setText(output);
    convert_and_wait();
    EXPECT_EQ(dialog->status()->text(),
              "Converted, but not everything could be: The log's start time is out of the clock's range: the "
              "Created line gives no time. The log gives no interval (0 s). 1 of the rows have a time out of the "
              "clock's range: their time cells are empty.");
    EXPECT_TRUE(fs::exists(output.toStdString()));
}

TEST_F(conversion_dialog_test, existing_output_is_kept_unless_confirmed) {
    const QString output = dir.filePath(QStringLiteral("old.csv"));
    std::ofstream(output.toStdString()) << "keep me\n";
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(output);
    prompts.answer = QMessageBox::No;
    dialog->convert()->click();
    EXPECT_FALSE(dialog->converting_now());
    ASSERT_EQ(prompts.questions.size(), 1);
    EXPECT_TRUE(prompts.questions.front().contains(output));
    EXPECT_EQ(read_text(output.toStdString()), "keep me\n");

    prompts.answer = QMessageBox::Yes;
    convert_and_wait();
    EXPECT_EQ(dialog->status()->text(), fixture_done);
    EXPECT_NE(read_text(output.toStdString()), "keep me\n");
}

TEST_F(conversion_dialog_test, a_failed_conversion_keeps_the_confirmed_old_file) {
    const QString output = dir.filePath(QStringLiteral("old.csv"));
    const std::string old_csv(805, 'o');
    std::ofstream(output.toStdString(), std::ios::binary) << old_csv;
    // A data log whose header is cut while the question is open: it passed
    // the look before the question, and fails in the conversion.
    const QString cut = dir.filePath(QStringLiteral("cut.bin"));
    const std::string whole = read_text(input.toStdString());
    std::ofstream(cut.toStdString(), std::ios::binary) << whole;
    ui::logging_prompts::set_question([&](QWidget*, const QString&, const QString& text, QMessageBox::StandardButton) {
        prompts.questions << text;
        std::ofstream(cut.toStdString(), std::ios::binary | std::ios::trunc) << whole.substr(0, 24);
        return QMessageBox::Yes;
    });
    dialog->input_field()->setText(cut);
    dialog->output_field()->setText(output);
    convert_and_wait();
    EXPECT_EQ(prompts.questions.size(), 1);
    EXPECT_TRUE(dialog->status()->text().startsWith("Conversion failed. The data log header"))
        << dialog->status()->text().toStdString();
    EXPECT_EQ(read_text(output.toStdString()), old_csv);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"cut.bin", "log.bin", "old.csv"}));
}

// A log of its header alone would replace the file with header lines: the
// question says that no row comes, and Enter (No) keeps the file. Rows in the
// input (whole, or with a last row cut short) ask the plain question, Yes for Enter.
TEST_F(conversion_dialog_test, a_log_without_rows_asks_before_replacing_a_file_with_no_as_the_default) {
    struct row {
        const char* name;
        int rows;
        int cut;  // bytes the last row loses
        bool says_no_rows;
    };
    const row rows[] = {
        {"header alone", 0, 0, true},
        {"one row", 1, 0, false},
        {"two rows, the last cut", 2, 5, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sorvik::test::datalog_writer w;
        w.start_time = 1'700'000'000'000'000;
        w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}}});
        for (int i = 0; i < r.rows; ++i) {
            w.add_row(w.start_time + i * 1'000'000LL, {sorvik::test::fixture_reading::of_float(0x01, 20.0f + i)});
        }
        w.rows.resize(w.rows.size() - r.cut);
        const QString log = dir.filePath(QStringLiteral("rows.bin"));
        w.write(log.toStdString());
        const QString output = dir.filePath(QStringLiteral("mine.csv"));
        std::ofstream(output.toStdString(), std::ios::binary | std::ios::trunc) << "a,b\r\n1,2\r\n";
        prompts.questions.clear();
        prompts.question_defaults.clear();
        prompts.answer = QMessageBox::No;
        dialog->input_field()->setText(log);
        dialog->output_field()->setText(output);
        dialog->convert()->click();
        EXPECT_FALSE(dialog->converting_now());
        ASSERT_EQ(prompts.questions.size(), 1) << dialog->status()->text().toStdString();
        EXPECT_EQ(prompts.questions[0].contains(QStringLiteral("holds no rows")), r.says_no_rows)
            << prompts.questions[0].toStdString();
        EXPECT_EQ(prompts.question_defaults[0], r.says_no_rows ? QMessageBox::No : QMessageBox::Yes);
        EXPECT_EQ(read_text(output.toStdString()), "a,b\r\n1,2\r\n");
    }
}

TEST_F(conversion_dialog_test, an_input_cut_inside_a_row_says_how_many_rows_were_converted) {
    sorvik::test::datalog_writer w;
    w.start_time = 1'700'000'000'000'000;
    w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}}});
    for (int row = 0; row < 3; ++row) {
        w.add_row(w.start_time + row * 1'000'000LL, {sorvik::test::fixture_reading::of_float(0x01, 20.0f + row)});
    }
    w.rows.resize(w.rows.size() - 5);  // the third row loses its last bytes
    const QString cut = dir.filePath(QStringLiteral("cut.bin"));
    w.write(cut.toStdString());
    const QString output = dir.filePath(QStringLiteral("cut.csv"));
    dialog->input_field()->setText(cut);
    dialog->output_field()->setText(output);
    convert_and_wait();
    EXPECT_EQ(dialog->status()->text(),
              "Converted, but the input file ended early, in the middle of a row. Complete rows converted: 2; the "
              "incomplete last row is left out.");
    const std::string text = read_text(output.toStdString());
    EXPECT_NE(text.find("22:13:21 2023; 21,0000\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("22:13:22"), std::string::npos) << text;
    EXPECT_TRUE(dialog->convert()->isEnabled());
    // The dialog grows for the message's lines instead of squeezing the fields.
    const auto laid_out = [&] {
        return dialog->input_field()->height() >= dialog->input_field()->minimumSizeHint().height() &&
               dialog->output_field()->height() >= dialog->output_field()->minimumSizeHint().height() &&
               dialog->status()->height() >= dialog->status()->heightForWidth(dialog->status()->width());
    };
    EXPECT_TRUE(wait_until(laid_out, 2000))
        << "fields " << dialog->input_field()->height() << " and " << dialog->output_field()->height()
        << " px high, message " << dialog->status()->height() << " of "
        << dialog->status()->heightForWidth(dialog->status()->width()) << " px";
}

TEST_F(conversion_dialog_test, a_read_only_output_is_refused_before_the_question) {
    // Read-only by its mode: refused also for root, whom the system would let write it.
    const QString output = dir.filePath(QStringLiteral("kept.csv"));
    std::ofstream(output.toStdString()) << "keep me\n";
    fs::permissions(output.toStdString(), fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(output);
    prompts.answer = QMessageBox::Yes;
    dialog->convert()->click();
    EXPECT_FALSE(dialog->converting_now());
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_EQ(dialog->status()->text(),
              "The output file cannot be written: it is read-only. Choose another output file.");
    EXPECT_EQ(read_text(output.toStdString()), "keep me\n");
    EXPECT_TRUE(dialog->convert()->isEnabled());
}

// A log that another program writes (a run of another copy) is refused before
// the question, and left as it is.
TEST_F(conversion_dialog_test, an_output_another_program_writes_is_refused_before_the_question) {
    const QString output = dir.filePath(QStringLiteral("running.csv"));
    std::ofstream(output.toStdString()) << "a running log\n";
    sorvik::test_support::lock_holder_process other(output.toStdString());
    ASSERT_TRUE(other.held());
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(output);
    prompts.answer = QMessageBox::Yes;
    dialog->convert()->click();
    EXPECT_FALSE(dialog->converting_now());
    EXPECT_TRUE(prompts.questions.isEmpty());
    const QString said = dialog->status()->text();
    EXPECT_TRUE(
        said.startsWith(QStringLiteral("Another program is writing the output file (process %1").arg(other.pid())))
        << said.toStdString();
    EXPECT_TRUE(said.endsWith(QStringLiteral(" Choose another output file."))) << said.toStdString();
    EXPECT_EQ(read_text(output.toStdString()), "a running log\n");
    EXPECT_TRUE(dialog->convert()->isEnabled());
}

TEST_F(conversion_dialog_test, input_as_output_is_refused_before_starting) {
    const std::string before = read_text(input.toStdString());
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(dir.path() + QStringLiteral("/./log.bin"));
    dialog->convert()->click();
    EXPECT_FALSE(dialog->converting_now());
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_TRUE(dialog->status()->text().contains("The output file is the input file."));
    EXPECT_EQ(read_text(input.toStdString()), before);
}

TEST_F(conversion_dialog_test, failures_show_the_converter_reason) {
    struct row {
        const char* temperature;
        QString input;
        const char* text;
    };
    const row rows[] = {
        {"furlong", input, "Cannot start the conversion. Unknown temperature unit \"furlong\"."},
    };
    for (const row& r : rows) {
        config->set_temperature_unit(QString::fromUtf8(r.temperature));
        dialog->input_field()->setText(r.input);
        dialog->output_field()->setText(dir.filePath(QStringLiteral("failed.csv")));
        QFile::remove(dir.filePath(QStringLiteral("failed.csv")));
        convert_and_wait();
        EXPECT_EQ(dialog->status()->text(), QString::fromUtf8(r.text));
        EXPECT_TRUE(dialog->convert()->isEnabled());
        EXPECT_EQ(dialog->input_field()->text(), r.input);  // kept for a retry
    }
}

// The input is looked at before anything is asked or started: an existing
// output is not offered for overwriting for an input that cannot be converted.
TEST_F(conversion_dialog_test, the_input_is_checked_before_the_overwrite_question) {
    const QString output = dir.filePath(QStringLiteral("old.csv"));
    std::ofstream(output.toStdString()) << "keep me\n";
    const QString not_a_log = dir.filePath(QStringLiteral("notlog.bin"));
    std::ofstream(not_a_log.toStdString()) << std::string(200, 'x');
    const QString pipe = dir.filePath(QStringLiteral("pipe.bin"));
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    // A data log cut inside its header: the start looks right, the rest is missing.
    const QString cut = dir.filePath(QStringLiteral("cut.bin"));
    std::ofstream(cut.toStdString(), std::ios::binary) << read_text(input.toStdString()).substr(0, 24);
    // A whole header and 2 bytes of its first row: no row to convert, and Yes
    // would put a CSV of the header alone in the place of the old file.
    sorvik::test::datalog_writer header;
    header.start_time = 1'700'000'000'000'000;
    header.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}}});
    const QString no_row = dir.filePath(QStringLiteral("no_row.bin"));
    std::ofstream(no_row.toStdString(), std::ios::binary)
        << header.header() + sorvik::test::datalog_writer::row(header.start_time,
                                                               {sorvik::test::fixture_reading::of_float(0x01, 20.0f)})
                                 .substr(0, 2);
    struct input_case {
        QString input;
        const char* text;
    };
    const input_case cases[] = {
        {QString(), "The input file does not exist. Choose another input file."},
        {dir.filePath(QStringLiteral("absent.bin")), "The input file does not exist. Choose another input file."},
        {not_a_log, "The input file is not a data log. Choose another input file."},
        {dir.path(), "The input is not a file: it is a folder, a pipe or a device. Choose another input file."},
        {pipe, "The input is not a file: it is a folder, a pipe or a device. Choose another input file."},
        {cut, "The data log header is incomplete. Choose another input file."},
        {no_row, "The data log holds no complete row: it ends 2 bytes into its first row. Choose another input file."},
    };
    prompts.answer = QMessageBox::Yes;
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        dialog->input_field()->setText(c.input);
        dialog->output_field()->setText(output);
        dialog->convert()->click();
        EXPECT_FALSE(dialog->converting_now());
        EXPECT_TRUE(prompts.questions.isEmpty());
        EXPECT_EQ(dialog->status()->text(), QString::fromUtf8(c.text));
        EXPECT_TRUE(dialog->convert()->isEnabled());
        EXPECT_EQ(dialog->input_field()->text(), c.input);  // kept for a retry
    }
    EXPECT_EQ(read_text(output.toStdString()), "keep me\n");
}

// A pipe nobody reads, a folder or a device as output is refused at once,
// before the question: its open would hold the conversion for ever (the
// window greyed out with no way on). The pipe has no reader here: a
// conversion that opened it would hang.
TEST_F(conversion_dialog_test, a_pipe_folder_or_device_as_output_is_refused_at_once) {
    const QString pipe = dir.filePath(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder.csv"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList outputs{pipe, folder};
    // A device of its own where the system lets one be made: never one under
    // /dev, which a dialog that wrongly took it for a file would replace.
    const QString device = dir.filePath(QStringLiteral("device.csv"));
    if (::mknod(device.toLocal8Bit().constData(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) outputs << device;
    prompts.answer = QMessageBox::Yes;
    for (const QString& output : outputs) {
        SCOPED_TRACE(output.toStdString());
        dialog->input_field()->setText(input);
        dialog->output_field()->setText(output);
        dialog->convert()->click();
        EXPECT_FALSE(dialog->converting_now());
        EXPECT_TRUE(prompts.questions.isEmpty());
        EXPECT_EQ(dialog->status()->text(),
                  "The output is not a file: it is a folder, a pipe or a device. Choose another output file.");
        EXPECT_TRUE(dialog->convert()->isEnabled());
        EXPECT_TRUE(dialog->output_field()->isEnabled());
    }
    EXPECT_EQ(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
        outputs.size() == 3 ? (QStringList{"device.csv", "folder.csv", "log.bin", "pipe.csv"})
                            : (QStringList{"folder.csv", "log.bin", "pipe.csv"}));
    EXPECT_FALSE(QFileInfo(device).isFile());
}

// A file that stops answering (a hung mount; here a conversion's step that
// does not return until the test lets it): the window says what the
// conversion waits for while it runs; once closed and opened again it no
// longer waits for it, says what it still waits for, refuses its files and
// converts others; when the stopped conversion ends at last, it says so and
// the old output is as it was.
TEST_F(conversion_dialog_test, a_stopped_conversion_that_hangs_never_holds_the_window) {
    using step = sorvik::datalog::convert::step;
    const QString hung = dir.filePath(QStringLiteral("hung.csv"));
    std::ofstream(hung.toStdString(), std::ios::binary) << "keep me\n";
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int hanging = 0;
    QThread* hangs = nullptr;  // the first conversion's thread
    dialog->set_wait_note_after(300);
    dialog->set_step_hook([&](step now) {
        if (now != step::writing_output) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (hangs == nullptr) hangs = QThread::currentThread();
        if (QThread::currentThread() != hangs) return;
        ++hanging;
        changed.notify_all();
        // Bounded: a failing test still ends.
        changed.wait_for(lock, std::chrono::seconds(120), [&] { return released; });
    });
    const auto release = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    };
    struct guard {
        std::function<void()> f;
        ~guard() { f(); }
    } releases_at_the_end{release};

    prompts.answer = QMessageBox::Yes;
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(hung);
    dialog->convert()->click();
    ASSERT_TRUE(dialog->converting_now());
    EXPECT_EQ(dialog->status()->text(), QString::fromUtf8("Converting\u2026"));

    // While it runs: what it waits for, and the way out.
    const QString still =
        QStringLiteral("Still writing the output file %1: the system has not answered for ").arg(hung);
    EXPECT_TRUE(wait_until([&] { return dialog->status()->text().startsWith(still); }, 30000))
        << dialog->status()->text().toStdString();
    EXPECT_TRUE(dialog->status()->text().endsWith("Close this window to stop the conversion."));
    EXPECT_FALSE(dialog->convert()->isEnabled());

    dialog->close();
    dialog->show();
    EXPECT_FALSE(dialog->converting_now());
    EXPECT_EQ(dialog->stopped_still_running(), 1);
    const QString waits = QStringLiteral(
                              "A conversion stopped earlier has not ended: it is still writing the output file %1, "
                              "and the system does not answer. A new conversion can start, with other files.")
                              .arg(hung);
    EXPECT_EQ(dialog->status()->text(), waits);
    EXPECT_TRUE(dialog->convert()->isEnabled());
    EXPECT_TRUE(dialog->input_field()->isEnabled());
    EXPECT_TRUE(dialog->input_field()->text().isEmpty());

    // Its file: refused, with the reason, before any question.
    prompts.questions.clear();  // the first conversion's, about hung.csv
    dialog->input_field()->setText(input);
    dialog->output_field()->setText(hung);
    dialog->convert()->click();
    EXPECT_FALSE(dialog->converting_now());
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_EQ(dialog->status()->text(),
              QStringLiteral("A conversion stopped earlier is still writing the output file %1, and the system does "
                             "not answer. %1 cannot be used until it ends: choose another file.")
                  .arg(hung));

    // Another file converts.
    const QString other = dir.filePath(QStringLiteral("other.csv"));
    dialog->output_field()->setText(other);
    convert_and_wait();
    EXPECT_EQ(dialog->status()->text(), fixture_done);
    EXPECT_EQ(read_text(other.toStdString()).rfind("\xEF\xBB\xBF# Created: ", 0), 0u);

    // Twice: still not stuck, and still said.
    dialog->close();
    dialog->show();
    EXPECT_EQ(dialog->status()->text(), waits);
    EXPECT_TRUE(dialog->convert()->isEnabled());

    // The file answers again: the stopped conversion ends, and leaves the old file.
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(hanging, 1);
    }
    release();
    EXPECT_TRUE(wait_until([&] { return dialog->stopped_still_running() == 0; }, 30000));
    EXPECT_TRUE(wait_until(
        [&] { return dialog->status()->text() == QStringLiteral("The conversion stopped earlier has ended."); }, 30000))
        << dialog->status()->text().toStdString();
    EXPECT_EQ(read_text(hung.toStdString()), "keep me\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"hung.csv", "log.bin", "other.csv"}));
}

TEST_F(conversion_dialog_test, separator_conflict_and_reopening) {
    config->set_logger_separator(0);
    dialog->hide();
    dialog->input_field()->setText(input);
    dialog->show();
    EXPECT_TRUE(dialog->input_field()->text().isEmpty());
    EXPECT_TRUE(dialog->separator_warning_label()->isVisible());
    EXPECT_FALSE(dialog->convert()->isEnabled());
    config->set_logger_decimal_point(1);
    dialog->hide();
    dialog->show();
    EXPECT_FALSE(dialog->separator_warning_label()->isVisible());
    EXPECT_TRUE(dialog->convert()->isEnabled());
}

TEST_F(conversion_dialog_test, browse_output_completes_the_name) {
    prompts.save_answer = dir.filePath(QStringLiteral("data"));
    dialog->on_browse_output();
    EXPECT_EQ(dialog->output_field()->text(), dir.filePath(QStringLiteral("data.csv")));
    prompts.save_answer = dir.filePath(QStringLiteral("DATA.CSV"));
    dialog->on_browse_output();
    EXPECT_EQ(dialog->output_field()->text(), dir.filePath(QStringLiteral("DATA.CSV")));
    prompts.open_answer = input;
    dialog->on_browse_input();
    EXPECT_EQ(dialog->input_field()->text(), input);
}

// Escape, the window's close and the dialog's end (its owner goes) each stop a
// running conversion: the dialog goes at once, the old CSV stays as it was and
// nothing is left beside it.
TEST_F(conversion_dialog_test, closing_stops_a_running_conversion) {
    // Long enough that the conversion still runs when the dialog is closed.
    sorvik::test::datalog_writer w;
    w.start_time = 1'700'000'000'000'000;
    w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}, {4, 1}, {21, 1}}});
    for (int row = 0; row < 200000; ++row) {
        w.add_row(w.start_time + row * 1'000'000LL, {sorvik::test::fixture_reading::of_float(0x01, 20.0f + row % 7),
                                                     sorvik::test::fixture_reading::of_float(0x04, 50.0f),
                                                     sorvik::test::fixture_reading::of_float(0x09, 101325.0f)});
    }
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    w.write(big.toStdString());
    const QString output = dir.filePath(QStringLiteral("big.csv"));
    enum class how { escape, close, destroy };
    for (const how way : {how::escape, how::close, how::destroy}) {
        SCOPED_TRACE(way == how::escape ? "Escape" : way == how::close ? "window closed" : "dialog destroyed");
        if (!dialog) {
            dialog = std::make_unique<ui::log_conversion_dialog>(config.get(), true, &theme);
        }
        dialog->show();
        std::ofstream(output.toStdString(), std::ios::binary) << "keep me\n";
        dialog->input_field()->setText(big);
        dialog->output_field()->setText(output);
        prompts.answer = QMessageBox::Yes;
        dialog->convert()->click();
        ASSERT_TRUE(dialog->converting_now());
        switch (way) {
        case how::escape: QTest::keyClick(dialog.get(), Qt::Key_Escape); break;
        case how::close: dialog->close(); break;
        case how::destroy: dialog.reset(); break;  // returns once the thread has ended
        }
        if (dialog) {
            EXPECT_FALSE(dialog->isVisible());
            ASSERT_TRUE(wait_until([&] { return !dialog->converting_now(); }, 60000));
            EXPECT_EQ(dialog->status()->text(), "Conversion stopped. The output file is as it was.");
        }
        const std::string kept = read_text(output.toStdString());
        EXPECT_TRUE(kept == "keep me\n") << "the output now holds " << kept.size() << " bytes";
        EXPECT_EQ(
            QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name).join(QLatin1Char(' ')).toStdString(),
            "big.bin big.csv log.bin");
    }
}

}  // namespace
