#include "graph_panel_fixture.hpp"

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

// ---- legend overlay -----------------------------------------------------------------

class graph_legend_test : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        config = std::make_unique<core::app_config>();
        plot = std::make_unique<QCustomPlot>();
        plot->resize(800, 600);
        plot->show();
        plot->replot();
        legend = new ui::legend_overlay(config.get(), plot.get(), plot.get());
    }

    QList<ui::legend_entry> entries(int n) {
        QList<ui::legend_entry> list;
        for (int i = 0; i < n; ++i) {
            list.append({QPen(Qt::red), QStringLiteral("E100:%1 -- Channel").arg(i)});
        }
        return list;
    }

    std::unique_ptr<core::app_config> config;
    std::unique_ptr<QCustomPlot> plot;
    ui::legend_overlay* legend = nullptr;
};

TEST_F(graph_legend_test, hidden_without_entries_or_switch) {
    config->set_graph_legend_pos(QPoint(50, 50));
    legend->reload_from_config();
    EXPECT_FALSE(legend->isVisible());
    legend->set_entries(entries(2));
    EXPECT_TRUE(legend->isVisible());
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
    auto count = [&](const QImage& img, QRgb c) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y) {
            for (int x = 0; x < img.width(); ++x) {
                n += img.pixel(x, y) == c ? 1 : 0;
            }
        }
        return n;
    };
    const QImage first = legend->grab().toImage();
    EXPECT_GT(count(first, qRgb(255, 0, 0)), 20) << "the red line samples";
    EXPECT_EQ(legend->grab().toImage(), first) << "the same entries look the same";

    auto list = entries(2);
    list[1].pen.setColor(Qt::blue);
    legend->set_entries(list);
    const QImage recoloured = legend->grab().toImage();
    EXPECT_GT(count(recoloured, qRgb(0, 0, 255)), 20) << "a new line colour shows";

    list[1].label = QStringLiteral("E100:1 -- A much longer name for the channel");
    legend->set_entries(list);
    const QImage relabelled = legend->grab().toImage();
    EXPECT_GT(relabelled.width(), recoloured.width());

    QPalette pal = legend->palette();
    pal.setColor(QPalette::Window, QColor(10, 200, 10));
    legend->setPalette(pal);
    const QImage repainted = legend->grab().toImage();
    const QRgb inside = repainted.pixel(repainted.width() - 8, repainted.height() / 2);
    EXPECT_GT(qGreen(inside), 150) << "the new window colour fills the box";
    EXPECT_LT(qRed(inside), 100);
}

TEST_F(graph_legend_test, default_place_left_and_centred) {
    legend->set_entries(entries(3));
    const QRect r = legend->canvas_rect();
    EXPECT_EQ(legend->x(), r.left() + 8);
    EXPECT_EQ(legend->y(), r.top() + (r.bottom() - r.top() - legend->height()) / 2);
}

TEST_F(graph_legend_test, stored_place_outside_is_clamped) {
    config->set_graph_legend_pos(QPoint(5000, -300));
    legend->reload_from_config();
    legend->set_entries(entries(2));
    const QRect r = legend->canvas_rect();
    EXPECT_EQ(legend->x(), r.right() - legend->width());
    EXPECT_EQ(legend->y(), r.top());
}

TEST_F(graph_legend_test, narrow_canvas_keeps_left_edge) {
    legend->set_entries(entries(1));
    const QRect r = legend->canvas_rect();
    legend->resize(r.width() + 100, legend->height());
    const QPoint p = legend->clamp_to_canvas(QPoint(r.left() + 40, r.top()));
    EXPECT_EQ(p.x(), r.left());
}

