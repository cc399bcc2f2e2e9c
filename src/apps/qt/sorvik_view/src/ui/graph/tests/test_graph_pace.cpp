// The graph's curves against the data source's rule of lateness: a poller on a
// clock of its own feeds the real panel, which samples at its own interval.
// A working device is one curve at every pace and sample interval; a curve
// breaks only where the poller marks the channel not current.

#include "poller_fixture.hpp"
#include "view_test_env.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QSettings>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

using namespace sorvik::view;
using namespace sorvik::view::core::testing;

namespace {

const QString deg_c = QString::fromUtf8("\u00B0C");
const QString channel_id = QStringLiteral("P1:00");

int markers(const ui::graph::point_queue& q) {
    int n = 0;
    for (const QPointF* p = q.live_begin(); p != q.live_end(); ++p) {
        n += std::isnan(p->y()) ? 1 : 0;
    }
    return n;
}

// One device publishing at `pace_ms` into a poller whose repeat tick runs every
// 33 ms, and the graph panel sampling every `sample_ms`, all on one clock.
class paced_graph {
public:
    static constexpr std::int64_t repeat_ms = 33;

    // announced: the device tells its period in its add event, as a sensor that
    // knows it does; else the poller learns it from the readings.
    paced_graph(std::int64_t pace, std::int64_t sample, bool announced) : pace_ms(pace), sample_ms(sample) {
        test::app();
        QSettings().clear();
        config = std::make_unique<core::app_config>();
        config->set_graph_checked(channel_id, true);
        panel = std::make_unique<ui::graph_panel>(config.get(), std::chrono::milliseconds(33), theme);
        panel->set_clock([this] { return epoch_ms + now; });
        QObject::connect(&poller, &core::device_poller::device_added, panel.get(),
                         [this](const core::device_info& info) { panel->on_device_added(info); });
        QObject::connect(&poller, &core::device_poller::channels_updated, panel.get(),
                         [this](const QString& serial, QList<core::channel_snapshot> snap) {
                             for (auto& s : snap) {
                                 marks += s.channel_id == channel_id && s.stale ? 1 : 0;
                                 // Read now on this clock, as the poller stamps readings with the wall clock.
                                 if (s.valid) {
                                     s.timestamp =
                                         QDateTime::fromMSecsSinceEpoch(epoch_ms + now + stepped_ms, QTimeZone::utc());
                                     if (steps_followed) s.taken_ns = steady_ns();
                                     if (s.channel_id == channel_id && !s.repeat) {
                                         delivered.insert({static_cast<double>(epoch_ms + now), s.value});
                                     }
                                 }
                             }
                             panel->on_channels_updated(serial, snap);
                         });
        channel_spec channel{"temperature", reading(20, deg_c), reading(20, deg_c)};
        if (announced) {
            channel.extra = QJsonObject{{"period_ms", static_cast<qint64>(pace)}};
        }
        poller.dispatch(add_event("P1", {channel}));
        poller.on_repeat_tick();
    }

    // Lets ms pass: the poller's repeat ticks and the panel's sample ticks in
    // time order, and the device's readings at its pace while it works.
    void run(std::int64_t ms) {
        const std::int64_t end = now + ms;
        while (now < end) {
            const std::int64_t next_repeat = (now / repeat_ms + 1) * repeat_ms;
            const std::int64_t next_sample = (now / sample_ms + 1) * sample_ms;
            std::int64_t next = std::min({next_repeat, next_sample, end});
            if (working) {
                next = std::min(next, last_reading + pace_ms);
            }
            poller.advance_ms(next - now);
            now = next;
            if (working && now == last_reading + pace_ms) {
                ++readings;
                poller.dispatch(
                    update_event("P1", {{"temperature", reading(20 + readings % 5, deg_c), reading(20, deg_c)}}));
                last_reading = now;
            }
            if (now == next_repeat) {
                poller.on_repeat_tick();
            }
            if (now == next_sample) {
                panel->on_sample_tick();
            }
        }
    }

