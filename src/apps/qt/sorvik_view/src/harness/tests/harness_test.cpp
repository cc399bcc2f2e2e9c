#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/harness.hpp"

#include <nlohmann/json.hpp>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "view_test_env.hpp"
#include "sorvik/common/config.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/device_poller.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/duration_limits.hpp"
#include "sorvik/view/ui/window.hpp"

namespace {

using sorvik::view::harness;

bool wait_for(const std::function<bool()>& pred, int bound_ms = 30000) {
    return sorvik::view::test::wait_until(pred, bound_ms);
}

quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A loaded record for direct mode without discovery or simulated devices.
sorvik::view::config direct_config() {
    sorvik::view::config c;
    c.connection_port = unused_port();
    c.probe_timeout = std::chrono::milliseconds(2000);
    c.vareknet_enable_udp_scan = false;
    c.skip();
    return c;
}

TEST(harness_version, rule) {
    struct row {
        int major, minor;
        bool ok;
    };
    const row rows[] = {{3, 8, true},   {3, 9, true},  {4, 0, true},   {10, 0, true},  {3, 7, false},
                        {2, 99, false}, {0, 0, false}, {-1, 8, false}, {3, -1, false}, {-3, -8, false}};
    for (const auto& r : rows) {
        EXPECT_EQ(harness::version_compatible(r.major, r.minor), r.ok) << r.major << "." << r.minor;
    }
}

TEST(harness_load, refuses_a_record_that_is_not_loaded_and_run_before_load) {
    sorvik::test_support::log_capture capture;
    harness h;
    EXPECT_FALSE(h.run());
    EXPECT_EQ(capture.count_containing("config not already loaded: skipping..."), 1U);
    EXPECT_FALSE(h.load(sorvik::view::config(), "log"));
    EXPECT_EQ(capture.count_containing("provided config(service(name=device, url=127.0.0.1:11395) loaded=false) is "
                                       "not loaded: skipping..."),
              1U);
}

TEST(harness_load, clamps_durations_where_it_takes_them_and_keeps_the_record) {
    sorvik::test_support::log_capture capture;
    sorvik::view::reset_duration_warnings();
    sorvik::view::config c = direct_config();
    c.math_interval = std::chrono::milliseconds(0);
    c.usb_libusb_events_processing_timeout = std::chrono::microseconds(4294967295LL);
    c.ui_render_interval = std::chrono::milliseconds(4294967295LL);
    c.direct_repeat_interval = std::chrono::milliseconds(-33);
    c.direct_stale_threshold = std::chrono::milliseconds(4294967295LL);
    harness h;
    ASSERT_TRUE(h.load(c, "log"));
    EXPECT_EQ(capture.count_containing("config value /math/interval = 0 ms"), 1U);
    EXPECT_EQ(capture.count_containing("config value /direct/service/usb/libusb_events_processing_timeout"), 1U);
    EXPECT_EQ(capture.count_containing("config value /ui/render_interval"), 1U);
    EXPECT_EQ(capture.count_containing("config value /direct/service/repeat_interval = -33 ms"), 1U);
    // The limited values are what the poller and the math processor got.
    auto* poller = qobject_cast<sorvik::view::core::device_poller*>(h.handle().poller);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->get_repeat_interval(), 1);
    EXPECT_EQ(poller->get_stale_threshold(), 2147483647);
    ASSERT_NE(h.math(), nullptr);
    EXPECT_EQ(h.math()->tick_interval(), 1);
    EXPECT_EQ(h.math()->eval_timeout(), 10);
    EXPECT_TRUE(h.direct_mode());
    EXPECT_TRUE(h.preferences()->direct_mode());
    EXPECT_TRUE(h.load(c, "log"));
    EXPECT_EQ(capture.count_containing("config is already loaded: skipping..."), 1U);
    h.on_about_to_quit();
}

// Bad numbers in the file: the poller and the math processor run on the keys'
// defaults, never on wrapped or clamped values.
TEST(harness_load, bad_numbers_in_the_file_reach_the_poller_and_math_processor_as_defaults) {
    sorvik::test_support::temp_folder folder;
    nlohmann::json document = sorvik::view::config().to_json();
    document["connection"]["port"] = unused_port();
    document["connection"]["probe_timeout"] = 2000;
    document["direct"]["service"]["vareknet"]["enable_udp_scan"] = false;
    document["direct"]["service"]["repeat_interval"] = -33;
    document["direct"]["service"]["stale_threshold"] = 1e12;
    document["math"]["interval"] = 0;
    document["math"]["watchdog"] = 1e300;
    folder.write("sorvik-view-config.json", document.dump(4));
    sorvik::test_support::log_capture capture;
    sorvik::view::config c;
    ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c));
    harness h;
    ASSERT_TRUE(h.load(c, "log"));
    auto* poller = qobject_cast<sorvik::view::core::device_poller*>(h.handle().poller);
    ASSERT_NE(poller, nullptr);
    EXPECT_EQ(poller->get_repeat_interval(), 33);
    EXPECT_EQ(poller->get_stale_threshold(), 300);
    ASSERT_NE(h.math(), nullptr);
    EXPECT_EQ(h.math()->tick_interval(), 33);
    EXPECT_EQ(h.math()->eval_timeout(), 10);
    for (const char* key :
         {"/direct/service/repeat_interval", "/direct/service/stale_threshold", "/math/interval", "/math/watchdog"}) {
        EXPECT_EQ(capture.count_containing(std::string("config value ") + key + " = "), 1U) << key;
    }
    h.on_about_to_quit();
}

TEST(harness_test_source, starting_twice_stops_the_first_source) {
    sorvik::test_support::log_capture capture;
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "log"));
    h.start_test_poller(sorvik::view::core::test_config());
    auto* first = h.test_poller();
    ASSERT_NE(first, nullptr);
    // A second start while the first runs: the first is stopped, not torn down running.
    h.start_test_poller(sorvik::view::core::test_config());
    EXPECT_NE(h.test_poller(), nullptr);
    h.stop_test_poller();
    EXPECT_EQ(h.test_poller(), nullptr);
    h.stop_test_poller();
    h.on_about_to_quit();
    EXPECT_EQ(capture.count_containing("on about to quit: gracefully finished"), 1U);
    EXPECT_EQ(capture.count_containing("did not finish"), 0U);
}

TEST(harness_start_failure, shows_the_box_and_marks_the_failure) {
    harness h;
    ASSERT_TRUE(h.load(direct_config(), "/some/log/file.log"));
    EXPECT_FALSE(h.start_failed());
    h.on_poller_start_failed(QStringLiteral("sim start failed"));
    EXPECT_TRUE(h.start_failed());
    auto* box = h.main_window()->findChild<QMessageBox*>(QStringLiteral("start_failed_box"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Start failed");
    EXPECT_EQ(box->text(), "sorvik-view failed to start: sim start failed");
    EXPECT_EQ(box->informativeText(),
              "Mend the cause and restart it. See the log file for details:\n/some/log/file.log");
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), "Exit");
    h.on_about_to_quit();
}

}  // namespace
