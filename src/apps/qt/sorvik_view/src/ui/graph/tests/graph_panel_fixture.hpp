/*
 * Builds plain device and reading records and hands them straight to the panel's own slots, so a
 * test needs no poller or timer: it calls the sample tick itself. The fixture makes a fresh config
 * and panel for each test; a test then shows a channel, feeds readings under the same channel id,
 * and sends mouse or wheel events to the plot widget. The axis helpers ask the ticker directly, so
 * they judge label text without reading pixels.
 */
#pragma once
// What the graph panel's tests share: events sent to a widget, devices and
// readings, a panel shown offscreen, and the tick labels of an axis.

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/image_plot.hpp"
#include "sorvik/view/ui/graph/point_budget.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"
#include "sorvik/view/ui/legend_overlay.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QMenu>
#include <QAction>
#include <QTimeZone>
#include <QWheelEvent>

#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>

namespace sorvik::view::test::graph_fixture {

using namespace sorvik::view;

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Delivers the event at once through sendEvent, so the widget's handlers have run when this
// returns. `button` is the one that changed and `buttons` those held afterwards: a left press
// passes LeftButton for both, a release passes LeftButton and NoButton.
inline void send_mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPointF global = w->mapToGlobal(QPointF(local));
    QMouseEvent e(type, QPointF(local), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void send_wheel(QWidget* w, QPoint local, int delta) {
    const QPointF global = w->mapToGlobal(QPointF(local));
    // The pixel delta stays null and `delta` goes into the vertical angle delta, in eighths of a
    // degree: 120 is one notch of a common wheel, 15 degrees.
    QWheelEvent e(QPointF(local), global, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(w, &e);
}

// Channels are numbered from 0, and their ids come from make_channel_id, so readings must use ids
// made the same way to match.
inline core::device_info device(const QString& serial, int n_channels, const QString& gateway = {}) {
    core::device_info info;
    info.serial = serial;
    info.gateway_serial = gateway;
    for (int i = 0; i < n_channels; ++i) {
        core::channel_info ch;
        ch.id = core::make_channel_id(serial, i);
        ch.description = QStringLiteral("Channel %1").arg(i);
        info.channels << ch;
    }
    return info;
}

inline core::channel_snapshot snapshot(const QString& id, double t_ms, double v, bool valid = true,
                                       const QString& unit = {}) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.unit = unit;
    // The cast drops fractions of a millisecond (1500.7 becomes 1500), so `t_ms` must be finite;
    // only `v` may be NaN.
    s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t_ms), QTimeZone::utc());
    s.value = v;
    s.valid = valid;
    return s;
}

// One panel, shown offscreen at a known size, with one shown channel.
class graph_panel_test : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        config = std::make_unique<core::app_config>();
        panel = std::make_unique<ui::graph_panel>(config.get(), std::chrono::milliseconds(33), theme);
        panel->resize(1000, 700);
        panel->show();
        // Replots now so that the axis rect has its laid-out size before a test asks canvas() for
        // it.
        panel->plot_widget()->replot();
    }

    void show_channel(const QString& serial = QStringLiteral("E100"), int n = 1) {
        // Checks channel 0 alone, before the panel learns of the device; with n = 3 the other two
        // are added unchecked by this call.
        config->set_graph_checked(core::make_channel_id(serial, 0), true);
        panel->on_device_added(device(serial, n));
    }

    // Feeds readings and runs the sample tick for each.
    void feed(const QString& id, const std::vector<std::pair<double, double>>& readings) {
        for (const auto& [t, v] : readings) {
            panel->on_channels_updated(QString(), {snapshot(id, t, v)});
            panel->on_sample_tick();
        }
    }

    QRect canvas() const { return panel->plot_widget()->axisRect()->rect(); }

    core::theme theme;
    // Declared before the panel, which holds a pointer to it: members are destroyed in reverse
    // order, so the panel goes first.
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::graph_panel> panel;
};

// The labels the X or Y axis's ticker gives its range now, with their ticks.
inline std::pair<QVector<double>, QVector<QString>> tick_labels(QCPAxis* axis) {
    QVector<double> ticks;
    QVector<QString> labels;
    axis->ticker()->generate(axis->range(), QLocale(), QLatin1Char('g'), 6, ticks, nullptr, &labels);
    return {ticks, labels};
}

// Labels of the ticks in view, each once.
inline void expect_distinct_labels(QCPAxis* axis, const std::string& where) {
    const auto [ticks, labels] = tick_labels(axis);
    QStringList shown;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        if (axis->range().contains(ticks[i])) {
            shown << labels[i];
        }
    }
    // With fewer than two labels the search for duplicates below would pass without testing
    // anything.
    EXPECT_GE(shown.size(), 2) << where;
    QStringList seen;
    for (const QString& l : shown) {
        EXPECT_FALSE(seen.contains(l)) << where << ": " << l.toStdString() << " twice in "
                                       << shown.join(QStringLiteral(" | ")).toStdString();
        seen << l;
    }
}

}  // namespace sorvik::view::test::graph_fixture
