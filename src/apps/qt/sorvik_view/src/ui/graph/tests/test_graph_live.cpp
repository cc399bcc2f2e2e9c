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

    // Broadcast scan off: nothing leaves this computer.
    auto poller = std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, /*sim_publish_interval=*/3000, 8, 0.2, 30000,
        sorvik::device::sim::utils::default_devices(), "celsius", "kpa", "mhz", "volt", "amp", "watt", "sensor_default",
        "sensor_default", "rh", "sensor_default", 101325.0, 33, 300);
    core::poller_handle handle(poller.get());
    QStringList ticked;
    // Ticked before the panel takes the device in, as the Sources tab's stored ticks are.
    handle.connect_device_added(&panel, [&](const core::device_info& info) {
        for (const core::channel_info& c : info.channels) {
            if (ticked.size() < 2 && !c.is_internal && !c.is_private) {
                config.set_graph_checked(c.id, true);
                ticked << c.id;
            }
        }
    });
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

    auto* plot = panel.plot_widget();
    int pixels = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    // The bar: at least 300 curve pixels right of the legend within 40 s.
    const bool drawn = sorvik::view::test::wait_until(
        [&] {
            if (ticked.size() < 2) {
                return false;
            }
            const QImage image = plot->grab().toImage();
            QRect area = plot->axisRect()->rect();
            const ui::legend_overlay* legend = panel.legend_widget();
            if (legend->isVisible()) {
                area.setLeft(std::max(area.left(), legend->geometry().right() + 1));
            }
            pixels = 0;
            for (const QString& id : std::as_const(ticked)) {
                pixels += curve_pixels(image, area, panel.pen_of(id).color());
            }
            return pixels >= 300;
        },
        40000);
    EXPECT_TRUE(drawn) << "curve pixels right of the legend: " << pixels << " after " << elapsed.elapsed() << " ms";
    ASSERT_EQ(ticked.size(), 2);
    for (const QString& id : std::as_const(ticked)) {
        // A working device: its curve never broke.
        const auto* s = panel.series_of(id);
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