    const ui::graph::channel_series& series() const { return *panel->series_of(channel_id); }

    // The panel watches its wall clock against a steady clock of the test's, and
    // readings carry their steady time; stepped_ms moves the wall clock alone.
    void follow_steps() {
        steps_followed = true;
        // Running on from the steady time the readings so far took.
        steady_base_ns = core::snapshot_clock_ns() - now * 1'000'000;
        panel->set_clock(
            [this] { return epoch_ms + now + stepped_ms; },
            [this] { return std::chrono::steady_clock::time_point{std::chrono::nanoseconds(steady_ns())}; });
    }
    std::int64_t steady_ns() const { return steady_base_ns + now * 1'000'000; }
    std::int64_t steady_base_ns = 0;
    bool steps_followed = false;
    std::int64_t stepped_ms = 0;

    std::int64_t pace_ms;
    std::int64_t sample_ms;
    std::int64_t now = 0;
    const qint64 epoch_ms = QDateTime::currentMSecsSinceEpoch();
    std::int64_t last_reading = 0;
    int readings = 0;
    int marks = 0;  // times the poller marked the channel not current
    // (time, value) of every reading the poller delivered, repeats aside.
    std::set<std::pair<double, double>> delivered;
    bool working = true;
    open_poller poller;
    core::theme theme;
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::graph_panel> panel;
};

struct pace_case {
    std::int64_t pace_ms;
    std::int64_t sample_ms;
    bool announced;
};

std::string name_of(const pace_case& c) {
    return "pace " + std::to_string(c.pace_ms) + " ms" + (c.announced ? " (announced)" : "") + ", sample interval " +
           std::to_string(c.sample_ms) + " ms";
}

std::vector<pace_case> pace_table() {
    std::vector<pace_case> rows;
    for (const bool announced : {true, false}) {
        for (const std::int64_t pace : {30, 100, 1000, 3000, 5000, 30000, 120000}) {
            for (const std::int64_t sample : {100, 1000, 5000, 60000}) {
                rows.push_back({pace, sample, announced});
            }
        }
    }
    return rows;
}

// Values in the raw queue before its first marker; all of them when it has none.
std::size_t values_before_first_marker(const ui::graph::point_queue& q) {
    std::size_t n = 0;
    for (const QPointF* p = q.live_begin(); p != q.live_end() && !std::isnan(p->y()); ++p) {
        ++n;
    }
    return n;
}

}  // namespace

// Every pace from 30 ms to minutes at every sample interval: the curve breaks
// exactly where the poller marked the channel not current, which a working
// device never is once its pace is known. A device whose pace nobody told is
// marked once, in its first interval, when that is longer than the floor
// (the Sources tab greys it then too); from its second reading on it is one
// curve.
TEST(graph_pace, a_working_device_is_one_curve_at_every_pace_and_sample_interval) {
    for (const pace_case& c : pace_table()) {
        SCOPED_TRACE(name_of(c));
        paced_graph g(c.pace_ms, c.sample_ms, c.announced);
        // Ten readings, and at least ten sample ticks.
        g.run(std::max(10 * c.pace_ms, 10 * c.sample_ms));
        const auto& s = g.series();
        const bool first_interval_late = !c.announced && c.pace_ms >= core::device_poller::late_floor_ms;
        EXPECT_EQ(g.marks, first_interval_late ? 1 : 0);
        // (A mark before the first sample tick has nothing to break.)
        EXPECT_LE(markers(s.linear.points), g.marks) << "the curve broke where the channel was current";
        if (markers(s.linear.points) > 0) {
            EXPECT_LE(values_before_first_marker(s.linear.points), 2u) << "broken after the first interval";
        }
        const std::int64_t expected = std::min<std::int64_t>(g.now / c.sample_ms, g.readings);
        EXPECT_GE(static_cast<std::int64_t>(s.linear.points.size()), expected - 1);
        EXPECT_GE(s.linear.points.size(), 2u);
    }
}

