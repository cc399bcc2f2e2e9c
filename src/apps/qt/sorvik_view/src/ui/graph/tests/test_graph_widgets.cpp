/*
 * Checks the graph's widgets by driving them as a user and a data source would: readings go in
 * through the panel's slots, mouse, wheel and key events are sent to the widgets, and the result
 * is read back from the stored series, the axes, the configuration or the pixels of a grabbed
 * picture. A reading becomes a stored point at a sample tick, and stored points reach the curve at
 * a render tick, so the order is feed, sample, render, then look. Fixtures build a configuration
 * and a shown widget for each test, and modal dialogs are replaced by functions that answer at
 * once. Pixel checks need a replot before the grab, since the canvas and the axis-to-pixel mapping
 * are only valid after layout.
 */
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

using namespace sorvik::view;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

namespace {

// A NaN value stands for a break in the curve. NaN compares unequal to itself, so the tests look
// for it with std::isnan and not with ==.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Delivers the event synchronously, so its effect can be checked on the next line. `button` is the
// one that caused the event and `buttons` those held afterwards: a move passes NoButton with
// LeftButton held, a release passes LeftButton with none held.
void send_mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPointF global = w->mapToGlobal(QPointF(local));
    QMouseEvent e(type, QPointF(local), global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Sends an angle delta with no pixel delta, as a plain mouse wheel does. 120 is one notch away
// from the user and -120 one notch back; 0 is a valid input too, and one test relies on what it
// does.
void send_wheel(QWidget* w, QPoint local, int delta) {
    const QPointF global = w->mapToGlobal(QPointF(local));
    QWheelEvent e(QPointF(local), global, QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(w, &e);
}

// Builds channels numbered from 0 with ids from make_channel_id, so the first channel of "E100" is
// the "E100:00" that the tests write out. The unit stays empty; a test that needs one sets it on
// the result before announcing the device.
core::device_info device(const QString& serial, int n_channels, const QString& gateway = {}) {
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

// The time is cut to whole milliseconds by the cast, so tests use whole-millisecond times where
// they compare points with what they sent. The repeat, stale and series fields keep their
// defaults; tests set them on the returned copy.
core::channel_snapshot snapshot(const QString& id, double t_ms, double v, bool valid = true, const QString& unit = {}) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.unit = unit;
    s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t_ms), QTimeZone::utc());
    s.value = v;
    s.valid = valid;
    return s;
}

// One panel, shown offscreen at a known size, with one shown channel.
class graph_panel_test : public ::testing::Test {
protected:
    // The application object has to exist before the first widget is made. The closing replot lays
    // the plot out, without which canvas() would give no usable rectangle for mouse positions and
    // pixel checks.
    void SetUp() override {
        app();
        config = std::make_unique<core::app_config>();
        panel = std::make_unique<ui::graph_panel>(config.get(), std::chrono::milliseconds(33), theme);
        panel->resize(1000, 700);
        panel->show();
        panel->plot_widget()->replot();
    }

    // Stores the check mark before the device is announced, so the panel finds the channel already
    // chosen when the device arrives. Only channel 0 is checked: with n = 3 the other two get a
    // series that stores readings but no curve until a test switches them on.
    void show_channel(const QString& serial = QStringLiteral("E100"), int n = 1) {
        config->set_graph_checked(core::make_channel_id(serial, 0), true);
        panel->on_device_added(device(serial, n));
    }

    // Feeds readings and runs the sample tick for each.
    void feed(const QString& id, const std::vector<std::pair<double, double>>& readings) {
        // One tick for each reading matters: a sample tick takes only the newest reading a channel
        // has received, so two readings fed before a single tick would leave one point, not two.
        for (const auto& [t, v] : readings) {
            panel->on_channels_updated(QString(), {snapshot(id, t, v)});
            panel->on_sample_tick();
        }
    }

    // The area inside the axes, in the plot widget's pixels. It is asked for anew at each call
    // because a changed label, tick text or window size moves it at the next layout.
    QRect canvas() const { return panel->plot_widget()->axisRect()->rect(); }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // panel goes while the configuration it points to and the theme it was given still exist.
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::graph_panel> panel;
};

}  // namespace

// ---- line style dialog ----------------------------------------------------------------

TEST(graph_line_style_dialog, loading_pens_table) {
    app();
    // Separates what the dialog shows from what it hands back: box_width and combo are the
    // controls' state after loading, pen_width and pen_style are what pen() returns when the user
    // has touched nothing.
    struct row {
        QPen pen;
        double box_width;
        int combo;
        double pen_width;
        Qt::PenStyle pen_style;
    };
    // Loading must not write the controls' limits back into the pen. Width 0.2 shows as 0.5 and 9
    // shows as 5.0, the ends of the box's range, yet pen() still gives 0.2 and 9. A style without
    // an entry in the list shows as entry 0 and is returned unchanged.
    const std::vector<row> rows = {
        {QPen(Qt::red, 2.5, Qt::DashLine), 2.5, 1, 2.5, Qt::DashLine},
        {QPen(Qt::red, 0.2, Qt::DotLine), 0.5, 2, 0.2, Qt::DotLine},  // box clamps, pen keeps 0.2
        {QPen(Qt::red, 9, Qt::DashDotDotLine), 5.0, 4, 9, Qt::DashDotDotLine},
        {QPen(QBrush(Qt::red), 1, Qt::NoPen), 1.0, 0, 1, Qt::NoPen},  // shows Solid, stays NoPen
        {QPen(QBrush(Qt::red), 1, Qt::CustomDashLine), 1.0, 0, 1, Qt::CustomDashLine},
    };
    // A new dialog for each row keeps the controls' state of one pen from hiding a control that
    // the next pen failed to set.
    for (const auto& r : rows) {
        ui::line_style_dialog d;
        d.set_pen(r.pen);
        EXPECT_DOUBLE_EQ(d.width_spin()->value(), r.box_width);
        EXPECT_EQ(d.style_combo()->currentIndex(), r.combo);
        EXPECT_DOUBLE_EQ(d.pen().widthF(), r.pen_width);
        EXPECT_EQ(d.pen().style(), r.pen_style);
    }
}

TEST(graph_line_style_dialog, edits_and_colour_chooser) {
    app();
    ui::line_style_dialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Edit graph line style"));
    // Stops the test here if the list is shorter, because index 4 is used below both to read a
    // text and to choose a style.
    ASSERT_EQ(d.style_combo()->count(), 5);
    EXPECT_EQ(d.style_combo()->itemText(4), QStringLiteral("Dash-Dot-Dot"));
    EXPECT_EQ(d.pen().color(), QColor(Qt::black));

    // The pen is loaded first and edited afterwards. Changing the controls' values from code sends
    // the same signals as a user's edit, so pen() has to follow each change without the dialog
    // being accepted.
    d.set_pen(QPen(Qt::blue, 1.5));
    d.style_combo()->setCurrentIndex(4);
    EXPECT_EQ(d.pen().style(), Qt::DashDotDotLine);
    d.width_spin()->setValue(3.0);
    EXPECT_DOUBLE_EQ(d.pen().widthF(), 3.0);

    // A cancelled colour chooser keeps pen and swatch.
    d.choose_color = [](const QColor&, QWidget*) { return QColor(); };
    // Taken before the click, to compare with the swatch afterwards. The chooser above returns an
    // invalid QColor, which is also what Qt's own colour dialog returns when it is cancelled.
    // click() runs the handler before it returns, so no waiting is needed.
    const QImage before = d.swatch_label()->pixmap().toImage();
    d.change_color_button()->click();
    EXPECT_EQ(d.pen().color(), QColor(Qt::blue));
    EXPECT_EQ(d.swatch_label()->pixmap().toImage().pixelColor(2, 2), before.pixelColor(2, 2));
    // A chosen colour changes both.
    d.choose_color = [](const QColor& initial, QWidget*) {
        // The chooser must be opened on the pen's current colour. Blue here also shows that the
        // cancelled round before left nothing behind in the dialog.
        EXPECT_EQ(initial, QColor(Qt::blue));
        return QColor(Qt::green);
    };
    d.change_color_button()->click();
    EXPECT_EQ(d.pen().color(), QColor(Qt::green));
    EXPECT_EQ(d.swatch_label()->pixmap().toImage().pixelColor(2, 2), QColor(Qt::green));
}

// The dialog names the channel it edits, and opens wide enough for a window
// manager to show its whole title beside its icon and buttons.
TEST(graph_line_style_dialog, names_its_channel_and_shows_its_whole_title) {
    app();
    ui::line_style_dialog d;
    // isVisibleTo asks whether the label would show if the dialog were shown. Plain isVisible
    // would be false for any child of a dialog that is still closed, and would prove nothing at
    // this point.
    EXPECT_FALSE(d.channel_name_label()->isVisibleTo(&d));
    d.set_channel(QStringLiteral("SIM0002:01 -- Temperature"));
    d.show();
    QApplication::processEvents();
    EXPECT_TRUE(d.channel_name_label()->isVisible());
    EXPECT_TRUE(d.channel_name_label()->text().contains(QStringLiteral("SIM0002:01 -- Temperature")));
    EXPECT_TRUE(d.accessibleDescription().contains(QStringLiteral("SIM0002:01")));
    // The width wanted is computed from the fonts and not fixed in pixels, so it holds at other
    // font sizes: the title in bold plus five text heights. With a text height of 16 pixels, that
    // is the title plus 80 pixels.
    QFont bold = d.font();
    bold.setBold(true);
    const int need = QFontMetrics(bold).horizontalAdvance(d.windowTitle()) + 5 * QFontMetrics(d.font()).height();
    EXPECT_GE(d.width(), need);
}

// ---- legend overlay -----------------------------------------------------------------

class graph_legend_test : public ::testing::Test {
protected:
    // The replot gives the plot its layout, on which the legend's place depends. The legend is
    // made with plain new and the fixture does not delete it: it is handed the plot, and a Qt
    // parent deletes its children.
    void SetUp() override {
        app();
        config = std::make_unique<core::app_config>();
        plot = std::make_unique<QCustomPlot>();
        plot->resize(800, 600);
        plot->show();
        plot->replot();
        legend = new ui::legend_overlay(config.get(), plot.get(), plot.get());
    }

    // The entries differ in their number only. All are red, so a test that looks for another
    // colour must set it, and all labels have about the same width.
    QList<ui::legend_entry> entries(int n) {
        QList<ui::legend_entry> list;
        for (int i = 0; i < n; ++i) {
            list.append({QPen(Qt::red), QStringLiteral("E100:%1 -- Channel").arg(i)});
        }
        return list;
    }

    // The configuration is declared ahead of the plot so that it is destroyed after it, and the
    // legend on the plot can use it for as long as the legend lives.
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<QCustomPlot> plot;
    ui::legend_overlay* legend = nullptr;
};

// The legend shows only when both conditions hold, entries present and the switch on. The steps
// take one of them away at a time: no entries at first, then the switch off with two entries, then
// the switch on with the list emptied.
TEST_F(graph_legend_test, hidden_without_entries_or_switch) {
    config->set_graph_legend_pos(QPoint(50, 50));
    legend->reload_from_config();
    EXPECT_FALSE(legend->isVisible());
    legend->set_entries(entries(2));
    EXPECT_TRUE(legend->isVisible());
    // A row is 22 pixels high and the box adds 16 pixels of padding in all, so two entries give
    // 60.
    EXPECT_EQ(legend->height(), 22 * 2 + 16);
    legend->set_shown(false);
    EXPECT_FALSE(legend->isVisible());
    legend->set_shown(true);
    legend->set_entries({});
    EXPECT_FALSE(legend->isVisible());
}

// The legend keeps what it drew between redraws of the plot: a new entry
// colour, a new label and a new palette still show at once.
TEST_F(graph_legend_test, shows_new_entries_and_palette) {
    plot->resize(600, 400);
    plot->show();
    legend->set_entries(entries(2));
    legend->set_shown(true);
    legend->reposition();
    ASSERT_TRUE(legend->isVisible());
    // Counts exact matches only. Pixels blended by antialiasing do not count, which is why the
    // checks below ask for more than 20 and not for an exact number.
    auto count = [&](const QImage& img, QRgb c) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                n += img.pixel(x, y) == c ? 1 : 0;
            }
        }
        return n;
    };
    // Taken twice with nothing changed in between. Equal pictures show that drawing from what was
    // kept gives the same result as the first drawing.
    const QImage first = legend->grab().toImage();
    EXPECT_GT(count(first, qRgb(255, 0, 0)), 20) << "the red line samples";
    EXPECT_EQ(legend->grab().toImage(), first) << "the same entries look the same";

    // Only one pen colour changes here, while the number of entries and their labels stay. A
    // legend that compared just labels or counts to decide whether to redraw would still show two
    // red lines.
    auto list = entries(2);
    list[1].pen.setColor(Qt::blue);
    legend->set_entries(list);
    const QImage recoloured = legend->grab().toImage();
    EXPECT_GT(count(recoloured, qRgb(0, 0, 255)), 20) << "a new line colour shows";

    // The box fits its longest label, so a longer text must widen it. The picture grabbed earlier
    // still has the old width to compare with.
    list[1].label = QStringLiteral("E100:1 -- A much longer name for the channel");
    legend->set_entries(list);
    const QImage relabelled = legend->grab().toImage();
    EXPECT_GT(relabelled.width(), recoloured.width());

    // A palette change reaches the legend without a new call to set_entries, so the kept drawing
    // has to be dropped on the palette change itself.
    QPalette pal = legend->palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 10));
    legend->setPalette(pal);
    const QImage repainted = legend->grab().toImage();
    // Eight pixels in from the right edge at half height, a place for plain background beside the
    // text. The limits on green and red are wide of the exact 200 and 10, so a box blended with
    // what lies under it passes too.
    const QRgb inside = repainted.pixel(repainted.width() - 8, repainted.height() / 2);
    EXPECT_GT(qGreen(inside), 150) << "the new window colour fills the box";
    EXPECT_LT(qRed(inside), 100);
}

