// Shows the math card under a display server while one of its expressions is
// still being checked, for a screenshot taken from outside (the screen-grab
// tool). Not a test. Usage: math_editor_demo light|dark [limit_ms]
// Prints "checking" once the editor shows that its check runs, and quits after
// the check has been answered and a moment has passed.

#include <cstdio>

#include <QApplication>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;

int main(int argc, char** argv) {
    const bool dark = argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("dark");
    const int limit_ms = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5000;
    QApplication& app = t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    core::theme theme;
    core::app_config config(nullptr);
    config.set_dark_mode(dark);
    theme.apply(dark);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Math Channels"));
    auto* layout = new QVBoxLayout(&window);
    auto* card = new ui::math_card(&config, 300, &theme, &window);
    layout->addWidget(card);
    layout->addStretch();
    // A raised "/math/watchdog": the slow text below is checked for that long.
    card->set_eval_limit(limit_ms);
    card->set_flexible_column_width(260);
    card->add()->click();
    card->add()->click();
    window.resize(1280, 260);
    window.move(0, 0);
    window.show();

    const auto rows = card->table_rows();
    rows.at(0).editor->set_expression(QStringLiteral("2 * 21"));
    rows.at(1).editor->focus_input();
    rows.at(1).editor->set_expression(QStringLiteral("'x'.repeat(1e9)"));

    bool told = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* editor = rows.at(1).editor;
        if (!told && editor->checking_notice_shown()) {
            told = true;
            std::printf("checking\n");
            std::fflush(stdout);
        }
        if (told && !editor->checking()) {
            QTimer::singleShot(500, &app, &QApplication::quit);
            poll.stop();
        }
    });
    poll.start(10);
    QTimer::singleShot(120000, &app, &QApplication::quit);
    return app.exec();
}