// A device that stops: no break before the poller marks the channel not
// current, one break from then on that moves forward with the ticks, and a new
// curve after it when the device reports again.
TEST(graph_pace, a_paused_device_breaks_where_it_is_marked_not_current) {
    for (const pace_case& c : pace_table()) {
        SCOPED_TRACE(name_of(c));
        paced_graph g(c.pace_ms, c.sample_ms, c.announced);
        g.run(std::max(6 * c.pace_ms, 3 * c.sample_ms));
        const int before = markers(g.series().linear.points);
        EXPECT_LE(before, g.marks);
        // The poller's own bound for this channel, now that it knows its pace.
        const std::int64_t late_ms = g.poller.late_after_ns(channel_id) / 1'000'000;
        EXPECT_GE(late_ms, std::max<std::int64_t>(core::device_poller::late_intervals * c.pace_ms,
                                                  core::device_poller::late_floor_ms));
        g.working = false;
        // Up to just before the poller's mark: no new break.
        g.run(g.last_reading + late_ms - 2 * paced_graph::repeat_ms - g.now);
        EXPECT_EQ(markers(g.series().linear.points), before) << "broken before the channel was late";
        // Past the mark and the next sample tick: one break more, at the end.
        g.run(late_ms + 2 * c.sample_ms);
        const auto& s = g.series();
        EXPECT_EQ(markers(s.linear.points), before + 1);
        EXPECT_GE(g.marks, 1);
        ASSERT_FALSE(s.linear.points.empty());
        EXPECT_TRUE(std::isnan(s.linear.points.back().y()));
        EXPECT_EQ(s.linear.gaps.size(), static_cast<std::size_t>(before + 1));
        // Back again: a new curve after the break.
        g.working = true;
        g.last_reading = g.now - c.pace_ms + 1;
        g.run(3 * std::max(c.pace_ms, c.sample_ms));
        EXPECT_EQ(markers(g.series().linear.points), before + 1);
        EXPECT_FALSE(std::isnan(g.series().linear.points.back().y()));
    }
}