// Without a stored place the legend sits 8 pixels in from the left, centred in height.
// QRect::bottom() is top + height - 1: for rows 0 to 499 and three entries (3 * 22 + 16 = 82 high)
// the place is (499 - 82) / 2 = 208, with the half cut off.
TEST_F(graph_legend_test, default_place_left_and_centred) {
    legend->set_entries(entries(3));
    const QRect r = legend->canvas_rect();
    EXPECT_EQ(legend->x(), r.left() + 8);
    EXPECT_EQ(legend->y(), r.top() + (r.bottom() - r.top() - legend->height()) / 2);
}

// The stored place is loaded before the entries are set, while the legend's final size is still
// unknown, so it has to be clamped once the size is. Both directions are tried: 5000 is too far
// right and ends at the right edge, -300 is above the canvas and ends at its top.
TEST_F(graph_legend_test, stored_place_outside_is_clamped) {
    config->set_graph_legend_pos(QPoint(5000, -300));
    legend->reload_from_config();
    legend->set_entries(entries(2));
    const QRect r = legend->canvas_rect();
    EXPECT_EQ(legend->x(), r.right() - legend->width());
    EXPECT_EQ(legend->y(), r.top());
}

// A legend wider than the canvas cannot satisfy both edges. Here right - width lies about 100
// pixels left of the canvas, so clamping to the right edge last would push the start of the labels
// out of view; the left edge has to win.
TEST_F(graph_legend_test, narrow_canvas_keeps_left_edge) {
    legend->set_entries(entries(1));
    const QRect r = legend->canvas_rect();
    legend->resize(r.width() + 100, legend->height());
    const QPoint p = legend->clamp_to_canvas(QPoint(r.left() + 40, r.top()));
    EXPECT_EQ(p.x(), r.left());
}

TEST_F(graph_legend_test, drag_threshold_decides_what_is_stored) {
    legend->set_entries(entries(2));
    // The place before the drag is kept to check both outcomes against. The first drag goes 2
    // right and 1 down, 3 pixels in sum; the second goes 20 and 20.
    const QPoint start = legend->pos();
    // Three pixels: moves, but nothing is stored.
    send_mouse(legend, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseMove, QPoint(12, 11), Qt::NoButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseButtonRelease, QPoint(12, 11), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(config->has_graph_legend_pos());
    EXPECT_FALSE(legend->is_user_positioned());
    // Because the short drag did not count as the user's choice, placing the legend again puts it
    // back at its default place and undoes the small move.
    legend->reposition();
    EXPECT_EQ(legend->pos(), start);
    // Four pixels and more: stored.
    send_mouse(legend, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseMove, QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseButtonRelease, QPoint(30, 30), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(config->has_graph_legend_pos());
    // What is stored is the legend's own position, the same value that reload_from_config places
    // it by. Press at (10, 10) and move to (30, 30) shift it by the difference, 20 each way,
    // wherever in the legend it was taken hold of.
    EXPECT_EQ(config->graph_legend_pos(), legend->pos());
    EXPECT_EQ(legend->pos(), start + QPoint(20, 20));
}

TEST_F(graph_legend_test, double_click_rows) {
    legend->set_entries(entries(2));
    std::vector<int> clicked;
    QObject::connect(legend, &ui::legend_overlay::entry_clicked, [&](int i) { clicked.push_back(i); });
    // The results fit (y - 8) / 22 in whole numbers: 29 gives 21 / 22 = 0, 30 gives 22 / 22 = 1,
    // 51 gives 43 / 22 = 1. For y = 0, -8 / 22 is cut to 0, so the top padding belongs to the
    // first row. 52 and 70 give 2, past the last entry, and send nothing.
    for (int y : {0, 29, 30, 51, 52, 70}) {
        send_mouse(legend, QEvent::MouseButtonDblClick, QPoint(5, y), Qt::LeftButton, Qt::LeftButton);
    }
    EXPECT_EQ(clicked, (std::vector<int>{0, 0, 1, 1}));
}

// ---- panel ---------------------------------------------------------------------------

TEST_F(graph_panel_test, controls_stay_within_the_preference_ranges) {
    EXPECT_EQ(panel->sample_interval_spin()->minimum(), 100);
    EXPECT_EQ(panel->sample_interval_spin()->maximum(), 60'000);
    EXPECT_DOUBLE_EQ(panel->window_spin()->minimum(), 1);
    EXPECT_DOUBLE_EQ(panel->window_spin()->maximum(), 2'592'000);
    panel->window_spin()->setValue(0.4);
    EXPECT_GE(config->live_window_secs(), 1);
    panel->sample_interval_spin()->setValue(10);
    EXPECT_EQ(config->graph_sample_interval().count(), 100);
    EXPECT_EQ(panel->memory_text_label()->text(), QStringLiteral("~0 B"));
    EXPECT_TRUE(panel->memory_text_label()->toolTip().contains(QStringLiteral("Limit")));
}

TEST_F(graph_panel_test, intake_skips_invalid_device_readings_and_gaps_invalid_math) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t, 5}});
    // Invalid but not marked stale, so the sample tick has nothing to add and the series keeps its
    // single point. No break appears either; for a device channel that takes a stale mark or the
    // device's removal.
    panel->on_channels_updated(QString(), {snapshot(id, t + 10, 7, false)});
    panel->on_sample_tick();
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->linear.points.size(), 1u);

    core::math_channel_def def;
    def.id = QStringLiteral("MATH:1");
    def.name = QStringLiteral("Sum");
    // The definition has to arrive before the readings, since a reading for an id without a record
    // is dropped. The channel is not checked for the graph, yet its series fills: storing does not
    // depend on being shown.
    panel->on_math_channel_defs_changed({def});
    panel->on_math_channels_updated({snapshot(def.id, t, 1)});
    panel->on_sample_tick();
    panel->on_math_channels_updated({snapshot(def.id, t + 1000, 0, false)});
    panel->on_sample_tick();
    const auto* m = panel->series_of(def.id);
    ASSERT_NE(m, nullptr);
    // The value and one marker: unlike a device's invalid reading, an invalid math result breaks
    // the curve.
    ASSERT_EQ(m->linear.points.size(), 2u);
    EXPECT_TRUE(std::isnan(m->linear.points.back().y()));

    // Values of another meaning (a new series: an input's unit or the
    // expression changed) break the curve ahead of their first point.
    const std::pair<double, std::uint64_t> values[] = {{2, 3}, {3, 3}, {30, 4}};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        auto s = snapshot(def.id, t + 2000 + 1000.0 * static_cast<double>(i), values[i].first);
        // The queue goes from (1, NaN) to (1, NaN, 2, 3, NaN, 30). The change of series at 2 adds
        // no second marker because the queue already ends in one; the change from 3 to 4 adds the
        // marker at index 4, ahead of the 30.
        s.series = values[i].second;
        panel->on_math_channels_updated({s});
        panel->on_sample_tick();
    }
    ASSERT_EQ(m->linear.points.size(), 6u);
    const QPointF* p = m->linear.points.live_begin();
    EXPECT_DOUBLE_EQ(p[3].y(), 3.0);
    EXPECT_TRUE(std::isnan(p[4].y())) << "no break where the values changed meaning";
    EXPECT_DOUBLE_EQ(p[5].y(), 30.0);
}

// Hiding a channel takes away its curve but keeps the stored readings. The new curve made on
// showing it starts empty, while window and point count are what they were, so a render tick that
// skips unchanged channels by those two alone would leave it blank.
TEST_F(graph_panel_test, showing_a_channel_again_draws_it) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    // With the live view on, a render tick would move the window to the present and replace the
    // range set below.
    panel->on_live_view_changed(false);
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 3000, 1}, {t - 2000, 2}, {t - 1000, 3}});
    panel->set_x_range_ms(t - 10'000, t + 10'000);
    panel->on_render_tick();
    EXPECT_EQ(panel->curve_point_count(id), 3);
    panel->on_graph_channel_toggled(id, false);
    EXPECT_FALSE(panel->is_shown(id));
    panel->on_graph_channel_toggled(id, true);
    panel->on_render_tick();
    // Same window and count as before: the new curve must still be filled.
    EXPECT_EQ(panel->curve_point_count(id), 3);
}

TEST_F(graph_panel_test, wheel_zoom_three_times_keeps_the_middle) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    panel->set_x_range_ms(t - 100'000, t);
    const QRect r = canvas();
    const QPoint middle(r.x() + r.width() / 2, r.center().y());
    // The fraction comes from the whole pixel the cursor is really on, not from 0.5. For a canvas
    // 901 pixels wide the middle is pixel 450, a fraction of 0.49945, and the time under that
    // pixel is the one that must stay.
    const double fx = (middle.x() - r.x()) / static_cast<double>(r.width());
    const double under = panel->x_min_ms() + fx * 100'000;
    for (int i = 0; i < 3; ++i) {
        send_wheel(panel->plot_widget(), middle, 120);
    }
    // One notch keeps 0.8 of the width, and three keep 0.8 * 0.8 * 0.8 = 0.512. The next check is
    // that the time under the cursor has not moved, which zooming about the centre or an edge
    // would miss.
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 0.512 * 100'000, 1e-3);
    EXPECT_NEAR(panel->x_min_ms() + fx * (panel->x_max_ms() - panel->x_min_ms()), under, 1e-3);
    // A zoom by the user ends the live view, or the next render tick would pull the window back to
    // the present. The check box has to show the change as well.
    EXPECT_FALSE(panel->is_live_view());
    EXPECT_FALSE(panel->live_view_check()->isChecked());
    // The window box turns read-only and shows the visible width.
    EXPECT_FALSE(panel->window_spin()->isEnabled());
    EXPECT_EQ(panel->window_spin()->suffix(), QStringLiteral(" s"));
    // A zero vertical delta zooms out.
    send_wheel(panel->plot_widget(), middle, 0);
    // Zooming out divides by the same factor, 0.512 / 0.8 = 0.64, so a notch in and a notch out
    // cancel each other.
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 0.64 * 100'000, 1e-3);
}

TEST_F(graph_panel_test, drag_pans_and_freezes_the_live_view) {
    show_channel();
    // Switched on so that there is something for the press to switch off; if it stayed on, the
    // next render tick would undo the pan by fitting the window to the data.
    panel->auto_scale_x_check()->setChecked(true);
    const double t = QDateTime::currentMSecsSinceEpoch();
    panel->set_x_range_ms(t - 60'000, t);
    const double lo = panel->x_min_ms();
    const double ylo = panel->y_lo();
    const QRect r = canvas();
    const QPoint start = r.center();
    QWidget* w = panel->plot_widget();
    send_mouse(w, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    // Checked after the press and before any move: holding the button is enough to freeze the
    // view, so the window does not run on under the cursor while the user starts the drag.
    EXPECT_FALSE(panel->is_live_view());
    EXPECT_FALSE(panel->auto_scale_x_check()->isChecked());
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    // A quarter of the width for time and half the height for values, in one move. 60,000 ms / 4 =
    // 15,000 ms; the tolerance below is one pixel's worth of time plus 1 ms, since width / 4 is
    // cut to whole pixels.
    send_mouse(w, QEvent::MouseMove, start + QPoint(r.width() / 4, r.height() / 2), Qt::NoButton, Qt::LeftButton);
    send_mouse(w, QEvent::MouseButtonRelease, start + QPoint(r.width() / 4, r.height() / 2), Qt::LeftButton,
               Qt::NoButton);
    // A quarter of the width to the right shows times a quarter window earlier.
    EXPECT_NEAR(panel->x_min_ms(), lo - 15'000, 1.0 + 60'000.0 / r.width());
    // Dragging down raises the Y range.
    EXPECT_GT(panel->y_lo(), ylo);
    // The live view stays frozen while new samples arrive.
    const double frozen = panel->x_min_ms();
    // A reading later than the window's end, which a running live view would follow. The exact
    // comparison after the render tick shows that the frozen window did not move at all.
    feed(QStringLiteral("E100:00"), {{t + 5000, 1}});
    panel->on_render_tick();
    EXPECT_DOUBLE_EQ(panel->x_min_ms(), frozen);
}

TEST_F(graph_panel_test, log_y_with_values_at_or_below_zero) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    // Two values that a logarithm cannot take lie side by side, -5 and 0. They must give a single
    // break between 10 and 100, not one each.
    feed(id, {{t - 4000, 10}, {t - 3000, -5}, {t - 2000, 0}, {t - 1000, 100}});
    panel->log_y_check()->setChecked(true);
    // Checked before any render tick: the range must be above zero from the moment of switching,
    // because a logarithmic axis cannot show zero or less.
    EXPECT_GE(panel->y_lo(), 1e-10);
    EXPECT_EQ(panel->plot_widget()->yAxis->scaleType(), QCPAxis::stLogarithmic);
    panel->on_render_tick();
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->positive.points.size(), 3u);  // 10, one marker, 100
    // The count leaves the marker out, so the three entries in the positive store make two drawn
    // points.
    EXPECT_EQ(panel->curve_point_count(id), 2);
    EXPECT_GT(panel->y_lo(), 0);
    // Auto scale on a logarithmic axis leaves at least a factor of two at each end: 10 / 2 = 5
    // below and 100 * 2 = 200 above.
    EXPECT_LE(panel->y_lo(), 5.0);
    EXPECT_GE(panel->y_hi(), 200.0);
    panel->log_y_check()->setChecked(false);
    EXPECT_EQ(panel->plot_widget()->yAxis->scaleType(), QCPAxis::stLinear);
}