TEST_F(graph_legend_test, drag_threshold_decides_what_is_stored) {
    legend->set_entries(entries(2));
    const QPoint start = legend->pos();
    // Three pixels: moves, but nothing is stored.
    send_mouse(legend, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseMove, QPoint(12, 11), Qt::NoButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseButtonRelease, QPoint(12, 11), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(config->has_graph_legend_pos());
    EXPECT_FALSE(legend->is_user_positioned());
    legend->reposition();
    EXPECT_EQ(legend->pos(), start);
    // Four pixels and more: stored.
    send_mouse(legend, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseMove, QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    send_mouse(legend, QEvent::MouseButtonRelease, QPoint(30, 30), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(config->has_graph_legend_pos());
    EXPECT_EQ(config->graph_legend_pos(), legend->pos());
    EXPECT_EQ(legend->pos(), start + QPoint(20, 20));
}

TEST_F(graph_legend_test, double_click_rows) {
    legend->set_entries(entries(2));
    std::vector<int> clicked;
    QObject::connect(legend, &ui::legend_overlay::entry_clicked, [&](int i) { clicked.push_back(i); });
    for (int y : {0, 29, 30, 51, 52, 70}) {
        send_mouse(legend, QEvent::MouseButtonDblClick, QPoint(5, y), Qt::LeftButton, Qt::LeftButton);
    }
    EXPECT_EQ(clicked, (std::vector<int>{0, 0, 1, 1}));
}

// Many long entries on a small plot: the legend covers at most half of the
// plot area each way, cuts what is too long, scrolls the rest with the wheel
// and stays where the user put it; on a large plot it shows everything whole.
TEST_F(graph_legend_test, covers_at_most_half_the_plot_and_scrolls_the_rest) {
    plot->resize(800, 300);
    plot->replot();
    QList<ui::legend_entry> list;
    for (int i = 0; i < 20; ++i) {
        list.append({QPen(Qt::red), QStringLiteral("E100:%1 -- A channel with a rather long name, and more").arg(i)});
    }
    const QRect r = legend->canvas_rect();
    config->set_graph_legend_pos(QPoint(r.left() + 20, r.top() + 10));
    legend->reload_from_config();
    legend->set_entries(list);
    ASSERT_TRUE(legend->isVisible());
    EXPECT_LE(legend->width(), std::max(r.width() / 2, 160));
    EXPECT_LE(legend->height(), std::max(r.height() / 2, 22 * 3 + 16));
    EXPECT_EQ(legend->height(), 22 * legend->visible_count() + 16);
    EXPECT_LT(legend->visible_count(), 20);
    EXPECT_EQ(legend->pos(), QPoint(r.left() + 20, r.top() + 10));
    EXPECT_TRUE(legend->shown_label(0).endsWith(QChar(0x2026))) << legend->shown_label(0).toStdString();

    std::vector<int> clicked;
    QObject::connect(legend, &ui::legend_overlay::entry_clicked, [&](int i) { clicked.push_back(i); });
    const auto wheel = [this](int notches) {
        QWheelEvent event(QPointF(10, 10), QPointF(legend->mapToGlobal(QPoint(10, 10))), QPoint(),
                          QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(legend, &event);
    };
    wheel(-1);
    EXPECT_EQ(legend->first_visible(), 1);
    send_mouse(legend, QEvent::MouseButtonDblClick, QPoint(5, 10), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(clicked, (std::vector<int>{1}));
    wheel(-100);
    EXPECT_EQ(legend->first_visible(), 20 - legend->visible_count());
    wheel(100);
    EXPECT_EQ(legend->first_visible(), 0);

    plot->resize(1600, 1400);
    plot->replot();
    legend->reposition();
    EXPECT_EQ(legend->visible_count(), 20);
    EXPECT_EQ(legend->height(), 22 * 20 + 16);
    EXPECT_EQ(legend->shown_label(0), list[0].label);
}

// A legend that shows every entry leaves the wheel to the plot under it (an
// ignored wheel event goes on to the parent), which zooms with it.
TEST_F(graph_legend_test, wheel_over_a_legend_that_shows_every_entry_is_left_to_the_plot) {
    legend->set_entries(entries(2));
    ASSERT_EQ(legend->visible_count(), 2);
    QWheelEvent event(QPointF(10, 10), QPointF(legend->mapToGlobal(QPoint(10, 10))), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(legend, &event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_EQ(legend->first_visible(), 0);
}

// Two curves of one long name tell themselves apart by their units: where the
// legend has room for the unit, the name is cut before it, never the unit;
// where it has none, the whole text is cut. The tooltip shows it whole.
TEST_F(graph_legend_test, cuts_the_label_before_the_unit) {
    plot->resize(420, 300);
    plot->replot();
    const QString name = QStringLiteral("SIM0001:00 -- Temperature of the left inner chamber wall");
    QList<ui::legend_entry> list = {
        {QPen(Qt::red), name + QStringLiteral(" [\u00B0C]"), QStringLiteral(" [\u00B0C]")},
        {QPen(Qt::blue), name + QStringLiteral(" [\u00B0F]"), QStringLiteral(" [\u00B0F]")},
    };
    legend->set_entries(list);
    ASSERT_TRUE(legend->isVisible());
    const QString first = legend->shown_label(0);
    const QString second = legend->shown_label(1);
    EXPECT_TRUE(first.endsWith(QStringLiteral("\u2026 [\u00B0C]"))) << first.toStdString();
    EXPECT_TRUE(second.endsWith(QStringLiteral("\u2026 [\u00B0F]"))) << second.toStdString();
    EXPECT_LE(QFontMetrics(legend->font()).horizontalAdvance(first), legend->width());
    EXPECT_TRUE(first.startsWith(QStringLiteral("SIM0001:00")));
    // A unit longer than the whole room: the text is cut as one.
    const QString wide_unit = QStringLiteral(" [%1]").arg(QString(80, QLatin1Char('u')));
    legend->set_entries({{QPen(Qt::red), name + wide_unit, wide_unit}});
    EXPECT_TRUE(legend->shown_label(0).startsWith(QStringLiteral("SIM0001:00")));
    EXPECT_TRUE(legend->shown_label(0).endsWith(QChar(0x2026)));
}

// The legend's width follows its widest label through new entries and a new
// font, though it measures the labels only when one of them changes.
TEST_F(graph_legend_test, width_follows_new_labels_and_font) {
    legend->set_entries(entries(2));
    legend->reposition();
    const int narrow = legend->width();
    legend->reposition();
    EXPECT_EQ(legend->width(), narrow);

    QList<ui::legend_entry> longer = entries(2);
    longer[1].label += QStringLiteral(" with a longer name");
    legend->set_entries(longer);
    legend->reposition();
    const int wider = legend->width();
    EXPECT_GT(wider, narrow);

    QFont big = legend->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    legend->setFont(big);
    legend->reposition();
    EXPECT_GT(legend->width(), wider);
    EXPECT_LE(QFontMetrics(big).horizontalAdvance(longer[1].label), legend->width());
}
