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

// Direct mode without devices, discovery or simulation.
sorvik::view::config direct_config() {
    sorvik::view::config c;
    c.connection_port = unused_port();
    c.probe_timeout = 2000ms;
    c.vareknet_enable_udp_scan = false;
    c.skip();
    return c;
}

TEST(live_path, test_source_readings_reach_the_math_processor_while_its_thread_is_held) {
    t::clear_settings();
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "log"));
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

    h.start_test_poller(core::test_config());
    const auto has_reading = [math] {
        bool missing = false;
        math->substitute_channel_values(QStringLiteral("[Test:00]"), missing);
        return !missing;
    };
    EXPECT_TRUE(t::wait_until(has_reading)) << "readings wait for the math thread";

    release.release();
    h.stop_test_poller();
    h.on_about_to_quit();
    t::clear_settings();
}

}  // namespace
