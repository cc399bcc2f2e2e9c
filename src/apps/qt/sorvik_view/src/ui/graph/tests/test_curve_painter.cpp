#include "graph_panel_fixture.hpp"

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

namespace {

// Where a curve of colour `c` shows on the canvas: its pixels (also when
// blended by antialiasing: the same hue, clearly coloured), and the rows and
// columns they fall in.
struct coverage {
    int pixels = 0;
    int rows = 0;
    int columns = 0;
    int top = INT_MAX;  // first and last row it shows in
    int bottom = INT_MIN;
};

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
        EXPECT_EQ(plot->yAxis->range().lower, panel->y_lo()) << log;
        EXPECT_EQ(plot->yAxis->range().upper, panel->y_hi()) << log;
        EXPECT_GE(panel->y_hi(), ui::graph::value_limit) << log;
        if (!log) {
            EXPECT_LE(panel->y_lo(), -ui::graph::value_limit);
        }
        // A note says that values lie beyond the axis.
        EXPECT_TRUE(panel->off_scale_text().contains(QStringLiteral("1e+300"))) << log;
        const QImage img = image();
        const auto high_cov = coverage_of(img, area, panel->pen_of(high).color());
        EXPECT_LE(high_cov.top, area.top() + 2) << log;  // up to the top edge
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
    panel->set_x_range_ms(t + 10'500, t + 18'000);
    panel->on_render_tick();
    EXPECT_TRUE(panel->off_scale_text().isEmpty());
    EXPECT_GT(panel->y_lo(), 30);
    EXPECT_LT(panel->y_hi(), 65);
    EXPECT_EQ(plot->yAxis->range().upper, panel->y_hi());

    // A fixed range with the huge values in view: every curve is drawn, the
    // huge ones as lines leaving the canvas.
    panel->auto_scale_y_check()->setChecked(false);
    panel->set_x_range_ms(t + 10'500, t + 38'000);
    panel->on_render_tick();
    EXPECT_LT(panel->y_hi(), 65);
    EXPECT_FALSE(panel->off_scale_text().isEmpty());
    const QImage img = image();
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
    double now = QDateTime::currentMSecsSinceEpoch() - 30 * 3'600'000.0;
    panel->set_clock([&] { return static_cast<qint64>(now); });
    auto* plot = panel->plot_widget();
    auto read = [&](double t, double v) {
        now = t;
        panel->on_channels_updated(QString(), {snapshot(id, t, v)});
        panel->on_sample_tick();
    };
    auto late = [&](double t) {
        now = t;
        core::channel_snapshot mark = snapshot(id, t, 0, false);
        mark.stale = true;
        panel->on_channels_updated(QString(), {mark});
        panel->on_sample_tick();
    };
    // Pixels of the curve's colour around the reading (t, v), and on the whole canvas.
    auto drawn_at = [&](double t, double v) {
        panel->on_render_tick();
        plot->replot();
        const QImage img = plot->grab().toImage();
        const QPointF c(plot->xAxis->coordToPixel(t / 1000.0), plot->yAxis->coordToPixel(v));
        const QRect around = QRect(c.toPoint() - QPoint(4, 4), QSize(9, 9)).intersected(canvas());
        return std::pair{coverage_of(img, around, colour).pixels, coverage_of(img, canvas(), colour).pixels};
    };

