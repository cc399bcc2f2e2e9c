// The Graph View fed by the in-process sensor stack's simulated devices, drawn
// offscreen as the window draws it.

#include "view_test_env.hpp"

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/legend_overlay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcustomplot.h>

#include <QElapsedTimer>
#include <QSettings>

#include <atomic>
#include <memory>

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// Pixels of the curve's hue in the plot's canvas, right of the legend.
int curve_pixels(const QImage& image, const QRect& area, const QColor& colour) {
    int n = 0;
    const int hue = colour.toHsv().hsvHue();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor p = image.pixelColor(x, y).toHsv();
            const int dh = std::abs(p.hsvHue() - hue);
            n += p.hsvSaturation() > 60 && std::min(dh, 360 - dh) < 12 ? 1 : 0;
        }
    }
    return n;
}

// The direct poller with the in-process simulated devices publishing every
// `publish_ms`; broadcast scan off: nothing leaves this computer.
std::unique_ptr<core::direct_device_poller> simulated_devices(int publish_ms) {
    return std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, /*sim_publish_interval=*/publish_ms, 8, 0.2, 30000,
        sorvik::device::sim::utils::default_devices(), "celsius", "kpa", "mhz", "volt", "amp", "watt", "sensor_default",
        "sensor_default", "rh", "sensor_default", 101325.0, 33, 300);
}

// Curve pixels of the ticked channels in the plot's canvas, right of the legend.
int ticked_curve_pixels(const ui::graph_panel& panel, const QStringList& ticked) {
    auto* plot = panel.plot_widget();
    const QImage image = plot->grab().toImage();
    QRect area = plot->axisRect()->rect();
    const ui::legend_overlay* legend = panel.legend_widget();
    if (legend->isVisible()) {
        area.setLeft(std::max(area.left(), legend->geometry().right() + 1));
    }
    int pixels = 0;
    for (const QString& id : ticked) {
        pixels += curve_pixels(image, area, panel.pen_of(id).color());
    }
    return pixels;
}

// Ticks the first `n` channels a device brings, before the panel takes the
// device in, as the Sources tab's stored ticks are.
void tick_first_channels(core::poller_handle& handle, ui::graph_panel& panel, core::app_config& config,
                         QStringList& ticked, int n) {
    handle.connect_device_added(&panel, [&config, &ticked, n](const core::device_info& info) {
        for (const core::channel_info& c : info.channels) {
            if (ticked.size() < n && !c.is_internal && !c.is_private) {
                config.set_graph_checked(c.id, true);
                ticked << c.id;
            }
        }
    });
}

int values_of(const ui::graph::channel_series& s) {
    int n = 0;
    for (const QPointF* p = s.linear.points.live_begin(); p != s.linear.points.live_end(); ++p) {
        n += std::isnan(p->y()) ? 0 : 1;
    }
    return n;
}

}  // namespace

// Devices slower than the sample interval: simulated devices publish every
// 3,000 ms, two channels are ticked, every setting of the graph is its
// default (sample interval 1,000 ms). Both curves are drawn.
TEST(graph_live, devices_slower_than_the_sample_interval_are_drawn) {
    sorvik::view::test::app();
    QSettings().clear();
    core::app_config config(nullptr);
    ASSERT_EQ(config.graph_sample_interval().count(), 1000);
    core::theme theme;
    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.resize(1200, 700);
    panel.show();

    auto poller = simulated_devices(3000);
    core::poller_handle handle(poller.get());
    QStringList ticked;
    tick_first_channels(handle, panel, config, ticked, 2);
    panel.connect_poller(handle);
    // Times the poller marked a ticked channel not current (a machine too busy to
    // keep the device's pace): the one place a curve may break.
    std::atomic<int> marks{0};
    handle.bind_channels_updated(
        &panel,
        [&](const QString&, const QList<core::channel_snapshot>& snap) {
            for (const auto& s : snap) {
                marks += s.stale && ticked.contains(s.channel_id) ? 1 : 0;
            }
        },
        Qt::DirectConnection);
    ASSERT_TRUE(poller->start());

    int pixels = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    // The bar: at least 300 curve pixels right of the legend within 40 s.
    const bool drawn = sorvik::view::test::wait_until(
        [&] {
            if (ticked.size() < 2) {
                return false;
            }
            pixels = ticked_curve_pixels(panel, ticked);
            return pixels >= 300;
        },
        40000);
    EXPECT_TRUE(drawn) << "curve pixels right of the legend: " << pixels << " after " << elapsed.elapsed() << " ms";
    ASSERT_EQ(ticked.size(), 2);
    for (const QString& id : std::as_const(ticked)) {
        // A working device: its curve never broke.
        const auto* s = panel.series_of(id);
        ASSERT_NE(s, nullptr);
        int gaps = 0;
        for (const QPointF* p = s->linear.points.live_begin(); p != s->linear.points.live_end(); ++p) {
            gaps += std::isnan(p->y()) ? 1 : 0;
        }
        EXPECT_LE(gaps, marks.load()) << id.toStdString();
        EXPECT_TRUE(panel.is_shown(id)) << id.toStdString();
        EXPECT_GE(panel.curve_point_count(id), 2) << id.toStdString();
    }
    poller.reset();
}

// A device every 30 s: its first reading is drawn (as a point) as soon as the
// panel has sampled it, not 30 s later when a second one makes a line.
TEST(graph_live, the_first_reading_of_a_thirty_second_device_shows_at_once) {
    sorvik::view::test::app();
    QSettings().clear();
    core::app_config config(nullptr);
    core::theme theme;
    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.resize(1200, 700);
    panel.show();
    auto poller = simulated_devices(30'000);
    core::poller_handle handle(poller.get());
    QStringList ticked;
    tick_first_channels(handle, panel, config, ticked, 1);
    panel.connect_poller(handle);
    ASSERT_TRUE(poller->start());

    int pixels = 0;
    int values = 0;
    // Until the curve shows or a second reading came (which a line would need).
    ASSERT_TRUE(sorvik::view::test::wait_until(
        [&] {
            const auto* s = ticked.isEmpty() ? nullptr : panel.series_of(ticked.front());
            if (s == nullptr) {
                return false;
            }
            values = values_of(*s);
            pixels = ticked_curve_pixels(panel, ticked);
            return pixels > 0 || values >= 2;
        },
        40000));
    EXPECT_EQ(values, 1) << "drawn only once a second reading came";
    EXPECT_GT(pixels, 8);
    poller.reset();
}
