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

#include <QSettings>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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
                                     s.timestamp = QDateTime::fromMSecsSinceEpoch(epoch_ms + now, QTimeZone::utc());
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

    std::int64_t pace_ms;
    std::int64_t sample_ms;
    std::int64_t now = 0;
    const qint64 epoch_ms = QDateTime::currentMSecsSinceEpoch();
    std::int64_t last_reading = 0;
    int readings = 0;
    int marks = 0;  // times the poller marked the channel not current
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
