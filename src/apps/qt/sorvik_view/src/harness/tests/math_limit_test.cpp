// The expression editor and the math processor judge an expression by the one
// configured evaluation limit ("/math/watchdog"): what the editor lets through
// runs in the processor, and what the limit forbids the editor refuses.
#include "sorvik/view/harness.hpp"

#include <signal.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>

#include "view_test_env.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace {

using namespace std::chrono_literals;
using sorvik::view::harness;
namespace t = sorvik::view::test;

bool process_exists(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Direct mode without devices, discovery or simulation, with the given limit.
sorvik::view::config with_limit(std::chrono::milliseconds limit) {
    sorvik::view::config c;
    c.connection_port = unused_port();
    c.probe_timeout = 2000ms;
    c.vareknet_enable_udp_scan = false;
    c.math_watchdog = limit;
    c.ui_expression_validate_debounce = 10ms;
    c.skip();
    return c;
}

// Runs for at least ms of wall time whatever the machine, then gives 1. The
// editor counts the processor time its check used, at most the wall time.
QString busy_for(int ms) { return QStringLiteral("var end = Date.now() + %1; while (Date.now() < end) {} 1").arg(ms); }
// Within the higher limit below on any machine.
const QString busy_200ms = busy_for(200);
// Busy for an hour: over the lower limit below on any machine that runs the
// check at all, and on one that does not, cut at the idle limit on the clock.
const QString busy_an_hour = busy_for(3'600'000);

struct verdict {
    bool committed = false;
    bool refused = false;
};

// Types the expression into a new math channel row and waits for the editor's verdict.
verdict type_into_new_row(sorvik::view::ui::math_card* card, const QString& expression, int bound_ms = 20000) {
    card->add()->click();
    EXPECT_FALSE(card->table_rows().isEmpty());
    auto* editor = card->table_rows().last().editor;
    verdict v;
    QObject::connect(editor, &sorvik::view::ui::expression_editor::expression_committed, editor,
                     [&v](const QString&) { v.committed = true; });
    QObject::connect(editor, &sorvik::view::ui::expression_editor::validation_failed, editor,
                     [&v] { v.refused = true; });
    editor->input_widget()->setPlainText(expression);
    EXPECT_TRUE(t::wait_until([&] { return v.committed || v.refused; }, bound_ms)) << "the editor gave no verdict";
    return v;
}

TEST(math_limit, a_limit_above_the_running_time_lets_editor_and_processor_both_run_it) {
    t::clear_settings();
    harness h;
    // Far above the 200 ms, and far above the fixed 10 ms the editor once used.
    ASSERT_TRUE(h.load(with_limit(std::chrono::milliseconds(t::scaled_ms(3000))), "log"));
    ASSERT_TRUE(h.run());
    auto* card = h.main_window()->sources()->math_channel_card();
    const verdict v = type_into_new_row(card, busy_200ms);
    EXPECT_TRUE(v.committed) << "the editor refused what the configured limit allows";
    EXPECT_FALSE(v.refused);
    if (v.committed) {
        const QString id = card->table_rows().last().id;
        const auto last = [&] { return card->table_rows().last().last; };
        // (a worker slow to answer on a busy machine is waited for, which the
        // row says meanwhile: that is no verdict)
        EXPECT_TRUE(t::wait_until([&] {
            return last().channel_id == id &&
                   (last().valid || (!last().error.isEmpty() &&
                                     !last().error.startsWith(QStringLiteral("Waiting for the math worker"))));
        })) << "the processor never evaluated it";
        EXPECT_TRUE(last().valid) << last().error.toStdString();
        EXPECT_DOUBLE_EQ(last().value, 1.0);
    }
    // The stop ends both math workers: the processor's and the editor's.
    qint64 processor_worker = 0;
    QMetaObject::invokeMethod(
        h.math(), [&] { processor_worker = h.math()->worker_process_id(); }, Qt::BlockingQueuedConnection);
    const qint64 checker_worker = card->checker()->worker_process_id();
    EXPECT_TRUE(process_exists(processor_worker));
    EXPECT_TRUE(process_exists(checker_worker));
    h.on_about_to_quit();
    EXPECT_FALSE(process_exists(processor_worker));
    EXPECT_FALSE(process_exists(checker_worker));
    t::clear_settings();
}

TEST(math_limit, a_limit_below_the_running_time_makes_the_editor_refuse_it) {
    t::clear_settings();
    harness h;
    ASSERT_TRUE(h.load(with_limit(20ms), "log"));
    ASSERT_TRUE(h.run());
    auto* card = h.main_window()->sources()->math_channel_card();
    // (within the idle limit of 30 s on the clock at the latest)
    const verdict v = type_into_new_row(card, busy_an_hour, 60000);
    EXPECT_TRUE(v.refused);
    EXPECT_FALSE(v.committed) << "the editor let through what the processor would cut short";
    h.on_about_to_quit();
    t::clear_settings();
}

}  // namespace
