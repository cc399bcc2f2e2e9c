// The conversion dialog: a fixture log converted with the preferences' options
// matches the converter's reference CSV; refusals, questions and closing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <QDir>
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
#include "sorvik/view/ui/log_conversion_dialog.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace fs = std::filesystem;
using sorvik::view::test::read_text;
using sorvik::view::test::wait_until;

namespace {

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
    EXPECT_EQ(dialog->status()->text(), "Done.");
    EXPECT_TRUE(prompts.questions.isEmpty());
    const std::string expected = read_text(fs::path(SORVIK_GOLDEN_DIR) / "semicolon_comma_4_p1_bom.csv");
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(read_text(output.toStdString()) == expected);
    EXPECT_TRUE(dialog->input_field()->isEnabled());
    EXPECT_TRUE(dialog->convert()->isEnabled());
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
    EXPECT_EQ(dialog->status()->text(), "Done.");
    EXPECT_NE(read_text(output.toStdString()), "keep me\n");
}

TEST_F(conversion_dialog_test, a_failed_conversion_keeps_the_confirmed_old_file) {
    const QString output = dir.filePath(QStringLiteral("old.csv"));
    const std::string old_csv(805, 'o');
    std::ofstream(output.toStdString(), std::ios::binary) << old_csv;
    const QString noise = dir.filePath(QStringLiteral("noise.bin"));
    std::string bytes;
    std::uint32_t x = 7;
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::ofstream(noise.toStdString(), std::ios::binary) << bytes;
    dialog->input_field()->setText(noise);
    dialog->output_field()->setText(output);
    prompts.answer = QMessageBox::Yes;
    convert_and_wait();
    EXPECT_EQ(prompts.questions.size(), 1);
    EXPECT_EQ(dialog->status()->text(), "Conversion failed. The input file is not a data log.");
    EXPECT_EQ(read_text(output.toStdString()), old_csv);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"log.bin", "noise.bin", "old.csv"}));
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
    const QString not_a_log = dir.filePath(QStringLiteral("notlog.bin"));
    std::ofstream(not_a_log.toStdString()) << std::string(200, 'x');
    const row rows[] = {
        {"furlong", input, "Cannot start the conversion. Unknown temperature unit \"furlong\"."},
        {"C", QString(), "Conversion failed. The input file does not exist."},
        {"C", not_a_log, "Conversion failed. The input file is not a data log."},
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