// The save dialog as a user fills it: a name typed with the PNG filter
// chosen. A name without an extension gets the filter's; one with its own
// keeps it.
TEST_F(graph_panel_test, png_export_writes_a_png_through_the_seam) {
    show_channel();
    QTemporaryDir dir;
    struct row {
        const char* typed;
        const char* written;
    };
    const std::vector<row> rows = {
        {"graph1", "graph1.png"},
        {"graph2.png", "graph2.png"},
        {"graph3.PNG", "graph3.PNG"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        ui::graph_panel::dialogs d;
        QString filter;
        // Stands in for the modal loop of the dialog. It is given the dialog the panel has set up,
        // so the filter can be read as a user would see it, and it returns the result code the
        // panel goes by.
        d.run_save_dialog = [&](QFileDialog& dialog) {
            filter = dialog.selectedNameFilter();
            dialog.selectFile(dir.filePath(QString::fromLatin1(r.typed)));
            // QFileDialog makes accept() protected while QDialog has it public, hence the cast.
            // The call is virtual, so QFileDialog's own version still runs.
            static_cast<QDialog&>(dialog).accept();  // Save, as the button does
            return dialog.result();
        };
        panel->set_dialogs(d);
        panel->on_save_png_clicked();
        EXPECT_EQ(filter, QStringLiteral("PNG Images (*.png)"));
        const QString path = dir.filePath(QString::fromLatin1(r.written));
        // The file is written in the background, so it can exist before it is complete. Waiting
        // until it also decodes to a width above zero keeps the next line from reading half a
        // picture.
        ASSERT_TRUE(wait_until([&] { return QFile::exists(path) && QImage(path, "PNG").width() > 0; }));
        EXPECT_EQ(QImage(path, "PNG").width(), panel->plot_widget()->grab().width());
    }
    // One file for each row and nothing beside it, so neither a second copy without the extension
    // nor a leftover from writing stays in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), static_cast<qsizetype>(rows.size()));

    // A cancelled dialog starts nothing.
    ui::graph_panel::dialogs d;
    // A result of Rejected must end the save before anything is written. The file count below is
    // the same as after the three saves.
    d.run_save_dialog = [](QFileDialog&) { return static_cast<int>(QDialog::Rejected); };
    panel->set_dialogs(d);
    panel->on_save_png_clicked();
    EXPECT_FALSE(panel->export_status_label()->isVisible());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), static_cast<qsizetype>(rows.size()));
}

// A save that fails says why, in the system's words, and the next save that
// succeeds takes the message away.
TEST_F(graph_panel_test, failed_export_gives_the_reason_until_a_save_succeeds) {
    QTemporaryDir dir;
    // An ordinary file whose name is then used as if it were a folder. It is created and closed at
    // once, because only its presence in the path matters.
    QFile blocker(dir.path() + QStringLiteral("/not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Each reason is what the system says when the file is opened for writing there.
    struct row {
        const char* name;
        QString path;
    };
    // Three ways for opening a file to fail, each with a reason of its own from the system, so one
    // fixed text in the panel could not satisfy them all.
    const std::vector<row> rows = {
        {"missing folder", dir.path() + QStringLiteral("/missing/folder/plot.png")},
        {"a file where a folder should be", blocker.fileName() + QStringLiteral("/plot.png")},
        {"a folder where the file should be", dir.path()},
    };
    QLabel* label = panel->export_status_label();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile probe(r.path);
        // Opens the same path in the same way as a save would, to learn the reason at run time.
        // Its wording differs between systems and languages, so it cannot be written into the
        // test.
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly));
        const QString expected = probe.errorString();
        auto future = panel->export_png(r.path);
        // This waits for the background work only. The label is changed afterwards on the GUI
        // thread, which needs the event loop to run, so the check of the label goes through
        // wait_until.
        future.waitForFinished();
        EXPECT_FALSE(future.result());
        // The prefix holds the path of this row. The message of the row before is still on the
        // label, and waiting for a visible label alone would accept that one.
        const QString prefix = QStringLiteral("Could not save the graph to %1: ").arg(QDir::toNativeSeparators(r.path));
        ASSERT_TRUE(wait_until([&] { return label->isVisible() && label->text().startsWith(prefix); }))
            << label->text().toStdString();
        const QString reason = label->text().mid(prefix.size());
        EXPECT_FALSE(reason.trimmed().isEmpty());
        EXPECT_NE(reason, QStringLiteral("Unknown error"));
        EXPECT_EQ(reason, expected);
    }
    // Saved: the message goes.
    const QString good = dir.path() + QStringLiteral("/plot.png");
    auto future = panel->export_png(good);
    future.waitForFinished();
    EXPECT_TRUE(future.result());
    // The failure message of the last row is still showing when the good save starts, so its
    // disappearance is the work of this save. The text is emptied too, not merely hidden.
    ASSERT_TRUE(wait_until([&] { return !label->isVisible(); }));
    EXPECT_TRUE(label->text().isEmpty());
    EXPECT_GT(QImage(good, "PNG").width(), 0);
}

// The message takes the theme's error colour of the palette in use, again
// when the palette changes.
TEST_F(graph_panel_test, export_message_follows_the_theme) {
    // A path in a folder that does not exist makes the save fail, which is the way to get the
    // message onto the label. Its colour can only be checked while there is a message.
    QTemporaryDir dir;
    auto future = panel->export_png(dir.path() + QStringLiteral("/missing/plot.png"));
    future.waitForFinished();
    QLabel* label = panel->export_status_label();
    ASSERT_TRUE(wait_until([&] { return label->isVisible(); }));
    // Kept as the starting point for both turns. Dark comes first and the starting palette second,
    // so each turn changes the palette and a colour set once at the start would fail one of them.
    const QPalette light = panel->palette();
    for (const bool dark : {true, false}) {
        QPalette p = light;
        if (dark) {
            p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
            p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        }
        panel->setPalette(p);
        // Asked with the palette the panel has after the change, which is the one the message has
        // to be readable on. name() gives the colour as the #rrggbb text that a style sheet uses.
        const QColor wanted = theme.error_text(panel->palette());
        EXPECT_TRUE(label->styleSheet().contains(wanted.name())) << dark << " " << label->styleSheet().toStdString();
    }
}

TEST_F(graph_panel_test, title_and_axis_labels_through_the_prompt) {
    ui::graph_panel::dialogs d;
    QString asked;
    // Records what the prompt is opened with, title and current text joined by a bar, and answers
    // with blanks around the text. The blanks must be gone both on the plot and in the
    // configuration.
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString& text) {
        asked = title + QLatin1Char('|') + text;
        return std::optional<QString>(QStringLiteral("  Room temperatures  "));
    };
    panel->set_dialogs(d);
    // The index chooses the text: 0 is the graph's title, 1 the X axis and 2 the Y axis.
    panel->edit_plot_text(0);
    EXPECT_EQ(asked, QStringLiteral("Enter graph title|Untitled Graph"));
    EXPECT_EQ(panel->plot_title(), QStringLiteral("Room temperatures"));
    EXPECT_EQ(config->graph_title(), QStringLiteral("Room temperatures"));
    panel->edit_plot_text(2);
    EXPECT_EQ(panel->plot_widget()->yAxis->label(), QStringLiteral("Room temperatures"));
    EXPECT_EQ(config->graph_y_axis_label(), QStringLiteral("Room temperatures"));
    // Cancelled: nothing changes.
    d.prompt_text = [](QWidget*, const QString&, const QString&, const QString&) { return std::optional<QString>(); };
    panel->set_dialogs(d);
    // An empty optional means cancelled, which is different from an empty text. The X axis was not
    // edited before, so it must still carry its default label.
    panel->edit_plot_text(1);
    EXPECT_EQ(panel->plot_widget()->xAxis->label(), QStringLiteral("Time"));
}

// A left double-click on the title or an axis opens its prompt; another button does not.
TEST_F(graph_panel_test, double_clicks_on_title_and_axes_open_their_prompts) {
    QStringList asked;
    ui::graph_panel::dialogs d;
    // Returns no text, so the labels stay as they are and the clicks that follow still hit the
    // places worked out before. Only the order of the prompts is recorded.
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString&) {
        asked << title;
        return std::optional<QString>();
    };
    panel->set_dialogs(d);
    QCustomPlot* plot = panel->plot_widget();
    // Lays the plot out at once. The title's rectangle and the canvas are read right after it, and
    // a replot left for later would give places from before the layout.
    plot->replot(QCustomPlot::rpImmediateRefresh);
    QCPTextElement* title = nullptr;
    // The title is an element of the plot's layout, not a widget of its own, so it is found by
    // type in a walk that includes nested layouts.
    for (QCPLayoutElement* e : plot->plotLayout()->elements(true)) {
        if (auto* t = qobject_cast<QCPTextElement*>(e)) title = t;
    }
    ASSERT_NE(title, nullptr);
    const QRect area = canvas();
    const QPoint on_title = title->rect().center();
    // Two pixels outside the canvas lands on the axis itself, where its ticks begin, and no longer
    // on the plot area.
    const QPoint on_x_axis(area.center().x(), area.bottom() + 2);
    const QPoint on_y_axis(area.left() - 2, area.center().y());
    // Sends the full sequence of a real double-click: press, release, double-click, release. The
    // plotting library keeps state between press and release, so a lone double-click event would
    // not be what a user causes.
    const auto double_click = [plot](QPoint at, Qt::MouseButton button) {
        QMouseEvent press(QEvent::MouseButtonPress, at, plot->mapToGlobal(at), button, button, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, plot->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, plot->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(plot, &press);
        QApplication::sendEvent(plot, &release);
        QApplication::sendEvent(plot, &twice);
        QMouseEvent last(QEvent::MouseButtonRelease, at, plot->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(plot, &last);
    };
    double_click(on_title, Qt::LeftButton);
    double_click(on_x_axis, Qt::LeftButton);
    double_click(on_y_axis, Qt::LeftButton);
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Enter graph title"), QStringLiteral("Enter X-axis label"),
                                  QStringLiteral("Enter Y-axis label")}));
    asked.clear();
    // The same places with the right button. The list was cleared before, so a prompt opened by
    // any button would show up here.
    double_click(on_title, Qt::RightButton);
    double_click(on_x_axis, Qt::RightButton);
    EXPECT_TRUE(asked.isEmpty());
}

// The plotting library enters each new graph into its own legend by default. The panel draws a
// separate legend overlay, so the library's must stay empty.
TEST_F(graph_panel_test, curves_stay_out_of_the_plots_hidden_legend) {
    show_channel();
    ASSERT_EQ(panel->legend_channel_ids(), QStringList{QStringLiteral("E100:00")});
    EXPECT_EQ(panel->plot_widget()->legend->itemCount(), 0);
}

TEST_F(graph_panel_test, legend_entry_opens_line_style_and_stores_it) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    ASSERT_EQ(panel->legend_channel_ids(), QStringList{id});
    ui::graph_panel::dialogs d;
    // Acts as the user in the dialog, changes style and width, then accepts. The panel takes the
    // pen from the dialog after the function returns, and it must reach both the curve and the
    // configuration.
    d.run_line_style = [](ui::line_style_dialog& dialog) {
        dialog.style_combo()->setCurrentIndex(4);
        dialog.width_spin()->setValue(3.0);
        return static_cast<int>(QDialog::Accepted);
    };
    panel->set_dialogs(d);
    panel->on_legend_entry_clicked(0);
    EXPECT_EQ(panel->pen_of(id).style(), Qt::DashDotDotLine);
    EXPECT_EQ(config->graph_line_style(id), static_cast<int>(Qt::DashDotDotLine));
    EXPECT_DOUBLE_EQ(config->graph_line_width(id), 3.0);
    // Cancel keeps the pen; a stale index does nothing.
    d.run_line_style = [](ui::line_style_dialog& dialog) {
        dialog.style_combo()->setCurrentIndex(1);
        return static_cast<int>(QDialog::Rejected);
    };
    panel->set_dialogs(d);
    // The dialog's style was changed before it was rejected, so a panel that read the pen without
    // looking at the result would now show style 1.
    panel->on_legend_entry_clicked(0);
    EXPECT_EQ(panel->pen_of(id).style(), Qt::DashDotDotLine);
    // The legend has one entry, so index 5 is out of range, as after a channel was removed between
    // the click and its handling. The call must return without touching a channel.
    panel->on_legend_entry_clicked(5);
}