// The wall clock steps while a device reads every 100 ms: no reading is lost.
// Back ten minutes, the history moves with the clock and the curve goes on
// beside it; forward an hour (a resume from suspend), the history stays where
// it was taken and the curve breaks at the step. A sample tick whose readings
// lie on both sides of the step takes the newest.
TEST(graph_pace, a_step_of_the_wall_clock_loses_no_point_and_draws_none_far_from_its_neighbours) {
    struct step_case {
        std::int64_t by;
        std::int64_t sample_ms;
        std::int64_t at_ms;
    };
    for (const step_case c : {step_case{-600'000, 100, 3000}, step_case{3'600'000, 100, 3000},
                              step_case{-600'000, 1000, 3500}, step_case{3'600'000, 1000, 3500}}) {
        SCOPED_TRACE(::testing::Message() << c.by << " ms at " << c.at_ms << " ms, sample interval " << c.sample_ms);
        paced_graph g(100, c.sample_ms, true);
        g.follow_steps();
        g.run(c.at_ms);
        const auto values = [&] {
            std::vector<QPointF> v;
            const auto& q = g.series().linear.points;
            for (const QPointF* p = q.live_begin(); p != q.live_end(); ++p) {
                if (!std::isnan(p->y())) v.push_back(*p);
            }
            return v;
        };
        const std::size_t before = values().size();
        const int readings_before = g.readings;
        ASSERT_GE(before, 3u);
        g.stepped_ms += c.by;
        // To the first sample tick after the step: it takes the newest reading.
        g.run((c.at_ms / c.sample_ms + 1) * c.sample_ms - c.at_ms);
        const double clock_now = static_cast<double>(g.epoch_ms + g.now + g.stepped_ms);
        EXPECT_NEAR(values().back().x(), clock_now - 100.0, 100.0);
        g.run(3000);
        const auto after = values();
        const auto new_points = std::min<std::int64_t>(g.readings - readings_before, (g.now - c.at_ms) / c.sample_ms);
        EXPECT_GE(after.size(), before + static_cast<std::size_t>(new_points) - 1)
            << "a reading of the 3 s after the step is missing";
        EXPECT_EQ(markers(g.series().linear.points), c.by < 0 ? 0 : 1);
        std::size_t far = 0;
        for (std::size_t i = 1; i < after.size(); ++i) {
            const double gap = after[i].x() - after[i - 1].x();
            EXPECT_GT(gap, 0.0) << "points in time order";
            if (gap > static_cast<double>(c.sample_ms) + 250.0) {
                ++far;
                EXPECT_NEAR(gap, static_cast<double>(c.by), static_cast<double>(c.sample_ms) + 250.0);
            }
        }
        EXPECT_EQ(far, c.by < 0 ? 0u : 1u);
        // The newest point is where the clock now is.
        EXPECT_NEAR(after.back().x(), static_cast<double>(g.epoch_ms + g.now + g.stepped_ms), 250.0);
    }
}

// At a 100 ms sample interval a device of any pace from 30 ms to 5 s is drawn
// through its readings only: every point is a reading's time and value, and
// no point repeats the one before it (the poller's repeats of a still-fresh
// value drew a flat step after each reading).
TEST(graph_pace, repeats_of_a_fresh_value_add_no_points) {
    for (const bool announced : {true, false}) {
        for (const std::int64_t pace : {30, 100, 300, 1000, 3000, 5000}) {
            SCOPED_TRACE(name_of({pace, 100, announced}));
            paced_graph g(pace, 100, announced);
            g.run(std::max<std::int64_t>(10 * pace, 3000));
            const auto& q = g.series().linear.points;
            std::size_t values = 0;
            int steps = 0;
            int not_readings = 0;
            const QPointF* prev = nullptr;
            for (const QPointF* p = q.live_begin(); p != q.live_end(); ++p) {
                if (std::isnan(p->y())) {
                    prev = nullptr;
                    continue;
                }
                ++values;
                not_readings += g.delivered.count({p->x(), p->y()}) == 0 ? 1 : 0;
                steps += prev && prev->y() == p->y() ? 1 : 0;
                prev = p;
            }
            EXPECT_EQ(not_readings, 0) << "points that are no reading, of " << values;
            EXPECT_EQ(steps, 0) << "flat steps, of " << values << " points";
            // Each sample tick takes the newest reading: as many points as
            // readings or ticks, whichever is fewer.
            const auto expected = std::min<std::int64_t>(g.now / 100, g.readings + 1);
            EXPECT_GE(static_cast<std::int64_t>(values), expected - 2);
        }
    }
}

// A device every 30 s: its first reading shows at once, as a point, at the
// next sample tick; the second one 30 s later joins it with a line.
TEST(graph_pace, the_first_reading_of_a_slow_device_shows_at_once) {
    paced_graph g(30'000, 1000, true);
    g.panel->resize(1000, 700);
    g.panel->show();
    auto* plot = g.panel->plot_widget();
    const QColor colour = g.panel->pen_of(channel_id).color();
    auto drawn = [&] {
        g.panel->on_render_tick();
        plot->replot();
        const QImage img = plot->grab().toImage();
        const QRect area = plot->axisRect()->rect();
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor p = img.pixelColor(x, y).toHsv();
                const int dh = std::abs(p.hsvHue() - colour.toHsv().hsvHue());
                n += p.hsvSaturation() > 60 && std::min(dh, 360 - dh) < 12 ? 1 : 0;
            }
        }
        return n;
    };
    const int legend_only = drawn();
    g.run(1000);
    ASSERT_EQ(g.series().linear.points.size(), 1u);
    const int dot = drawn() - legend_only;
    EXPECT_GT(dot, 8) << "the first reading is not drawn";
    g.run(30'000);
    ASSERT_EQ(g.series().linear.points.size(), 2u);
    EXPECT_GT(drawn() - legend_only, dot) << "the second reading draws a line";
}
