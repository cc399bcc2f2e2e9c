#pragma once
// The test build of the program (sorvik_view_shutdown_driver) reads commands,
// one a line, from standard input and carries them out on the running window
// as a user would, so that process-level tests can put the program's stop in
// front of targets that block:
//   log PATH         tick every logging source and start logging to PATH
//   close            close the main window
//   quit             click the main window's Quit button as a user does
//   png PATH         save the graph as a PNG image at PATH
//   convert IN OUT   convert the binary log IN to OUT in the conversion dialog
//   convert IN OUT hang   the same, with an output that stops answering once
//                    the conversion writes to it (as on a hung mount)
//   busy             keep the main thread busy: no event is handled any more
//   math EXPR        click Add of the math card and type EXPR as the new row's expression
//   rows             log the math card's rows
//   notice PATH      log what the "Settings and files" box says, and save a picture of it at PATH
// Each command logs "driver: " and what it did.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <QApplication>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDoubleSpinBox>
#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include "sorvik/view/harness.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/file_notice_box.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"
#include "sorvik/view/ui/network_panel.hpp"
#include "sorvik/view/ui/window.hpp"

extern "C" int sorvik_view_early_signal_linked();

namespace sorvik::view::testing {

class shutdown_driver : public QObject {
public:
    shutdown_driver(harness& h, QObject* parent)
        : QObject(parent), harness_(h), input_(0, QSocketNotifier::Read, this) {
        // Keeps the library whose initialiser may send an early signal.
        (void)sorvik_view_early_signal_linked();
        connect(&input_, &QSocketNotifier::activated, this, [this] { read_input(); });
        SORVIK_LOG_INFO("driver: ready");
    }

private:
    void read_input() {
        char buffer[4096];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            input_.setEnabled(false);
            return;
        }
        pending_.append(buffer, static_cast<int>(n));
        int end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
            pending_.remove(0, end + 1);
            // Each command on its own turn of the event loop: one may open a
            // modal dialog.
            QTimer::singleShot(0, this, [this, line] { run(line); });
        }
    }

    void run(const QString& line) {
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        ui::dashboard* window = harness_.main_window();
        if (words.isEmpty() || window == nullptr) {
            return;
        }
        const QString command = words.first();
        if (command == QLatin1String("log") && words.size() == 2) {
            ui::logging_panel* logging = window->logging();
            if (logging->source_rows().isEmpty()) {
                // The devices reach the tab a moment after they are found.
                QTimer::singleShot(100, this, [this, line] { run(line); });
                return;
            }
            for (const auto& row : logging->source_rows()) {
                if (row.check_box != nullptr) {
                    row.check_box->setChecked(true);
                }
            }
            logging->file_exists_choice()->setCurrentIndex(0);
            logging->interval_field()->setValue(0.1);
            logging->path_field()->setText(words.at(1));
            SORVIK_LOG_INFO("driver: starting the log");
            logging->start()->click();
            SORVIK_LOG_INFO("driver: logging {}", logging->running() ? "started" : "did not start");
        } else if (command == QLatin1String("close")) {
            SORVIK_LOG_INFO("driver: closing the window");
            window->close();
        } else if (command == QLatin1String("quit")) {
            // Through the window system, as a click of the user: a modal window
            // in front of the main window would swallow it.
            auto* button = window->findChild<QPushButton*>(QStringLiteral("quit_button"));
            if (button == nullptr || window->windowHandle() == nullptr) {
                SORVIK_LOG_INFO("driver: no Quit button");
                return;
            }
            SORVIK_LOG_INFO("driver: clicking Quit");
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                              button->mapTo(window, button->rect().center()));
            SORVIK_LOG_INFO("driver: Quit clicked");
        } else if (command == QLatin1String("png") && words.size() == 2) {
            window->graph()->export_png(words.at(1));
            SORVIK_LOG_INFO("driver: png save started");
        } else if (command == QLatin1String("convert") &&
                   (words.size() == 3 || (words.size() == 4 && words.at(3) == QLatin1String("hang")))) {
            const bool hang = words.size() == 4;
            auto* network = window->network();
            if (network == nullptr) {
                return;
            }
            // Filled in on a later turn of the event loop, which a modal dialog
            // would run itself.
            QTimer::singleShot(0, this, [input = words.at(1), output = words.at(2), hang] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (auto* dialog = qobject_cast<ui::log_conversion_dialog*>(w); dialog && dialog->isVisible()) {
                        if (hang) {
                            dialog->set_step_hook([](sorvik::datalog::convert::step now) {
                                if (now != sorvik::datalog::convert::step::writing_output) return;
                                SORVIK_LOG_INFO("driver: the conversion's output does not answer");
                                // Long past any test's bound, but not for ever.
                                std::this_thread::sleep_for(std::chrono::minutes(10));
                            });
                        }
                        dialog->input_field()->setText(input);
                        dialog->output_field()->setText(output);
                        // An existing output is replaced, as the user would confirm.
                        ui::logging_prompts::set_question(
                            [](QWidget*, const QString&, const QString& text, QMessageBox::StandardButton) {
                                SORVIK_LOG_INFO("driver: answered Yes to \"{}\"", text.toStdString());
                                return QMessageBox::Yes;
                            });
                        dialog->convert()->click();
                        ui::logging_prompts::set_question({});
                        SORVIK_LOG_INFO("driver: conversion {}",
                                        dialog->converting_now() ? "started" : "did not start");
                        return;
                    }
                }
                SORVIK_LOG_INFO("driver: no conversion dialog");
            });
            network->convert_log_button()->click();
        } else if (command == QLatin1String("math") && words.size() >= 2) {
            ui::math_card* card = window->sources()->math_channel_card();
            card->add()->click();
            const QString expression = line.section(QLatin1Char(' '), 1).trimmed();
            const auto& rows = card->table_rows();
            if (!rows.isEmpty() && rows.last().editor != nullptr) {
                rows.last().editor->set_expression(expression);
            }
            SORVIK_LOG_INFO("driver: math row {} added with \"{}\"",
                            card->defs().isEmpty() ? std::string("none") : card->defs().last().id.toStdString(),
                            expression.toStdString());
        } else if (command == QLatin1String("rows")) {
            for (const auto& def : window->sources()->math_channel_card()->defs()) {
                SORVIK_LOG_INFO("driver: math row {} \"{}\"", def.id.toStdString(), def.expression.toStdString());
            }
        } else if (command == QLatin1String("notice") && words.size() == 2) {
            file_notice_box* box = harness_.file_notes() != nullptr ? harness_.file_notes()->box() : nullptr;
            if (box == nullptr) {
                SORVIK_LOG_INFO("driver: no settings and files box");
                return;
            }
            SORVIK_LOG_INFO("driver: the box says: {} | {}", box->text().toStdString(), box->where().toStdString());
            box->grab().save(words.at(1));
        } else if (command == QLatin1String("busy")) {
            SORVIK_LOG_INFO("driver: the main thread is busy");
            // Long past any test's bound, but not for ever.
            const QDeadlineTimer end(600000);
            volatile unsigned long spin = 0;
            while (!end.hasExpired()) {
                spin = spin + 1;
            }
        }
    }

    harness& harness_;
    QSocketNotifier input_;
    QByteArray pending_;
};

}  // namespace sorvik::view::testing