    // The first reading, at once.
    const double t0 = now;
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
    panel->set_x_range_ms(t0 - 3'600'000.0, t0 + 47 * 3'600'000.0);
    plot->yAxis->setRange(19, 23);
    std::tie(near, all) = drawn_at(lone_t, 22);
    EXPECT_GE(panel->series_of(id)->linear.points.size(), 14'000u);
    EXPECT_GE(near, 9) << "a lone reading in two days is not drawn";
}

namespace {

// A sparse curve, a reading every few pixel columns, as the panel draws it
// with pens of several widths: each spike and dip reaches its value, a gap
// stays empty, a lone reading shows, and a flat stretch is as thick as the pen.
class graph_sparse_curve_test : public graph_panel_test, public ::testing::WithParamInterface<double> {};

TEST_P(graph_sparse_curve_test, keeps_its_spikes_dips_gaps_and_lone_readings) {
    const QString id = QStringLiteral("E100:00");
    config->set_graph_line_width(id, GetParam());
    show_channel();
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    const QColor colour = panel->pen_of(id).color();
    ASSERT_EQ(panel->pen_of(id).widthF(), GetParam());
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 600'000.0;
    QList<core::channel_points> batch(1);
    batch[0].channel_id = id;
    const double nan = std::nan("");
    for (int i = 0; i < 300; ++i) {
        const double x = t0 + i * 1000.0;
        if (i == 150 || i == 249 || i == 251) {
            batch[0].points << QPointF(x - 500.0, nan);
        }
        if ((i >= 150 && i < 170) || i == 249 || i == 251) {
            continue;
        }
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
    ASSERT_GT(x_of(t0 + 1000.0) - x_of(t0), 1) << "the readings must lie columns apart";

    const auto spike = coverage_of(img, column_at(t0 + 100'000.0, 1), colour);
    EXPECT_LE(spike.top, y_of(30.0) + 1);
    EXPECT_GE(spike.top, y_of(30.0) - GetParam() - 1);
    const auto dip = coverage_of(img, column_at(t0 + 200'000.0, 1), colour);
    EXPECT_GE(dip.bottom, y_of(10.0) - 1);
    EXPECT_LE(dip.bottom, y_of(10.0) + GetParam() + 1);
    const QRect gap(QPoint(x_of(t0 + 150'000.0) + 3, area.top()), QPoint(x_of(t0 + 169'000.0) - 3, area.bottom()));
    ASSERT_GT(gap.width(), 5);
    EXPECT_EQ(coverage_of(img, gap, colour).pixels, 0);
    const auto lone = coverage_of(img, column_at(t0 + 250'000.0, 2), colour);
    EXPECT_GT(lone.pixels, 4) << "the lone reading is not drawn";
    EXPECT_LE(lone.bottom - lone.top, static_cast<int>(GetParam() * 2 + 6));
    // A flat stretch: the pen's width, give or take the blended edge rows.
    const auto flat = coverage_of(img, column_at(t0 + 280'000.0, 0), colour);
    EXPECT_GE(flat.rows, static_cast<int>(std::floor(GetParam())));
    EXPECT_LE(flat.rows, static_cast<int>(std::ceil(GetParam())) + 2);
    EXPECT_NEAR((flat.top + flat.bottom) / 2.0, y_of(20.0), 1.5);
}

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
    const double t0 = std::floor(QDateTime::currentMSecsSinceEpoch() / 1000.0) * 1000.0 - 7'200'000.0;
    QList<core::channel_points> batch(1);
    batch[0].channel_id = id;
    for (int i = 0; i < 7200; ++i) {
        const double x = t0 + i * 1000.0;
        if (i == 3600) {
            batch[0].points << QPointF(x, std::nan(""));
        }
        if (i >= 3600 && i < 3900) {
            continue;
        }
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
    EXPECT_EQ(coverage_of(img, gap, colour).pixels, 0);
    // Elsewhere the band is the readings' 0.6 and the pen: a few pixels high.
    const auto band = coverage_of(img, column_at(t0 + 1'000'000.0, 0), colour);
    EXPECT_GT(band.pixels, 0);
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
            panel->on_config_reset();
            panel->on_reset_graph_clicked();
            // The column's readings a few tenths of a second apart, at `offset` of a pixel.
            const double px = std::floor(plot->xAxis->coordToPixel((t0 + 3'600'000.0) / 1000.0)) + offset;
            const double tc = plot->xAxis->pixelToCoord(px) * 1000.0;
            QList<core::channel_points> batch(1);
            batch[0].channel_id = id;
            bool column_done = false;
            for (int i = 0; i < 7200; ++i) {
                const double x = t0 + i * 1000.0;
                if (!column_done && x > tc - 30'000.0) {
                    batch[0].points << QPointF(tc - 20'000.0, nan_v);
                    for (const auto& [dt, v] :
                         {std::pair{0.0, 10.0}, {100.0, 30.0}, {200.0, 12.0}, {300.0, 28.0}, {400.0, 20.0}}) {
                        batch[0].points << QPointF(tc + dt, v);
                    }
                    batch[0].points << QPointF(tc + 20'000.0, nan_v);
                    column_done = true;
                }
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
    auto* plot = dynamic_cast<ui::graph::image_plot*>(panel->plot_widget());
    ASSERT_NE(plot, nullptr);
    show_channel(QStringLiteral("E100"), 4);
    for (int c = 1; c < 4; ++c) {
        config->set_graph_checked(core::make_channel_id(QStringLiteral("E100"), c), true);
        panel->on_graph_channel_toggled(core::make_channel_id(QStringLiteral("E100"), c), true);
    }
    panel->legend_check()->setChecked(false);
    panel->live_view_check()->setChecked(false);
    // A fixed time, so that the grid, its labels and the curves fall on the
    // same pixels in every run: where a curve's faint edge lies on the
    // antialiased end of a grid line, the two orders of blending can part by
    // one step more, and such a place comes with about one start time in 600.
    const double t0 = 1'700'000'000'000.0;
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
            points.points << QPointF(t0 + i * 1000.0, 10.0 * c + 5.0 * std::sin(i / 500.0) + ((i * 7919) % 13) * 0.3);
            if (c == 3 && i == 3600) {
                // A lone reading between two breaks.
                points.points << QPointF(t0 + 3'600'500.0, nan_v) << QPointF(t0 + 4'000'000.0, 35.0)
                              << QPointF(t0 + 4'000'500.0, nan_v);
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
    plot->set_image_buffers(true);
}