// Celsius, then Fahrenheit, then kelvin on the Configuration tab: the curve is
// one curve in kelvin, labelled kelvin; no point keeps an older unit.
TEST_F(graph_panel_test, unit_change_converts_the_history_and_shows_in_the_legend) {
    // Stored before on_config_reset, which makes the panel read it. A label of the user's own must
    // survive the unit changes below.
    config->set_graph_y_axis_label(QStringLiteral("My sensors"));
    panel->on_config_reset();
    const QString id = QStringLiteral("E100:00");
    config->set_graph_checked(id, true);
    auto info = device(QStringLiteral("E100"), 1);
    info.channels[0].unit = QStringLiteral("\u00B0C");
    panel->on_device_added(info);
    const auto* legend = panel->legend_widget();
    ASSERT_EQ(legend->current_entries().size(), 1);
    EXPECT_TRUE(legend->current_entries()[0].label.endsWith(QStringLiteral("[\u00B0C]")))
        << legend->current_entries()[0].label.toStdString();

    // 20, 21, ... 28 degC, as the poller sends them in the unit of the moment.
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000;
    for (int i = 0; i < 9; ++i) {
        // One series of temperatures in three units: i = 0 to 2 as 20 to 22 degC, i = 3 as 23 *
        // 1.8 + 32 = 73.4 degF, i = 6 as 26 + 273.15 = 299.15 K. If the history were not converted
        // at each change, the curve would jump between these scales.
        const double c = 20 + i;
        const auto [v, unit] = i < 3   ? std::pair{c, QStringLiteral("\u00B0C")}
                               : i < 6 ? std::pair{c * 1.8 + 32, QStringLiteral("\u00B0F")}
                                       : std::pair{c + 273.15, QStringLiteral("K")};
        panel->on_channels_updated(QString(), {snapshot(id, t + i * 1000.0, v, true, unit)});
        panel->on_sample_tick();
    }
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->linear.points.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        // Point i was read at 20 + i degC, which is 293.15 + i in kelvin. The first three points
        // have been converted twice by now, and the tolerance of 1e-6 allows for the rounding of
        // that.
        EXPECT_NEAR(s->linear.points.live_begin()[i].y(), 293.15 + static_cast<double>(i), 1e-6) << i;
    }
    panel->set_x_range_ms(t - 1000, t + 10'000);
    panel->on_render_tick();
    // Only one channel is shown, so graph 0 is its curve. The data handed to the plotting library
    // is checked as well as the store, because a curve filled earlier could keep points in an
    // older unit.
    auto data = panel->plot_widget()->graph(0)->data();
    int breaks = 0;
    for (auto d = data->constBegin(); d != data->constEnd(); ++d) {
        breaks += std::isnan(d->value) ? 1 : 0;
        if (!std::isnan(d->value)) {
            EXPECT_GT(d->value, 290.0) << "a point in an older unit";
        }
    }
    EXPECT_EQ(breaks, 0);
    EXPECT_EQ(panel->curve_point_count(id), 9);
    EXPECT_GT(panel->y_lo(), 280.0);
    ASSERT_EQ(legend->current_entries().size(), 1);
    EXPECT_TRUE(legend->current_entries()[0].label.endsWith(QStringLiteral("[K]")))
        << legend->current_entries()[0].label.toStdString();
    // The note tells of a history that was cleared. Here it was converted and nothing was lost, so
    // no note may show.
    EXPECT_FALSE(panel->unit_note_label()->isVisible());
    // The user's Y-axis label stays.
    EXPECT_EQ(panel->plot_widget()->yAxis->label(), QStringLiteral("My sensors"));
}

// A math channel's unit is a name for values that stay what they were: a new
// one clears the history, with a note, instead of labelling it anew.
TEST_F(graph_panel_test, a_math_unit_that_changes_clears_its_history_with_a_note) {
    core::math_channel_def def;
    def.id = QStringLiteral("MATH:1");
    def.name = QStringLiteral("Sum");
    def.unit = QStringLiteral("arb.unit");
    // Checked for the graph so that there is a curve and a legend entry to look at, unlike a math
    // channel that only stores.
    config->set_graph_checked(def.id, true);
    panel->on_math_channel_defs_changed({def});
    const double t = QDateTime::currentMSecsSinceEpoch() - 5000;
    for (int i = 0; i < 3; ++i) {
        panel->on_math_channels_updated({snapshot(def.id, t + i * 1000.0, 5, true, def.unit)});
        panel->on_sample_tick();
    }
    panel->set_x_range_ms(t - 1000, t + 5000);
    panel->on_render_tick();
    EXPECT_EQ(panel->curve_point_count(def.id), 3);

    // Same id, other unit. The numbers of the expression do not change with its unit's name, so
    // the three fives cannot be converted, and keeping them would show them as degrees.
    def.unit = QStringLiteral("\u00B0C");
    panel->on_math_channel_defs_changed({def});
    EXPECT_EQ(panel->series_of(def.id)->linear.live_points(), 0u);
    // No render tick has run since the change: the curve has to be emptied together with the
    // store, or old points would stay on screen until the next one.
    EXPECT_EQ(panel->curve_point_count(def.id), 0);
    QLabel* note = panel->unit_note_label();
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("arb.unit")) && note->text().contains(def.unit))
        << note->text().toStdString();
    const auto entries = panel->legend_widget()->current_entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].label.endsWith(QStringLiteral("[\u00B0C]"))) << entries[0].label.toStdString();
    // Reset takes the note away.
    panel->on_reset_graph_clicked();
    EXPECT_FALSE(note->isVisible());
}

TEST_F(graph_panel_test, log_axis_labels_values_near_twenty) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 3000, 19}, {t - 2000, 20}, {t - 1000, 21}});
    panel->log_y_check()->setChecked(true);
    panel->on_render_tick();
    const QCPRange shown = panel->plot_widget()->yAxis->range();
    ASSERT_LT(shown.lower, 19);
    ASSERT_GT(shown.upper, 21);
    auto ticker = panel->plot_widget()->yAxis->ticker();
    // The range autoscale gives, and a wider one kept from an earlier peak
    // (which showed only 50, 100, 150, 200).
    for (const QCPRange range : {shown, QCPRange(10, 200), QCPRange(5, 220), QCPRange(1, 250), QCPRange(15, 240)}) {
        QVector<double> ticks;
        QVector<double> subs;
        QVector<QString> labels;
        // Asks the ticker directly, with a fixed locale and number format, so many ranges can be
        // tried without drawing and the labels do not depend on the machine's language.
        ticker->generate(range, QLocale::c(), QLatin1Char('g'), 6, ticks, &subs, &labels);
        ASSERT_EQ(labels.size(), ticks.size());
        QStringList inside;
        for (int i = 0; i < ticks.size(); ++i) {
            // A ticker may return ticks just outside the range, which are not drawn. Counting them
            // would let a range with too few visible labels pass.
            if (range.contains(ticks[i])) {
                inside << labels[i];
            }
        }
        const std::string where = std::to_string(range.lower) + ".." + std::to_string(range.upper) + ": " +
                                  inside.join(QLatin1Char(' ')).toStdString();
        EXPECT_GE(inside.size(), 3) << where;
        EXPECT_TRUE(inside.contains(QStringLiteral("20"))) << where;
        // Read as "if the range holds 10, then 10 is labelled". For 10..200 it applies, since the
        // ends belong to the range; for 15..240 it does not.
        EXPECT_TRUE(!range.contains(10) || inside.contains(QStringLiteral("10"))) << where;
        EXPECT_LE(inside.size(), 10) << where;
    }
}

// Huge and tiny values: tick labels write their power of ten out in one text,
// which the axis draws as it is (its own split drew "1·10^249" as "110 249").
TEST_F(graph_panel_test, power_tick_labels_are_one_text_with_a_raised_exponent) {
    QCustomPlot* plot = panel->plot_widget();
    struct range_case {
        bool log;
        double lo, hi;
        const char* expected;  // one of the labels
    };
    // Linear and logarithmic, huge and tiny, positive and negative. The escapes are a
    // multiplication sign and raised digits, so the first label reads 1 times 10 to the 249th; the
    // linear labels carry a factor and the logarithmic ones are the power alone.
    const range_case cases[] = {
        {false, 0.0, 4e249, "1\u00d710\u00b2\u2074\u2079"},
        {false, -3e-7, 0.0, "-1\u00d710\u207b\u2077"},
        {true, 1e-12, 1e240, "10\u00b2\u2070\u2078"},
        {true, 1e-9, 1e-3, "10\u207b\u2076"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1..%2%3").arg(c.lo).arg(c.hi).arg(c.log ? " log" : "").toStdString());
        // The scale is set before the range, so that the range set next is the one drawn. The
        // other way round, switching could replace it, and a range from -3e-7 to 0 has no meaning
        // on a logarithmic axis.
        panel->log_y_check()->setChecked(c.log);
        plot->yAxis->setRange(c.lo, c.hi);
        plot->replot();
        // The axis fills this list while it is drawn, hence the replot above. It holds the texts
        // as they are handed over for painting.
        const QVector<QString> labels = plot->yAxis->tickVectorLabels();
        ASSERT_FALSE(labels.isEmpty());
        const std::string all = QStringList(labels.begin(), labels.end()).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.expected))) << all;
        for (const QString& label : labels) {
            EXPECT_FALSE(label.contains(QLatin1Char('e'))) << all;
        }
        // The axis does not split the labels into a base and an exponent again.
        EXPECT_FALSE(plot->yAxis->numberFormat().contains(QLatin1Char('b')))
            << plot->yAxis->numberFormat().toStdString();
    }
}

TEST_F(graph_panel_test, hint_says_a_double_click_opens_the_style_dialog) {
    QString hint;
    // The hint has no accessor, so it is looked up among the panel's labels by a word it contains.
    // If several match, the last one found is used, and the assertion after the loop catches none
    // at all.
    for (const auto* label : panel->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("legend"))) {
            hint = label->text();
        }
    }
    ASSERT_FALSE(hint.isEmpty());
    EXPECT_TRUE(hint.contains(QStringLiteral("Double-click legend entry: edit style"))) << hint.toStdString();
    // Three spaces separate the parts of the hint. Looking for them in front of "Click legend"
    // finds a part that promises a single click, without matching the "legend" part of the
    // double-click text.
    EXPECT_FALSE(hint.contains(QStringLiteral("   Click legend"))) << hint.toStdString();
}

TEST_F(graph_panel_test, memory_tooltip_tells_the_resident_cost) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    std::vector<std::pair<double, double>> readings;
    for (int i = 0; i < 64; ++i) {
        readings.emplace_back(t - 64'000 + i * 1000.0, i);
    }
    feed(id, readings);
    // Taken from the series and not assumed to be 64, because the count that memory is reckoned by
    // may include points of the aggregated levels besides the raw readings.
    const std::size_t points = panel->series_of(id)->counted_points();
    // The label keeps 16 bytes a point; the tooltip gives the real figure.
    EXPECT_EQ(panel->memory_text_label()->text(), ui::graph::memory_text(16.0 * static_cast<double>(points)));
    const QString tip = panel->memory_text_label()->toolTip();
    EXPECT_TRUE(tip.contains(ui::graph::memory_text(ui::graph::resident_bytes_per_point * static_cast<double>(points))))
        << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("24 bytes a point"))) << tip.toStdString();
}

// Removal ends the curve with a marker, and the device coming back under the same serial keeps its
// history. The second removal finds the marker already at the end and must not add another: one
// value and one marker, two points.
TEST_F(graph_panel_test, removed_device_keeps_history_ending_in_one_marker) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 1000, 1}});
    panel->on_device_removed(QStringLiteral("E100"));
    panel->on_device_added(device(QStringLiteral("E100"), 1));
    panel->on_device_removed(QStringLiteral("E100"));
    const auto* s = panel->series_of(id);
    ASSERT_EQ(s->linear.points.size(), 2u);
    EXPECT_TRUE(std::isnan(s->linear.points.back().y()));
}

TEST_F(graph_panel_test, reset_empties_stores_and_keeps_channels) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 1000, 1}, {t, 2}});
    // Fills the curve before the reset. Without it the curve would be empty anyway and the check
    // of its point count would show nothing.
    panel->on_render_tick();
    panel->on_reset_graph_clicked();
    EXPECT_TRUE(panel->series_of(id)->linear.points.empty());
    EXPECT_TRUE(panel->is_shown(id));
    EXPECT_EQ(panel->curve_point_count(id), 0);
    EXPECT_EQ(panel->memory_text_label()->text(), QStringLiteral("~0 B"));
}

TEST_F(graph_panel_test, global_budget_bounds_all_stores) {
    show_channel(QStringLiteral("E100"), 3);
    // The budget holds for all series together, shown or not: 3 channels with 5000 readings each
    // offer 15,000 points for 3000 places, although only the first channel is checked for the
    // graph.
    panel->set_point_budget(3000);
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000'000;
    for (int i = 0; i < 5000; ++i) {
        QList<core::channel_snapshot> snaps;
        for (int c = 0; c < 3; ++c) {
            snaps << snapshot(core::make_channel_id(QStringLiteral("E100"), c), t + i * 1000.0, i);
        }
        panel->on_channels_updated(QStringLiteral("E100"), snaps);
        panel->on_sample_tick();
    }
    std::size_t total = 0;
    for (int c = 0; c < 3; ++c) {
        total += panel->series_of(core::make_channel_id(QStringLiteral("E100"), c))->counted_points();
    }
    EXPECT_LE(total, 3000u);
    // The lower limit guards against trimming that empties the stores to get below the budget; the
    // history should stay close to what the budget allows.
    EXPECT_GT(total, 1000u);
}

TEST_F(graph_panel_test, auto_scale_x_shows_the_history_the_levels_keep) {
    show_channel(QStringLiteral("E100"), 1);
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch() - 20'000'000;
    core::channel_points batch;
    batch.channel_id = id;
    // 20,000 readings a second apart reach from t almost to the present. They come in as one
    // batch, which goes straight into the store without a sample tick for each.
    for (int i = 0; i < 20'000; ++i) {
        batch.points << QPointF(t + i * 1000.0, i % 10);
    }
    panel->on_channel_points_batch_added({batch});
    const std::size_t levels = panel->series_of(id)->linear.level_points();
    // Room for the levels and 2,000 raw samples: the oldest raw samples go.
    panel->set_point_budget(levels + 2000);
    // The new budget takes effect on the stores at a sample tick. The 2000 raw points left are the
    // newest, i = 18,000 to 19,999, so the first of them lies at t + 18,000,000 ms.
    panel->on_sample_tick();
    const auto* s = panel->series_of(id);
    ASSERT_EQ(s->linear.points.size(), 2000u);
    ASSERT_GT(s->linear.points.front().x(), t + 17'000'000);
    panel->auto_scale_x_check()->setChecked(true);
    panel->on_render_tick();
    // The raw readings now begin five hours after t, so a window that starts at t can only come
    // from the aggregated levels. Scaling by the raw queue alone would hide the older history.
    EXPECT_LT(panel->x_min_ms(), t + 1000);
}

