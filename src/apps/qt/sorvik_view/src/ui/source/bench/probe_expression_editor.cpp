// Probe: how late a 5 ms GUI-thread timer fires while the expression editor
// checks a text that keeps the script engine busy inside one native call.
// Types the text key by key into a shown editor, runs until the check has been
// answered and the engine's thread has ended, and prints the timer's lateness
// (p50, p99, max). Not a test: run it by hand, e.g.
//   QT_QPA_PLATFORM=offscreen probe_expression_editor
//   probe_expression_editor --text "new Array(1e8).fill(1)" --limit 10
//   probe_expression_editor --on-gui-thread   (the check inline, for comparison)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QTimer>

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "view_test_env.hpp"

using sorvik::view::ui::evaluate_bounded;
using sorvik::view::ui::expression_checker;
using sorvik::view::ui::expression_editor;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication& app = sorvik::view::test::app();
    // The shared application was made with argv of its own: read ours.
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        args << QString::fromLocal8Bit(argv[i]);
    }
    QString text = QStringLiteral("'x'.repeat(1e9)");
    int limit_ms = 10;
    bool on_gui_thread = false;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--text") && i + 1 < args.size()) {
            text = args[++i];
        } else if (args[i] == QLatin1String("--limit") && i + 1 < args.size()) {
            limit_ms = args[++i].toInt();
        } else if (args[i] == QLatin1String("--on-gui-thread")) {
            on_gui_thread = true;
        } else {
            std::fprintf(stderr, "usage: %s [--text TEXT] [--limit MS] [--on-gui-thread]\n", argv[0]);
            return 2;
        }
    }

    sorvik::view::core::theme colours;
    // Inline mode leaves the editor's own check out (a debounce that never ends).
    expression_editor editor(on_gui_thread ? 1000000000 : 100, &colours);
    editor.set_eval_limit(limit_ms);
    editor.resize(400, 60);
    editor.show();
    editor.focus_input();

    constexpr int period_ms = 5;
    std::vector<double> lateness_ms;
    QElapsedTimer clock;
    qint64 last_ns = -1;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last_ns >= 0) {
            // Every tick due within a long gap counts, each late by what was
            // left of the gap at its due time, so a freeze is not one sample.
            const double gap = static_cast<double>(now - last_ns) / 1e6;
            lateness_ms.push_back(std::max(0.0, gap - period_ms));
            for (double due = 2.0 * period_ms; due <= gap; due += period_ms) {
                lateness_ms.push_back(gap - due);
            }
        }
        last_ns = now;
    });

    bool answered = false;
    qint64 answered_ms = -1;
    QString verdict;
    QObject::connect(&editor, &expression_editor::validation_failed, [&] {
        answered = true;
        answered_ms = clock.elapsed();
        verdict = QStringLiteral("refused: ") + editor.warning()->text().section(QLatin1Char('>'), -1).trimmed();
    });
    QObject::connect(&editor, &expression_editor::expression_committed, [&](const QString&) {
        answered = true;
        answered_ms = clock.elapsed();
        verdict = QStringLiteral("accepted");
    });

    clock.start();
    ticker.start(period_ms);
    qint64 typed_ms = 0;
    QTimer::singleShot(200, [&] {
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(editor.input_widget(), &press);
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(editor.input_widget(), &release);
        }
        typed_ms = clock.elapsed();
        if (on_gui_thread) {
            // What the editor used to do: the whole check inside the GUI thread.
            QTimer::singleShot(100, [&] {
                const auto check = evaluate_bounded(text, limit_ms);
                answered = true;
                answered_ms = clock.elapsed();
                verdict = check.ok ? QStringLiteral("accepted") : QStringLiteral("refused: ") + check.message;
            });
        }
    });

    // Until the answer is in and no engine thread is still busy, plus a moment.
    QTimer done_poll;
    qint64 quiet_since = -1;
    QObject::connect(&done_poll, &QTimer::timeout, [&] {
        auto* checker = editor.findChild<expression_checker*>();
        const bool busy = checker != nullptr && checker->running();
        if (answered && !busy) {
            if (quiet_since < 0) {
                quiet_since = clock.elapsed();
            } else if (clock.elapsed() - quiet_since > 300) {
                app.quit();
            }
        }
        if (clock.elapsed() > 120000) {
            std::fprintf(stderr, "gave up after 120 s\n");
            app.quit();
        }
    });
    done_poll.start(20);
    app.exec();

    std::printf("text: %s  limit: %d ms  mode: %s\n", text.toUtf8().constData(), limit_ms,
                on_gui_thread ? "check on the GUI thread" : "editor (worker thread)");
    std::printf("typed at %lld ms, answered at %lld ms (%s), ran %lld ms\n", static_cast<long long>(typed_ms),
                static_cast<long long>(answered_ms), verdict.toUtf8().constData(),
                static_cast<long long>(clock.elapsed()));
    std::printf("5 ms GUI timer lateness over %zu due ticks: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                lateness_ms.size(), percentile(lateness_ms, 0.50), percentile(lateness_ms, 0.99),
                lateness_ms.empty() ? 0.0 : *std::max_element(lateness_ms.begin(), lateness_ms.end()));
    return 0;
}
