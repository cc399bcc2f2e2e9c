// The cost of the live path through the program as the harness wires it:
// readings reach the math processor on the thread that reports them, so the
// math thread wakes for its own tick alone, never once per reading.
#include "sorvik/view/harness.hpp"

#include <QScopeGuard>
#include <QSemaphore>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <chrono>

#include "view_test_env.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace {

using namespace std::chrono_literals;
using sorvik::view::harness;
namespace core = sorvik::view::core;
namespace t = sorvik::view::test;

quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Direct mode without USB devices or discovery; simulation is off here.
sorvik::view::config direct_config() {
    sorvik::view::config c;
    c.connection_port = unused_port();
    c.probe_timeout = 2000ms;
    c.vareknet_enable_udp_scan = false;
    c.skip();
    return c;
}

// Each way readings come in: the poller (here the simulated devices of
// direct mode) and the test source.
TEST(live_path, readings_reach_the_math_processor_while_its_thread_is_held) {
    for (const bool test_source : {false, true}) {
        SCOPED_TRACE(test_source ? "test source" : "poller");
        t::clear_settings();
        sorvik::view::config c = direct_config();
        c.sim_enable = !test_source;
        harness h;
        ASSERT_TRUE(h.load(c, "log"));
        ASSERT_TRUE(h.run());
        core::math_processor* math = h.math();
        ASSERT_NE(math, nullptr);

        // Hold the math thread: whatever is queued to it waits until the end.
        QSemaphore entered;
        QSemaphore release;
        const auto let_go = qScopeGuard([&] { release.release(); });
        QMetaObject::invokeMethod(
            math,
            [&entered, &release] {
                entered.release();
                release.acquire();
            },
            Qt::QueuedConnection);
        ASSERT_TRUE(entered.tryAcquire(1, t::scaled_ms(30000)));

        QString channel;
        if (test_source) {
            h.start_test_poller(core::test_config());
            channel = QStringLiteral("Test:00");
        } else {
            // The first simulated device to show up on the Sources tab.
            const auto& cards = h.main_window()->sources()->live_cards();
            ASSERT_TRUE(t::wait_until([&] { return !cards.isEmpty(); })) << "no simulated device appeared";
            ASSERT_FALSE(cards.first()->device().channels.isEmpty());
            channel = cards.first()->device().channels.first().id;
        }
        const QString reference = QLatin1Char('[') + channel + QLatin1Char(']');
        const auto has_reading = [math, &reference] {
            bool missing = false;
            math->substitute_channel_values(reference, missing);
            return !missing;
        };
        EXPECT_TRUE(t::wait_until(has_reading)) << channel.toStdString() << ": readings wait for the math thread";

        release.release();
        if (test_source) {
            h.stop_test_poller();
        }
        h.on_about_to_quit();
        t::clear_settings();
    }
}

}  // namespace