namespace {

// Where a curve of colour `c` shows on the canvas: its pixels (also when
// blended by antialiasing: the same hue, clearly coloured), and the rows and
// columns they fall in.
struct coverage {
    // The defaults describe a curve that was not found. Its top is INT_MAX and its bottom INT_MIN,
    // so a check that the curve reaches an upper or a lower edge fails when nothing was drawn,
    // instead of passing by accident.
    int pixels = 0;
    int rows = 0;
    int columns = 0;
    int top = INT_MAX;  // first and last row it shows in
    int bottom = INT_MIN;
};

// Compares hues and not colours, so that a line's blended edges count too. Hue is a circle: 355
// and 5 differ by 350, and min(350, 10) = 10 still matches. The saturation limit leaves out greys,
// which have no hue. `area` is used directly as image coordinates, so it must lie inside the image
// and one widget pixel must be one image pixel.
coverage coverage_of(const QImage& img, const QRect& area, const QColor& c) {
    coverage cov;
    std::vector<bool> cols(static_cast<std::size_t>(area.width()), false);
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool row = false;
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor p = img.pixelColor(x, y).toHsv();
            const int dh = std::abs(p.hsvHue() - c.toHsv().hsvHue());
            if (p.hsvSaturation() > 60 && std::min(dh, 360 - dh) < 12) {
                ++cov.pixels;
                row = true;
                cov.top = std::min(cov.top, y);
                cov.bottom = std::max(cov.bottom, y);
                cols[static_cast<std::size_t>(x - area.left())] = true;
            }
        }
        cov.rows += row ? 1 : 0;
    }
    cov.columns = static_cast<int>(std::count(cols.begin(), cols.end(), true));
    return cov;
}

}  // namespace

TEST_F(graph_panel_test, huge_values_are_drawn_clipped_beside_a_normal_curve) {
    const QString normal = QStringLiteral("E300:00");
    const QString high = QStringLiteral("E100:00");
    const QString low = QStringLiteral("E200:00");
    // The normal curve is drawn last, over the others where they meet.
    for (const auto* serial : {"E100", "E200", "E300"}) {
        show_channel(QString::fromLatin1(serial));
    }
    const double t = QDateTime::currentMSecsSinceEpoch() - 60'000;
    QList<core::channel_points> batch(3);
    batch[0].channel_id = normal;
    batch[1].channel_id = high;
    batch[2].channel_id = low;
    // The values are 46.6 and 48.1 in turn for the normal curve, a steady 60 with 1e300 at second
    // 35, and a steady 35 with -2e300 at second 30. The huge ones sit at different times, so each
    // spike can be seen by itself.
    for (int i = 0; i < 40; ++i) {
        const double x = t + i * 1000.0;
        batch[0].points << QPointF(x, 46.6 + 1.5 * (i % 2));
        batch[1].points << QPointF(x, i == 35 ? 1e300 : 60.0);
        batch[2].points << QPointF(x, i == 30 ? -2e300 : 35.0);
    }
    panel->on_channel_points_batch_added(batch);
    auto* plot = panel->plot_widget();
    const QRect area = canvas();
    const int most = area.width() * area.height() / 20;  // a line, not a block
    auto image = [&] {
        plot->replot();
        return plot->grab().toImage();
    };

    // Auto scale: the range the panel works with is the one the axis shows,
    // and it reaches toward the huge values as far as an axis can.
    panel->auto_scale_x_check()->setChecked(true);
    for (const bool log : {false, true}) {
        panel->log_y_check()->setChecked(log);
        panel->on_render_tick();
        // The plotting library ignores a range it considers too large. Had the panel asked for
        // one, its own figures and the axis would differ, and all that is computed from them, such
        // as the pan and zoom steps, would be off.
        EXPECT_EQ(plot->yAxis->range().lower, panel->y_lo()) << log;
        EXPECT_EQ(plot->yAxis->range().upper, panel->y_hi()) << log;
        EXPECT_GE(panel->y_hi(), ui::graph::value_limit) << log;
        // Only the linear axis is checked downwards: a logarithmic axis cannot show the negative
        // curve, which is why its pixels are skipped below as well.
        if (!log) {
            EXPECT_LE(panel->y_lo(), -ui::graph::value_limit);
        }
        // A note says that values lie beyond the axis.
        EXPECT_TRUE(panel->off_scale_text().contains(QStringLiteral("1e+300"))) << log;
        const QImage img = image();
        const auto high_cov = coverage_of(img, area, panel->pen_of(high).color());
        EXPECT_LE(high_cov.top, area.top() + 2) << log;  // up to the top edge
        // More than a quarter of the rows shows a line running up the canvas, while the limit on
        // pixels rules out a filled block, which is what overflowing pixel positions could give.
        EXPECT_GT(high_cov.rows, area.height() / 4) << log;
        EXPECT_LT(high_cov.pixels, most) << log;
        if (!log) {
            const auto low_cov = coverage_of(img, area, panel->pen_of(low).color());
            EXPECT_GE(low_cov.bottom, area.bottom() - 2);  // down to the bottom edge
            EXPECT_GT(low_cov.rows, area.height() / 4);
            EXPECT_LT(low_cov.pixels, most);
        }
    }

    // Once the huge values leave the view, the axis follows the data again.
    panel->log_y_check()->setChecked(false);
    panel->auto_scale_x_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    // Seconds 10.5 to 18 hold neither spike, at 30 and 35. The visible values run from 35 to 60,
    // so the range must come back to between 30 and 65.
    panel->set_x_range_ms(t + 10'500, t + 18'000);
    panel->on_render_tick();
    EXPECT_TRUE(panel->off_scale_text().isEmpty());
    EXPECT_GT(panel->y_lo(), 30);
    EXPECT_LT(panel->y_hi(), 65);
    EXPECT_EQ(plot->yAxis->range().upper, panel->y_hi());

    // A fixed range with the huge values in view: every curve is drawn, the
    // huge ones as lines leaving the canvas.
    panel->auto_scale_y_check()->setChecked(false);
    // Both spikes are in this window, but auto scale Y is off, so the range of the step before
    // stays and the huge values have to be clipped at its edges.
    panel->set_x_range_ms(t + 10'500, t + 38'000);
    panel->on_render_tick();
    EXPECT_LT(panel->y_hi(), 65);
    EXPECT_FALSE(panel->off_scale_text().isEmpty());
    const QImage img = image();
    // The curve has readings across nearly the whole window, so its columns must cover more than
    // three quarters of the width. A spike of another curve that spoiled the drawing would leave
    // holes here.
    const auto normal_cov = coverage_of(img, area, panel->pen_of(normal).color());
    EXPECT_GT(normal_cov.columns, area.width() * 3 / 4);
    EXPECT_LT(normal_cov.pixels, most);
    const auto high_cov = coverage_of(img, area, panel->pen_of(high).color());
    const auto low_cov = coverage_of(img, area, panel->pen_of(low).color());
    EXPECT_LE(high_cov.top, area.top() + 2);
    EXPECT_GE(low_cov.bottom, area.bottom() - 2);
    for (const auto& cov : {high_cov, low_cov}) {
        EXPECT_GT(cov.columns, area.width() * 3 / 4);
        EXPECT_LT(cov.pixels, most);
    }
}

// A reading alone between breaks has no line to be drawn with: it is drawn
// as a dot of the curve's colour, in a live minute as in two days drawn from
// the aggregated levels.
TEST_F(graph_panel_test, a_lone_reading_is_drawn_as_a_dot) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const QColor colour = panel->pen_of(id).color();
    // The panel's clock is replaced by this variable, which the helpers move. It starts 30 hours
    // back, so the 22 hours of readings below still lie in the real past.
    double now = QDateTime::currentMSecsSinceEpoch() - 30 * 3'600'000.0;
    panel->set_clock([&] { return static_cast<qint64>(now); });
    auto* plot = panel->plot_widget();
    // Moves the clock first and delivers afterwards, so that the reading is taken at its own time
    // and the live window follows it.
    auto read = [&](double t, double v) {
        now = t;
        panel->on_channels_updated(QString(), {snapshot(id, t, v)});
        panel->on_sample_tick();
    };
    auto late = [&](double t) {
        now = t;
        core::channel_snapshot mark = snapshot(id, t, 0, false);
        // The stale flag is what makes the sample tick add a break. An invalid snapshot without it
        // adds nothing to a device's series.
        mark.stale = true;
        panel->on_channels_updated(QString(), {mark});
        panel->on_sample_tick();
    };
    // Pixels of the curve's colour around the reading (t, v), and on the whole canvas.
    auto drawn_at = [&](double t, double v) {
        // The order counts: the render tick may move the window, the replot draws it, and only
        // then do the axes map to the pixels of the grabbed picture. The time axis runs in
        // seconds, hence the division by 1000.
        panel->on_render_tick();
        plot->replot();
        const QImage img = plot->grab().toImage();
        const QPointF c(plot->xAxis->coordToPixel(t / 1000.0), plot->yAxis->coordToPixel(v));
        const QRect around = QRect(c.toPoint() - QPoint(4, 4), QSize(9, 9)).intersected(canvas());
        return std::pair{coverage_of(img, around, colour).pixels, coverage_of(img, canvas(), colour).pixels};
    };

    // The first reading, at once.
    const double t0 = now;
    // Taken before there is a reading. The legend has a sample line in the same colour, and its
    // pixels are subtracted later to leave those of the curve alone.
    auto [near, legend_only] = drawn_at(t0, 20);
    read(t0, 20);
    now = t0 + 5000;  // off the right edge
    panel->on_sample_tick();
    auto [near_first, all] = drawn_at(t0, 20);
    EXPECT_GE(near_first, 9) << "the first reading is not drawn";
    EXPECT_LT(all - legend_only, 100) << "a dot, not a line";

    // A reading alone between two breaks, in the live window.
    read(t0 + 1000, 21);
    late(t0 + 6000);
    read(t0 + 20'000, 22);
    late(t0 + 25'000);
    // Five seconds after the last mark, so that the reading at 20 s lies well inside the window
    // and not on its edge.
    now = t0 + 30'000;
    panel->on_render_tick();
    std::tie(near, all) = drawn_at(t0 + 20'000, 22);
    EXPECT_GE(near, 9) << "a reading between two breaks is not drawn";

    // Two days drawn from a level: hours of readings, a lone one, hours more.
    for (int i = 0; i < 7200; ++i) {
        read(t0 + 60'000 + i * 1000.0, 20 + (i % 7) * 0.1);
    }
    const double lone_t = t0 + 10 * 3'600'000.0;
    late(lone_t - 60'000);
    read(lone_t, 22);
    late(lone_t + 60'000);
    for (int i = 0; i < 7200; ++i) {
        read(t0 + 20 * 3'600'000.0 + i * 1000.0, 20 + (i % 7) * 0.1);
    }
    panel->live_view_check()->setChecked(false);
    panel->auto_scale_y_check()->setChecked(false);
    // 48 hours on a canvas less than 1000 pixels wide put about three minutes into each pixel
    // column. The lone reading and both its marks fall into one or two columns, so the break must
    // not swallow the reading when a column is summed up.
    panel->set_x_range_ms(t0 - 3'600'000.0, t0 + 47 * 3'600'000.0);
    // Set by hand with auto scale Y off, so that 22 lies clear of the dense stretches, which run
    // from 20 to 20.6.
    plot->yAxis->setRange(19, 23);
    std::tie(near, all) = drawn_at(lone_t, 22);
    // Makes sure the raw readings were kept, 14,400 of them and a few more, so the picture was not
    // made easy by a store that had been trimmed.
    EXPECT_GE(panel->series_of(id)->linear.points.size(), 14'000u);
    EXPECT_GE(near, 9) << "a lone reading in two days is not drawn";
}

// The poller's repeats of a still-fresh value, and a reading carried along
// with a sibling's update, are no new points: only readings are.
TEST_F(graph_panel_test, repeats_and_readings_sent_again_add_no_points) {
    show_channel(QStringLiteral("E100"), 2);
    const QString id = QStringLiteral("E100:00");
    const QString sibling = QStringLiteral("E100:01");
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000;
    // Builds what the poller sends between readings: the same value with a newer time and the
    // repeat flag. The new time alone would look like a new reading, so the flag has to decide.
    auto repeat_of = [](core::channel_snapshot s, double at) {
        s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(at), QTimeZone::utc());
        s.repeat = true;
        return s;
    };
    const core::channel_snapshot first = snapshot(id, t, 5);
    panel->on_channels_updated(QStringLiteral("E100"), {first, snapshot(sibling, t, 1)});
    panel->on_sample_tick();
    for (int i = 1; i <= 5; ++i) {
        // Repeats on the following ticks, then the sibling updates alone.
        panel->on_channels_updated(QStringLiteral("E100"), {repeat_of(first, t + 33 * i)});
        panel->on_sample_tick();
    }
    // Here the old reading comes without the repeat flag, carried along with the sibling's new
    // one. Only its unchanged time tells that it has been taken before.
    panel->on_channels_updated(QStringLiteral("E100"), {first, snapshot(sibling, t + 500, 2)});
    panel->on_sample_tick();
    // In one delivery: a repeat after a new reading keeps the reading.
    const core::channel_snapshot second = snapshot(id, t + 1000, 6);
    // Both arrive before one sample tick. If the repeat replaced the reading, the point would lie
    // at t + 1033 or be dropped as a repeat, and the value 6 would be lost at its true time.
    panel->on_channels_updated(QStringLiteral("E100"), {second, repeat_of(second, t + 1033)});
    panel->on_sample_tick();
    const auto& q = panel->series_of(id)->linear.points;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.live_begin()[0], QPointF(t, 5));
    EXPECT_EQ(q.live_begin()[1], QPointF(t + 1000, 6));
    // The sibling had two real readings, at t and t + 500, and got both, so skipping the repeats
    // of one channel does not cost the other anything.
    EXPECT_EQ(panel->series_of(sibling)->linear.points.size(), 2u);
}

TEST_F(graph_panel_test, poller_wiring_runs_intake_on_the_emitting_thread) {
    core::poller_handle handle;
    std::function<void(const core::device_info&)> added;
    std::function<void(const QString&)> removed;
    core::poller_handle::channels_updated_fn updated;
    Qt::ConnectionType type = Qt::AutoConnection;
    // The handle's hooks are replaced so that no poller is needed. Each keeps the function the
    // panel passes in, and the test then calls it as the poller's signal would.
    handle.bind_device_added = [&](QObject* ctx, core::poller_handle::device_added_fn fn) {
        EXPECT_EQ(ctx, panel.get());
        added = std::move(fn);
    };
    handle.bind_device_removed = [&](QObject*, core::poller_handle::serial_fn fn) { removed = std::move(fn); };
    handle.bind_channels_updated = [&](QObject*, core::poller_handle::channels_updated_fn fn, Qt::ConnectionType t) {
        updated = std::move(fn);
        type = t;
    };
    panel->connect_poller(handle);
    ASSERT_TRUE(added && removed && updated);
    // With a direct connection the intake runs on the thread that emits, so readings are taken
    // even while the GUI thread is busy. It also means that the intake must be able to run beside
    // the sample tick.
    EXPECT_EQ(type, Qt::DirectConnection);

    config->set_graph_checked(QStringLiteral("E7:00"), true);
    added(device(QStringLiteral("E7"), 1));
    EXPECT_TRUE(panel->is_shown(QStringLiteral("E7:00")));
    const double t = QDateTime::currentMSecsSinceEpoch();
    // Readings from another thread: the two of one list, the later one wins.
    std::thread poller([&] {
        updated(QStringLiteral("E7"),
                {snapshot(QStringLiteral("E7:00"), t, 1), snapshot(QStringLiteral("E7:00"), t + 1, 2),
                 snapshot(QStringLiteral("E7:00"), t + 2, 3, false)});
    });
    // Joined before the sample tick, so the delivery is complete and the test has a fixed order.
    // The thread's lambda also refers to local variables, which must outlive it.
    poller.join();
    panel->on_sample_tick();
    const auto* s = panel->series_of(QStringLiteral("E7:00"));
    // One tick gives one point. The valid reading with value 2 replaces the first one, and the
    // invalid third neither replaces it nor breaks the curve.
    ASSERT_EQ(s->linear.points.size(), 1u);
    EXPECT_DOUBLE_EQ(s->linear.points.back().y(), 2);
    removed(QStringLiteral("E7"));
    EXPECT_TRUE(std::isnan(s->linear.points.back().y()));
}

TEST_F(graph_panel_test, calibration_choice_picks_the_uncalibrated_twin) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    config->set_apply_calibration(id, false);
    // Both variants arrive in one list. With calibration off, the value of the "_nc" twin goes
    // into the series of the plain id, so 9 is stored and 1 is not.
    panel->on_channels_updated(QString(), {snapshot(id, t, 1), snapshot(id + QStringLiteral("_nc"), t, 9)});
    panel->on_sample_tick();
    EXPECT_DOUBLE_EQ(panel->series_of(id)->linear.points.back().y(), 9);
    // A reading for an id without a record is dropped.
    EXPECT_EQ(panel->series_of(id + QStringLiteral("_nc")), nullptr);
}

TEST_F(graph_panel_test, legend_order_and_math_channels) {
    config->set_graph_checked(QStringLiteral("E2:00"), true);
    config->set_graph_checked(QStringLiteral("E10:00"), true);
    config->set_graph_checked(QStringLiteral("MATH:2"), true);
    config->set_graph_checked(QStringLiteral("MATH:10"), true);
    panel->on_device_added(device(QStringLiteral("E2"), 1));
    panel->on_device_added(device(QStringLiteral("E10"), 1));
    core::math_channel_def a;
    a.id = QStringLiteral("MATH:2");
    a.name = QStringLiteral("Two");
    core::math_channel_def b;
    b.id = QStringLiteral("MATH:10");
    b.name = QStringLiteral("Ten");
    panel->on_math_channel_defs_changed({a, b});
    // The order is that of the text, not of the numbers: "E10" comes before "E2" because '1' sorts
    // before '2', and the same holds for the math channels.
    EXPECT_EQ(panel->legend_channel_ids(), (QStringList{"E10:00", "E2:00", "MATH:10", "MATH:2"}));
    // A definition that disappears takes its record and curve with it.
    panel->on_math_channel_defs_changed({b});
    EXPECT_EQ(panel->series_of(QStringLiteral("MATH:2")), nullptr);
    EXPECT_EQ(panel->legend_channel_ids(), (QStringList{"E10:00", "E2:00", "MATH:10"}));
    // Labels: the id padded to the longest shown id, then the description.
    const auto entries = panel->legend_widget()->current_entries();
    ASSERT_EQ(entries.size(), 3);
    // The longest id still shown is "MATH:10" with 7 characters. "E2:00" has 5 and gets two
    // blanks, and the separator brings one more, hence three blanks before the dashes.
    EXPECT_EQ(entries[1].label, QStringLiteral("E2:00   -- Channel 0"));
}

TEST_F(graph_panel_test, hidden_gateway_hides_its_channels) {
    config->set_graph_checked(QStringLiteral("R1:00"), true);
    // The third argument puts the device behind the gateway OST9, which is what ties its channels
    // to that gateway's setting.
    panel->on_device_added(device(QStringLiteral("R1"), 1, QStringLiteral("OST9")));
    EXPECT_TRUE(panel->is_shown(QStringLiteral("R1:00")));
    // Only the configuration is changed here. The panel has to react by itself, without a device
    // event or a call from the test, and the check mark of the channel stays stored for the way
    // back.
    config->set_ostrel_hidden(QStringLiteral("OST9"), true);
    EXPECT_FALSE(panel->is_shown(QStringLiteral("R1:00")));
    config->set_ostrel_hidden(QStringLiteral("OST9"), false);
    EXPECT_TRUE(panel->is_shown(QStringLiteral("R1:00")));
}

namespace {

// A sparse curve, a reading every few pixel columns, as the panel draws it
// with pens of several widths: each spike and dip reaches its value, a gap
// stays empty, a lone reading shows, and a flat stretch is as thick as the pen.
class graph_sparse_curve_test : public graph_panel_test, public ::testing::WithParamInterface<double> {};

TEST_P(graph_sparse_curve_test, keeps_its_spikes_dips_gaps_and_lone_readings) {
    const QString id = QStringLiteral("E100:00");
    // The width is stored before the channel appears, so its curve is made with the pen under
    // test. The assertion on pen_of below makes sure that the rest does not run with another
    // width.
    config->set_graph_line_width(id, GetParam());
    show_channel();
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    const QColor colour = panel->pen_of(id).color();
    ASSERT_EQ(panel->pen_of(id).widthF(), GetParam());
    // A whole second ten minutes back, so the 300 readings end in the past and lie at even
    // positions in the window.
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 600'000.0;
    QList<core::channel_points> batch(1);
    batch[0].channel_id = id;
    const double nan = std::nan("");
    for (int i = 0; i < 300; ++i) {
        const double x = t0 + i * 1000.0;
        // The markers go half a second before the reading of that index. Readings 249 and 251 are
        // left out as well, so 250 stands alone between the breaks at 248.5 and 250.5, and 150 to
        // 169 leave a gap of 20 s.
        if (i == 150 || i == 249 || i == 251) {
            batch[0].points << QPointF(x - 500.0, nan);
        }
        if ((i >= 150 && i < 170) || i == 249 || i == 251) {
            continue;
        }
        // One spike to 30 at 100, one dip to 10 at 200, a flat 20 from 260 on, and elsewhere 19.7
        // and 20.3 in turn, which keeps the line busy on both sides of the extremes.
        const double v = i == 100 ? 30.0 : i == 200 ? 10.0 : i >= 260 ? 20.0 : 20.0 + (i % 2 ? 0.3 : -0.3);
        batch[0].points << QPointF(x, v);
    }
    panel->on_channel_points_batch_added(batch);
    panel->set_x_range_ms(t0 - 5'000.0, t0 + 305'000.0);
    panel->on_render_tick();
    auto* plot = panel->plot_widget();
    plot->replot();
    const QImage img = plot->grab().toImage();
    const QRect area = canvas();
    auto x_of = [&](double t) { return static_cast<int>(std::lround(plot->xAxis->coordToPixel(t / 1000.0))); };
    auto column_at = [&](double t, int half) {
        return QRect(x_of(t) - half, area.top(), 2 * half + 1, area.height()).intersected(area);
    };
    auto y_of = [&](double v) { return plot->yAxis->coordToPixel(v); };
    // Drawing differs when several readings share a pixel column. This keeps the test on the
    // sparse case: about 300 readings over some 900 pixels give roughly three pixels each.
    ASSERT_GT(x_of(t0 + 1000.0) - x_of(t0), 1) << "the readings must lie columns apart";

    const auto spike = coverage_of(img, column_at(t0 + 100'000.0, 1), colour);
    // Rows count downwards, so a smaller row is higher up. The first limit says the spike gets to
    // 30, the second that it does not overshoot by more than the pen's width and a pixel.
    EXPECT_LE(spike.top, y_of(30.0) + 1);
    EXPECT_GE(spike.top, y_of(30.0) - GetParam() - 1);
    const auto dip = coverage_of(img, column_at(t0 + 200'000.0, 1), colour);
    EXPECT_GE(dip.bottom, y_of(10.0) - 1);
    EXPECT_LE(dip.bottom, y_of(10.0) + GetParam() + 1);
    // Starts and ends 3 pixels inside the gap. The thickest pen, 6 wide, reaches 3 pixels beyond
    // its last point, and this must not count as drawing in the gap.
    const QRect gap(QPoint(x_of(t0 + 150'000.0) + 3, area.top()), QPoint(x_of(t0 + 169'000.0) - 3, area.bottom()));
    ASSERT_GT(gap.width(), 5);
    EXPECT_EQ(coverage_of(img, gap, colour).pixels, 0);
    const auto lone = coverage_of(img, column_at(t0 + 250'000.0, 2), colour);
    EXPECT_GT(lone.pixels, 4) << "the lone reading is not drawn";
    // The limit grows with the pen: 8 rows for width 1 and 18 for width 6. A dot passes it, a line
    // to a neighbour at 20 seconds' distance or to the axis would not.
    EXPECT_LE(lone.bottom - lone.top, static_cast<int>(GetParam() * 2 + 6));
    // A flat stretch: the pen's width, give or take the blended edge rows.
    const auto flat = coverage_of(img, column_at(t0 + 280'000.0, 0), colour);
    // For width 1.5 this allows 1 to 4 rows: the whole rows the pen must fill, and the blended
    // rows it may touch when it lies between pixel centres.
    EXPECT_GE(flat.rows, static_cast<int>(std::floor(GetParam())));
    EXPECT_LE(flat.rows, static_cast<int>(std::ceil(GetParam())) + 2);
    EXPECT_NEAR((flat.top + flat.bottom) / 2.0, y_of(20.0), 1.5);
}

// Thin, fractional and thick pens, since each may be drawn in another way and a fractional width
// depends most on how its edges are blended.
INSTANTIATE_TEST_SUITE_P(widths, graph_sparse_curve_test, ::testing::Values(1.0, 1.5, 3.0, 6.0));

}  // namespace

// A dense curve, eight readings a pixel column, as the panel draws it: each
// spike and dip reaches its value, a gap stays empty, and the line between
// them is a line, not a block.
TEST_F(graph_panel_test, a_dense_curve_keeps_its_spikes_dips_and_gaps) {
    show_channel();
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    const QString id = QStringLiteral("E100:00");
    const QColor colour = panel->pen_of(id).color();
    // Two hours back and cut to a whole second, so that the 7200 readings end about now.
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 7'200'000.0;
    QList<core::channel_points> batch(1);
    batch[0].channel_id = id;
    for (int i = 0; i < 7200; ++i) {
        const double x = t0 + i * 1000.0;
        // One marker, then 300 readings left out: five minutes, some 35 pixels of the canvas. The
        // line must stop at the marker and not be drawn across.
        if (i == 3600) {
            batch[0].points << QPointF(x, std::nan(""));
        }
        if (i >= 3600 && i < 3900) {
            continue;
        }
        // A single reading of 30 at 1800 and one of 10 at 5400. Each shares its pixel column with
        // about seven others near 20, so thinning that keeps one value or the mean of a column
        // would lose it.
        const double v = i == 1800 ? 30.0 : i == 5400 ? 10.0 : 20.0 + (i % 2 ? 0.3 : -0.3);
        batch[0].points << QPointF(x, v);
    }
    panel->on_channel_points_batch_added(batch);
    panel->set_x_range_ms(t0 - 60'000.0, t0 + 7'260'000.0);
    panel->on_render_tick();
    auto* plot = panel->plot_widget();
    plot->replot();
    const QImage img = plot->grab().toImage();
    const QRect area = canvas();
    auto column_at = [&](double t, int half) {
        const int x = static_cast<int>(std::lround(plot->xAxis->coordToPixel(t / 1000.0)));
        return QRect(x - half, area.top(), 2 * half + 1, area.height()).intersected(area);
    };
    auto y_of = [&](double v) { return plot->yAxis->coordToPixel(v); };

    const auto spike = coverage_of(img, column_at(t0 + 1'800'000.0, 2), colour);
    EXPECT_LE(spike.top, y_of(30.0) + 2);
    const auto dip = coverage_of(img, column_at(t0 + 5'400'000.0, 2), colour);
    EXPECT_GE(dip.bottom, y_of(10.0) - 2);
    // Inside the gap, away from its edges.
    const QRect gap = QRect(QPoint(column_at(t0 + 3'600'000.0, 0).left() + 4, area.top()),
                            QPoint(column_at(t0 + 3'900'000.0, 0).left() - 4, area.bottom()));
    ASSERT_GT(gap.width(), 10);
    // Exactly zero, because the 4 pixels cut off at each side already take care of the line's own
    // width.
    EXPECT_EQ(coverage_of(img, gap, colour).pixels, 0);
    // Elsewhere the band is the readings' 0.6 and the pen: a few pixels high.
    const auto band = coverage_of(img, column_at(t0 + 1'000'000.0, 0), colour);
    EXPECT_GT(band.pixels, 0);
    // Bounds the band by its extreme values, 20.3 and 19.7, with 3 pixels for the pen and its
    // blended edge. A spike or a dip smeared into other columns would break it.
    EXPECT_GE(band.top, y_of(20.3) - 3);
    EXPECT_LE(band.bottom, y_of(19.7) + 3);
}

// A pixel column of several readings between two gaps, inside a dense curve,
// is painted over its whole extent at every line width: under a pixel wide
// too, wherever the column falls between two pixel centres.
TEST_F(graph_panel_test, a_column_between_two_gaps_is_painted_whole_at_every_line_width) {
    show_channel();
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    // Auto scale would pick another Y range when the data changes. With it off, 0 to 40 holds for
    // all 25 combinations of width and offset.
    panel->auto_scale_y_check()->setChecked(false);
    const QString id = QStringLiteral("E100:00");
    auto* plot = panel->plot_widget();
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 7'200'000.0;
    panel->set_x_range_ms(t0 - 60'000.0, t0 + 7'260'000.0);
    plot->yAxis->setRange(0, 40);
    panel->on_render_tick();
    plot->replot();
    const QRect area = canvas();
    for (const double width : {0.5, 0.75, 1.0, 1.5, 3.0}) {
        for (const double offset : {0.1, 0.3, 0.5, 0.7, 0.9}) {
            config->set_graph_line_width(id, width);
            config->set_graph_line_color(id, QColor(0, 90, 200));
            // Makes the panel take the new width and colour from the configuration; the reset
            // after it empties the store, so that the readings of the combination before do not
            // lie under the new ones.
            panel->on_config_reset();
            panel->on_reset_graph_clicked();
            // The column's readings a few tenths of a second apart, at `offset` of a pixel.
            const double px = std::floor(plot->xAxis->coordToPixel((t0 + 3'600'000.0) / 1000.0)) + offset;
            // Turns the wanted pixel position back into a time. The offset between 0.1 and 0.9
            // decides where the column lies between two pixel centres, which is what a line
            // thinner than a pixel depends on.
            const double tc = plot->xAxis->pixelToCoord(px) * 1000.0;
            QList<core::channel_points> batch(1);
            batch[0].channel_id = id;
            bool column_done = false;
            for (int i = 0; i < 7200; ++i) {
                const double x = t0 + i * 1000.0;
                // Inserted once, at the first reading later than tc - 30 s, to keep the batch in
                // time order: a break at -20 s, five readings within 0.4 s from 10 to 30, a break
                // at +20 s.
                if (!column_done && x > tc - 30'000.0) {
                    batch[0].points << QPointF(tc - 20'000.0, nan_v);
                    for (const auto& [dt, v] :
                         {std::pair{0.0, 10.0}, {100.0, 30.0}, {200.0, 12.0}, {300.0, 28.0}, {400.0, 20.0}}) {
                        batch[0].points << QPointF(tc + dt, v);
                    }
                    batch[0].points << QPointF(tc + 20'000.0, nan_v);
                    column_done = true;
                }
                // Leaves out the dense readings within 30 s on either side, a few pixels, so that
                // the three columns looked at below hold nothing but the inserted readings.
                if (std::abs(x - tc) <= 30'000.0) {
                    continue;
                }
                batch[0].points << QPointF(x, 20.0 + (i % 2 ? 0.3 : -0.3));
            }
            panel->on_channel_points_batch_added(batch);
            panel->on_render_tick();
            plot->replot();
            const QImage img = plot->grab().toImage();
            const QColor colour = panel->pen_of(id).color();
            const int x = static_cast<int>(std::lround(px));
            const QRect column = QRect(x - 1, area.top(), 3, area.height()).intersected(area);
            const auto cov = coverage_of(img, column, colour);
            const double y30 = plot->yAxis->coordToPixel(30.0);
            const double y10 = plot->yAxis->coordToPixel(10.0);
            EXPECT_LE(cov.top, y30 + 2) << width << " px at " << offset;
            EXPECT_GE(cov.bottom, y10 - 2) << width << " px at " << offset;
            // Every row between the highest and the lowest reading is painted.
            EXPECT_EQ(cov.rows, cov.bottom - cov.top + 1) << width << " px at " << offset;
        }
    }
}

// The plot on screen is drawn into image buffers its curves write into
// directly, over the background already in them; drawn as the plotting
// library alone draws (its pixmap buffer, cleared, over the widget filled
// with the background) the curves are painted through the painter. The two
// give the same picture: dense curves and sparse ones, thin and wide, opaque
// and translucent, a lone reading, in both themes.
TEST_F(graph_panel_test, the_plot_in_image_buffers_is_the_picture_the_library_draws) {
    // Fails here if the panel was built with a plain plot, in which case there would be nothing to
    // switch between and both pictures would be equal without proving anything.
    auto* plot = dynamic_cast<ui::graph::image_plot*>(panel->plot_widget());
    ASSERT_NE(plot, nullptr);
    show_channel(QStringLiteral("E100"), 4);
    // show_channel checks only channel 0, so the other three are switched on one by one, in the
    // configuration and on the panel.
    for (int c = 1; c < 4; ++c) {
        config->set_graph_checked(core::make_channel_id(QStringLiteral("E100"), c), true);
        panel->on_graph_channel_toggled(core::make_channel_id(QStringLiteral("E100"), c), true);
    }
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 7'200'000.0;
    // Covers the cases that are drawn differently: two dense curves at a reading a second, one of
    // them translucent with alpha 140, and two sparse ones at 60 s and 45 s, with widths from 1.0
    // to 3.0.
    const struct {
        double width;
        QColor colour;
        int step_s;
    } curves[] = {{1.5, QColor(0, 90, 200), 1},
                  {3.0, QColor(200, 40, 40, 140), 1},
                  {1.0, QColor(20, 160, 60), 60},
                  {2.5, QColor(230, 160, 0), 45}};
    QList<core::channel_points> batch;
    for (int c = 0; c < 4; ++c) {
        const QString id = core::make_channel_id(QStringLiteral("E100"), c);
        config->set_graph_line_width(id, curves[c].width);
        config->set_graph_line_color(id, curves[c].colour);
        core::channel_points points;
        points.channel_id = id;
        for (int i = 0; i < 7200; i += curves[c].step_s) {
            // A slow wave with a scatter on top that comes from the index by arithmetic, so the
            // picture is the same in each run. The step of 10 for each channel spreads the curves
            // over the canvas while they still overlap.
            points.points << QPointF(t0 + i * 1000.0, 10.0 * c + 5.0 * std::sin(i / 500.0) + ((i * 7919) % 13) * 0.3);
            if (c == 3 && i == 3600) {
                // A lone reading between two breaks.
                points.points << QPointF(t0 + 3'600'500.0, nan_v) << QPointF(t0 + 4'000'000.0, 35.0)
                              << QPointF(t0 + 4'000'500.0, nan_v);
                // Skips on after the lone reading at 4000 s. The loop adds its step of 45, so the
                // next reading lies at 4545 s, clear of it on the right.
                i = 4'500;
            }
        }
        batch << points;
    }
    panel->on_config_reset();
    panel->on_channel_points_batch_added(batch);
    panel->set_x_range_ms(t0 - 60'000.0, t0 + 7'260'000.0);
    panel->on_render_tick();
    for (const bool dark : {false, true}) {
        QPalette pal = panel->palette();
        pal.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf4, 0xf4, 0xf4));
        pal.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        panel->setPalette(pal);
        // Draws the same data, range and palette in the chosen way. The conversion to RGB32 gives
        // both pictures one format, so that only the colours are compared.
        const auto picture = [&](bool images) {
            plot->set_image_buffers(images);
            plot->replot();
            return plot->grab().toImage().convertToFormat(QImage::Format_RGB32);
        };
        const QImage shown = picture(true);
        const QImage library = picture(false);
        ASSERT_EQ(shown.size(), library.size());
        int differ = 0;
        int worst = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = shown.pixel(x, y);
                const QRgb b = library.pixel(x, y);
                // The largest difference among the three colour channels. Its maximum is judged,
                // since a single pixel that is far off matters more than many that are off by one;
                // the count of differing pixels only helps to read a failure.
                const int d = std::max(
                    {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                worst = std::max(worst, d);
                differ += d > 0 ? 1 : 0;
            }
        }
        // Blends rounded in another order (a translucent curve over a clear
        // buffer, then the buffer over the background) may differ by two steps.
        EXPECT_LE(worst, 2) << (dark ? "dark" : "light") << ": " << differ << " pixels differ";
        // And the curves are there: the colour of the wide one fills its band.
        const auto band = coverage_of(shown, canvas(), panel->pen_of(QStringLiteral("E100:00")).color());
        EXPECT_GT(band.pixels, 2000) << (dark ? "dark" : "light");
    }
    // Puts the plot back to the mode set at the start of each comparison, so nothing after this
    // point runs on the library's own buffer.
    plot->set_image_buffers(true);
}

// On a window 1024 pixels wide (the smallest the program is made for) the tab
// needs no sideways scrolling: its controls wrap onto more lines, the hint
// too, and the plot takes the width it is given. 700 pixels stand for that
// window with larger text (scale 1.5).
TEST_F(graph_panel_test, the_tab_fits_a_small_window_and_its_controls_wrap) {
    show_channel();
    for (const int width : {990, 700}) {
        panel->resize(width, 560);
        // Wrapping controls get their new rows only when the resize has been worked through by the
        // event loop. Reading sizes before that would give the old layout.
        QApplication::processEvents();
        EXPECT_LE(panel->minimumSizeHint().width(), width);
        EXPECT_LE(panel->minimumSizeHint().height(), 560) << width;
        // Every control lies inside the panel, and the plot keeps its height.
        for (QWidget* w : panel->findChildren<QWidget*>()) {
            // Hidden widgets have no place to check, and children of the plot, such as the legend,
            // are laid out by it and not by the panel's layout.
            if (!w->isVisible() || w->parentWidget() == panel->plot_widget()) {
                continue;
            }
            // A control may be nested several levels deep, so its corner is mapped to the panel's
            // coordinates before it is compared with the panel's rectangle.
            const QRect r(w->mapTo(panel.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(panel->rect().contains(r))
                << w->metaObject()->className() << " " << w->accessibleName().toStdString() << " at " << r.x() << ","
                << r.y() << " " << r.width() << "x" << r.height() << " in " << width;
        }
        EXPECT_GE(panel->plot_widget()->height(), 200) << width;
        EXPECT_LE(panel->plot_widget()->width(), width);
    }
}

namespace {

// The labels the X or Y axis's ticker gives its range now, with their ticks.
std::pair<QVector<double>, QVector<QString>> tick_labels(QCPAxis* axis) {
    // Asks the ticker with the axis's present range instead of reading what was last drawn. Sub
    // ticks are not wanted, hence the null pointer.
    QVector<double> ticks;
    QVector<QString> labels;
    axis->ticker()->generate(axis->range(), QLocale(), QLatin1Char('g'), 6, ticks, nullptr, &labels);
    return {ticks, labels};
}

// Labels of the ticks in view, each once.
void expect_distinct_labels(QCPAxis* axis, const std::string& where) {
    const auto [ticks, labels] = tick_labels(axis);
    QStringList shown;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        // Ticks outside the range are not drawn, so a label repeated there would not be seen and
        // must not fail the check.
        if (axis->range().contains(ticks[i])) {
            shown << labels[i];
        }
    }
    EXPECT_GE(shown.size(), 2) << where;
    QStringList seen;
    for (const QString& l : shown) {
        EXPECT_FALSE(seen.contains(l)) << where << ": " << l.toStdString() << " twice in "
                                       << shown.join(QStringLiteral(" | ")).toStdString();
        seen << l;
    }
}

}  // namespace

// Whatever greys the Window field while it holds the keyboard focus (a wheel
// zoom, a drag, Live view switched off, Auto scale X on), the focus lands on
// the plot, not in the next field with its text selected: the next key
// changes no field.
TEST_F(graph_panel_test, greying_the_window_field_keeps_the_focus_out_of_the_fields) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 1}, {t - 1000, 2}});
    // Keyboard focus exists only in the active window. Without this, hasFocus() below would be
    // false whatever the panel does.
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    const QRect r = canvas();
    QWidget* plot = panel->plot_widget();
    const std::vector<std::pair<const char*, std::function<void()>>> causes = {
        {"wheel", [&] { send_wheel(plot, r.center(), 120); }},
        {"drag",
         [&] {
             QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, r.center());
             QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, r.center());
         }},
        {"live view off", [&] { panel->live_view_check()->setChecked(false); }},
        {"auto scale x", [&] { panel->auto_scale_x_check()->setChecked(true); }},
    };
    for (const auto& [name, cause] : causes) {
        // Puts the panel back into the state in which the Window field can be edited. Auto scale X
        // goes off first and Live view on second, since either one in the wrong state greys the
        // field.
        panel->auto_scale_x_check()->setChecked(false);
        panel->live_view_check()->setChecked(true);
        ASSERT_TRUE(panel->window_spin()->isEnabled()) << name;
        panel->window_spin()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(panel->window_spin()->hasFocus()) << name;
        // Remembered before the cause runs, to show that the key typed afterwards changed nothing
        // here. With its text selected, this box would take the 5 as its new value.
        const int interval = panel->sample_interval_spin()->value();
        cause();
        EXPECT_FALSE(panel->window_spin()->isEnabled()) << name;
        EXPECT_EQ(QApplication::focusWidget(), plot)
            << name << ": focus in "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        // Sent to whichever widget holds the focus and not to the plot directly, so that the key
        // goes where a user's key would go.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_5);
        EXPECT_EQ(panel->sample_interval_spin()->value(), interval) << name;
        auto* interval_edit = panel->sample_interval_spin()->findChild<QLineEdit*>();
        ASSERT_NE(interval_edit, nullptr);
        EXPECT_EQ(interval_edit->selectedText(), QString()) << name;
    }
}

// 200 wheel steps in stop where the time labels still tell milliseconds
// apart; 200 out stop at the buffer's length. Ctrl with plus or minus does the
// same for the values. No tick label repeats at either end.
TEST_F(graph_panel_test, zoom_stops_where_labels_stay_distinct_and_at_the_buffer) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 20.0}, {t - 1000, 20.5}});
    panel->on_render_tick();
    const QRect r = canvas();
    QCustomPlot* plot = panel->plot_widget();
    // Without a limit 200 notches would leave 0.8 to the power of 200 of the window, about 4e-20
    // of it, and the labels would all read the same time. The zoom has to stop between 50 and 100
    // ms.
    for (int i = 0; i < 200; ++i) {
        send_wheel(plot, QPoint(r.x() + r.width() / 3, r.center().y()), 120);
    }
    EXPECT_GE(panel->x_max_ms() - panel->x_min_ms(), 50.0 - 1e-6);
    EXPECT_LE(panel->x_max_ms() - panel->x_min_ms(), 100.0);
    plot->replot();
    expect_distinct_labels(plot->xAxis, "zoomed in");
    for (int i = 0; i < 200; ++i) {
        send_wheel(plot, r.center(), -120);
    }
    const double buffer_ms = panel->buffer_days_spin()->value() * 86'400'000.0;
    EXPECT_LE(panel->x_max_ms() - panel->x_min_ms(), buffer_ms + 1.0);
    // The window ends within one notch of the buffer's length. One notch out multiplies by 1 /
    // 0.8, so a window under 0.8 of the buffer would still have had room for another.
    EXPECT_GE(panel->x_max_ms() - panel->x_min_ms(), 0.8 * buffer_ms);
    plot->replot();
    expect_distinct_labels(plot->xAxis, "zoomed out");

    plot->setFocus();
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(plot, Qt::Key_Plus, Qt::ControlModifier);
    }
    // The limit for values is relative to the largest number on the axis: near 20 the range stays
    // at least about 0.002 high, so tick labels still differ in the digits they show. The factor
    // just under 1 allows for rounding.
    const double m = std::max(std::abs(panel->y_lo()), std::abs(panel->y_hi()));
    EXPECT_GE(panel->y_hi() - panel->y_lo(), m * 1e-4 * (1 - 1e-9));
    // Zooming the values by hand must end auto scale Y, or the next render tick would fit the
    // range to the data again.
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    plot->replot();
    expect_distinct_labels(plot->yAxis, "values zoomed in");
}

// Times within this year show day and month; a range that crosses into
// another year, or lies in another year, shows the year too.
TEST_F(graph_panel_test, time_labels_carry_the_year_where_the_range_needs_it) {
    QCustomPlot* plot = panel->plot_widget();
    const int year = QDate::currentDate().year();
    // Takes the time as local time, the same in which the year below is read, so the turn of the
    // year falls where the row means it to.
    auto at = [](int y, int mo, int d, int h) {
        return static_cast<double>(QDateTime(QDate(y, mo, d), QTime(h, 0)).toMSecsSinceEpoch());
    };
    struct row {
        double lo;
        double hi;
        bool year_shown;
    };
    const QDate today = QDate::currentDate();
    // Eleven to twelve today stays within one day and one year at whatever time the test is run.
    // An hour back from the present could cross midnight, and on the first of January the year.
    const double noon = static_cast<double>(QDateTime(today, QTime(12, 0)).toMSecsSinceEpoch());
    const std::vector<row> rows = {
        {noon - 3'600'000.0, noon, false},
        {at(year - 1, 12, 31, 20), at(year, 1, 1, 4), true},
        {at(year - 1, 3, 1, 0), at(year - 1, 3, 3, 0), true},
    };
    for (const row& rw : rows) {
        panel->set_x_range_ms(rw.lo, rw.hi);
        plot->replot();
        const auto [ticks, labels] = tick_labels(plot->xAxis);
        ASSERT_FALSE(labels.isEmpty());
        const QString all = QStringList(labels.begin(), labels.end()).join(QLatin1Char('|'));
        // Looks for the year of the range's start. For the row across New Year's Eve that is last
        // year, the one a reader could not guess from day and month.
        const bool shown = all.contains(QString::number(QDateTime::fromMSecsSinceEpoch(qint64(rw.lo)).date().year()));
        EXPECT_EQ(shown, rw.year_shown) << all.toStdString();
        expect_distinct_labels(plot->xAxis, all.toStdString());
    }
}

// With the keyboard focus on the plot: plus and minus zoom the time about the
// middle, the arrows pan, Home goes back to the live view with the values
// scaled to fit. The plot is a Tab stop with a name and shows its focus.
TEST_F(graph_panel_test, keys_zoom_pan_and_reset_the_plot) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 20.0}, {t - 1000, 21.0}});
    QCustomPlot* plot = panel->plot_widget();
    EXPECT_TRUE(plot->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(plot->accessibleName().isEmpty());
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    plot->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(plot->hasFocus());
    // The focus mark: a frame in the highlight colour around the plot.
    const QColor highlight = panel->palette().color(QPalette::Highlight);
    // The middle of the frame's top edge, one pixel down, where the mark is drawn when the plot
    // has the focus.
    auto frame_pixel = [&] {
        QWidget* frame = panel->plot_focus_mark();
        return frame->grab().toImage().pixelColor(frame->width() / 2, 1);
    };
    EXPECT_EQ(frame_pixel(), highlight) << "no focus mark";
    panel->set_x_range_ms(t - 100'000, t);
    const double mid = t - 50'000;
    QTest::keyClick(plot, Qt::Key_Plus);
    // A plus keeps 0.8 of the width, the same step as a wheel notch: 100,000 ms become 80,000, and
    // the minus below brings them back. With no cursor to go by, the middle of the window is what
    // stays.
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 80'000, 1e-3);
    EXPECT_NEAR((panel->x_min_ms() + panel->x_max_ms()) / 2, mid, 1.0);
    EXPECT_FALSE(panel->is_live_view());
    QTest::keyClick(plot, Qt::Key_Minus);
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 100'000, 1e-3);
    QTest::keyClick(plot, Qt::Key_Left);
    // An arrow moves the window by a tenth of its width, here 10,000 ms. One step left gives t -
    // 110,000, and two steps right then give t - 90,000.
    EXPECT_NEAR(panel->x_min_ms(), t - 110'000, 1.0);
    QTest::keyClick(plot, Qt::Key_Right);
    QTest::keyClick(plot, Qt::Key_Right);
    EXPECT_NEAR(panel->x_min_ms(), t - 90'000, 1.0);
    const double ylo = panel->y_lo();
    QTest::keyClick(plot, Qt::Key_Up);
    EXPECT_GT(panel->y_lo(), ylo);
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    QTest::keyClick(plot, Qt::Key_Down);
    // Up and Down cancel each other. The tolerance is relative, since moving a floating-point
    // limit there and back may leave a rounding error in its last digits.
    EXPECT_NEAR(panel->y_lo(), ylo, 1e-9 * std::max(1.0, std::abs(ylo)));
    QTest::keyClick(plot, Qt::Key_Home);
    EXPECT_TRUE(panel->is_live_view());
    EXPECT_TRUE(panel->live_view_check()->isChecked());
    EXPECT_TRUE(panel->auto_scale_y_check()->isChecked());
    // Home restores the width of the live window from the configuration, not the 100 s the test
    // had set before its zooms.
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), config->live_window_secs() * 1000.0, 1.0);
    // Tab goes on from the plot.
    QTest::keyClick(plot, Qt::Key_Tab);
    EXPECT_FALSE(plot->hasFocus());
    EXPECT_NE(frame_pixel(), highlight);
}

// The menu key on the plot opens the graph's menu: the title and each axis
// label are edited from it, each channel's line style opens with the
// channel named, and the zoom is reset.
TEST_F(graph_panel_test, the_graph_menu_reaches_titles_line_styles_and_the_zoom) {
    show_channel(QStringLiteral("E100"), 2);
    config->set_graph_checked(QStringLiteral("E100:01"), true);
    panel->on_graph_channel_toggled(QStringLiteral("E100:01"), true);
    ASSERT_EQ(panel->legend_channel_ids().size(), 2);
    QString pick;
    QStringList offered;
    std::vector<QString> prompts;
    QString styled;
    ui::graph_panel::dialogs d;
    // Answers the menu in place of a user: it notes what is offered, separators aside, and returns
    // the first action whose text begins with `pick`. A null pointer stands for a menu closed
    // without a choice. `pick` is read at the time of the call, so it must be set before the key
    // is sent.
    d.run_menu = [&](QMenu& menu, QPoint) -> QAction* {
        offered.clear();
        for (QAction* a : menu.actions()) {
            if (!a->isSeparator()) {
                offered << a->text();
            }
        }
        for (QAction* a : menu.actions()) {
            if (a->text().startsWith(pick)) {
                return a;
            }
        }
        return nullptr;
    };
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString&) -> std::optional<QString> {
        prompts.push_back(title);
        // Numbers its answers by the prompts so far, so "New 1", "New 2" and "New 3" show which
        // prompt set which text.
        return QStringLiteral("New %1").arg(prompts.size());
    };
    d.run_line_style = [&](ui::line_style_dialog& dialog) {
        styled = dialog.channel_name_label()->text();
        EXPECT_TRUE(dialog.channel_name_label()->isVisibleTo(&dialog));
        dialog.width_spin()->setValue(3.0);
        return int(QDialog::Accepted);
    };
    panel->set_dialogs(std::move(d));
    QCustomPlot* plot = panel->plot_widget();
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    plot->setFocus(Qt::TabFocusReason);

    pick = QStringLiteral("Edit graph title");
    QTest::keyClick(plot, Qt::Key_Menu);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], QStringLiteral("Enter graph title"));
    EXPECT_EQ(panel->plot_title(), QStringLiteral("New 1"));
    pick = QStringLiteral("Edit X-axis label");
    // Shift+F10 is the other usual key for a context menu and must open the same one.
    QTest::keyClick(plot, Qt::Key_F10, Qt::ShiftModifier);
    pick = QStringLiteral("Edit Y-axis label");
    QTest::keyClick(plot, Qt::Key_Menu);
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(plot->xAxis->label(), QStringLiteral("New 2"));
    EXPECT_EQ(plot->yAxis->label(), QStringLiteral("New 3"));
    // The title, two axis labels, a line style for each of the two shown channels and the zoom
    // reset make 3 + 2 + 1 = 6.
    EXPECT_EQ(offered.size(), 6) << offered.join(QStringLiteral(" | ")).toStdString();

    const QString second = panel->legend_channel_ids()[1];
    // The channel's name in the action is also the one the dialog must show, so a user who cannot
    // click the legend knows which curve is being edited.
    pick = QStringLiteral("Line style of %1").arg(panel->name_of(second));
    QTest::keyClick(plot, Qt::Key_Menu);
    EXPECT_TRUE(styled.contains(panel->name_of(second))) << styled.toStdString();
    EXPECT_DOUBLE_EQ(panel->pen_of(second).widthF(), 3.0);
    EXPECT_DOUBLE_EQ(config->graph_line_width(second), 3.0);
    // The first channel keeps its width, which shows that the action was tied to its own channel
    // and not to the first or to all of them.
    EXPECT_NE(panel->pen_of(panel->legend_channel_ids()[0]).widthF(), 3.0);

    panel->set_x_range_ms(QDateTime::currentMSecsSinceEpoch() - 5000.0, QDateTime::currentMSecsSinceEpoch());
    // Leaves the live view, so that there is a zoom to reset and the check after the menu does not
    // pass on a view that was live already.
    panel->live_view_check()->setChecked(false);
    pick = QStringLiteral("Reset zoom");
    QTest::keyClick(plot, Qt::Key_Menu);
    EXPECT_TRUE(panel->is_live_view());
}
