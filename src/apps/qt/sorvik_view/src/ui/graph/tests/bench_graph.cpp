// Graph view costs: the render step over full stores, the sample tick, the
// memory of a long accelerated feed, the point reduction and the coverage of
// the curves' lines.
#include "noisy_channels.hpp"

#include "sorvik/view/ui/graph/channel_series.hpp"
#include "sorvik/view/ui/graph/coverage.hpp"
#include "sorvik/view/ui/graph/decimation.hpp"
#include "sorvik/view/ui/graph/point_budget.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double day_ms = 86'400'000.0;
constexpr double t0 = 1.8e12;  // some day in 2027

struct fleet {
    std::vector<g::channel_series> series;
    std::vector<g::channel_series*> ptrs;
    double now = t0;
};

// Fills `channels` stores with `span_ms` of samples every `step_ms`.
std::unique_ptr<fleet> make_fleet(int channels, double span_ms, double step_ms) {
    auto f = std::make_unique<fleet>();
    f->series.resize(static_cast<std::size_t>(channels));
    for (auto& s : f->series) {
        f->ptrs.push_back(&s);
    }
    g::sample_tick_params p;
    p.window_ms = 2 * day_ms;
    for (double t = t0; t < t0 + span_ms; t += step_ms) {
        p.now_ms = t;
        for (int c = 0; c < channels; ++c) {
            g::sample_channel(f->series[static_cast<std::size_t>(c)], QPointF(t, 20.0 + c + std::sin(t / 6e6)), p);
        }
    }
    f->now = t0 + span_ms;
    return f;
}

// Bytes the point vectors hold, spare capacity included.
std::size_t reserved_bytes(const std::vector<g::channel_series>& series) {
    std::size_t n = 0;
    for (const auto& s : series) {
        for (const g::sample_store* st : {&s.linear, &s.positive}) {
            n += st->points.items.capacity() * sizeof(QPointF);
            for (const auto& l : st->levels) {
                n += l.points.items.capacity() * sizeof(QPointF);
            }
        }
    }
    return n;
}

// One render tick: a new sample in every channel (so no cache hit), then
// the render step of every channel over the window.
void render_tick(benchmark::State& state, fleet& f, double window_ms, double step_ms, int width = 1600) {
    g::sample_tick_params p;
    p.window_ms = 2 * day_ms;
    std::int64_t points = 0;
    for (auto _ : state) {
        f.now += step_ms;
        p.now_ms = f.now;
        for (auto& s : f.series) {
            g::sample_channel(s, QPointF(f.now, 21.0), p);
        }
        const double x1 = f.now;
        const double x0 = window_ms > 0 ? x1 - window_ms : f.series[0].linear.points.front().x();
        for (auto& s : f.series) {
            auto r = g::render_channel(s, false, x0, x1, width, width);
            if (r.what == g::render_result::action::full) {
                const auto joined = g::join_runs(r.runs);
                points += joined.size();
                benchmark::DoNotOptimize(joined.data());
            }
        }
    }
    state.counters["drawn_points_per_tick"] =
        benchmark::Counter(static_cast<double>(points) / static_cast<double>(state.iterations()));
}

void bm_render_24h_1hz_full_range(benchmark::State& state) {
    static auto f = make_fleet(10, day_ms, 1000);
    render_tick(state, *f, 0, 1000);
}
BENCHMARK(bm_render_24h_1hz_full_range)->Unit(benchmark::kMillisecond);

void bm_render_24h_1hz_live_60s(benchmark::State& state) {
    static auto f = make_fleet(10, day_ms, 1000);
    render_tick(state, *f, 60'000, 1000);
}
BENCHMARK(bm_render_24h_1hz_live_60s)->Unit(benchmark::kMillisecond);

void bm_render_2d_100ms_full_range(benchmark::State& state) {
    static auto f = make_fleet(10, 2 * day_ms, 100);
    render_tick(state, *f, 0, 100);
}
BENCHMARK(bm_render_2d_100ms_full_range)->Unit(benchmark::kMillisecond);

void bm_render_2d_100ms_zoom_1h(benchmark::State& state) {
    static auto f = make_fleet(10, 2 * day_ms, 100);
    // One hour at 100 ms: 36,000 raw points a channel, drawn from level 3.
    render_tick(state, *f, 3'600'000, 100);
}
BENCHMARK(bm_render_2d_100ms_zoom_1h)->Unit(benchmark::kMillisecond);

// Two days at 1 Hz over the full range on a canvas of `range(0)` pixels:
// below about 1,350 px no level fits, so the coarsest one is reduced again.
void bm_render_2d_1hz_full_range_narrow(benchmark::State& state) {
    static auto f = make_fleet(10, 2 * day_ms, 1000);
    render_tick(state, *f, 0, 1000, static_cast<int>(state.range(0)));
}
BENCHMARK(bm_render_2d_1hz_full_range_narrow)->Arg(600)->Arg(1000)->Arg(1200)->Unit(benchmark::kMillisecond);

// The sample tick alone: 10 channels with full two-day stores at 100 ms,
// trimming at the window edge and the global budget check.
void bm_sample_tick_10ch_2d_100ms(benchmark::State& state) {
    static auto f = make_fleet(10, 2 * day_ms, 100);
    g::sample_tick_params p;
    p.window_ms = 2 * day_ms;
    const std::size_t budget = g::default_point_budget(g::physical_memory_bytes());
    for (auto _ : state) {
        f->now += 100;
        p.now_ms = f->now;
        for (auto& s : f->series) {
            g::sample_channel(s, QPointF(f->now, 21.0), p);
        }
        benchmark::DoNotOptimize(g::enforce_budget(f->ptrs, budget));
    }
}
BENCHMARK(bm_sample_tick_10ch_2d_100ms)->Unit(benchmark::kMicrosecond);

// 24 h of 10 channels at 10 Hz fed in accelerated time, with a budget of
// `range(0)` points (0: the budget derived from this machine's memory).
// Counters give the counted points (16 bytes each) every six hours.
void bm_memory_24h_10ch_10hz(benchmark::State& state) {
    const std::size_t budget = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0))
                                                  : g::default_point_budget(g::physical_memory_bytes());
    for (auto _ : state) {
        std::vector<g::channel_series> series(10);
        std::vector<g::channel_series*> ptrs;
        for (auto& s : series) {
            ptrs.push_back(&s);
        }
        g::sample_tick_params p;
        p.window_ms = 2 * day_ms;
        std::size_t counted = 0;
        std::size_t capacity_bytes = 0;
        int hour = 0;
        for (double t = t0; t < t0 + day_ms; t += 100) {
            p.now_ms = t;
            for (auto& s : series) {
                g::sample_channel(s, QPointF(t, 20.0 + std::sin(t / 6e6)), p);
            }
            counted = g::enforce_budget(ptrs, budget);
            const int h = static_cast<int>((t - t0) / 3'600'000.0);
            if (h != hour) {
                hour = h;
                if (h % 6 == 0) {
                    state.counters["MB_at_" + std::to_string(h) + "h"] =
                        static_cast<double>(counted) * 16.0 / 1048576.0;
                    state.counters["MB_reserved_at_" + std::to_string(h) + "h"] =
                        static_cast<double>(reserved_bytes(series)) / 1048576.0;
                }
            }
        }
        capacity_bytes = reserved_bytes(series);
        state.counters["MB_at_24h"] = static_cast<double>(counted) * 16.0 / 1048576.0;
        state.counters["MB_reserved_at_24h"] = static_cast<double>(capacity_bytes) / 1048576.0;
        state.counters["budget_MB"] = static_cast<double>(budget) * 16.0 / 1048576.0;
    }
}
BENCHMARK(bm_memory_24h_10ch_10hz)->Arg(0)->Arg(4'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident bytes of this process (Linux); 0 where not known.
double resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) {
        return 0.0;
    }
    long pages = 0;
    long resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<double>(resident) * 4096.0 : 0.0;
}

// What a counted point really costs in resident memory: 10 channels at
// 10 Hz fed for `range(1)` hours under a budget of `range(0)` points (0: no
// limit, stores only grow), resident growth divided by the counted points.
// The figure the budget uses (resident_bytes_per_point) comes from here.
void bm_resident_bytes_per_point(benchmark::State& state) {
    const std::size_t budget = state.range(0) > 0 ? static_cast<std::size_t>(state.range(0)) : SIZE_MAX;
    const double hours = static_cast<double>(state.range(1));
    for (auto _ : state) {
        const double before = resident_bytes();
        std::size_t counted = 0;
        double peak = 0.0;
        {
            std::vector<g::channel_series> series(10);
            std::vector<g::channel_series*> ptrs;
            for (auto& s : series) {
                ptrs.push_back(&s);
            }
            g::sample_tick_params p;
            p.window_ms = 2 * day_ms;
            for (double t = t0; t < t0 + hours * 3'600'000.0; t += 100) {
                p.now_ms = t;
                for (auto& s : series) {
                    g::sample_channel(s, QPointF(t, 20.0 + std::sin(t / 6e6)), p);
                }
                if (budget != SIZE_MAX) {
                    g::enforce_budget(ptrs, budget);
                }
            }
            for (const auto& s : series) {
                counted += s.counted_points();
            }
            peak = resident_bytes();
        }
        state.counters["counted_points"] = static_cast<double>(counted);
        state.counters["resident_B_per_point"] = counted > 0 ? (peak - before) / static_cast<double>(counted) : 0.0;
        state.counters["budget_uses_B_per_point"] = g::resident_bytes_per_point;
    }
}
BENCHMARK(bm_resident_bytes_per_point)
    ->Args({0, 6})
    ->Args({2'000'000, 12})
    ->Args({4'000'000, 24})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The shape of a long run: `range(0)` noisy channels at 10 Hz for `range(1)`
// hours under the smallest budget (a 1 GiB machine), which they fill in about
// half an hour; from then on the budget keeps moving points from the raw
// queues to the levels and from finer levels to coarser ones. Once a minute
// the free heap pages go back to the system as the program does. Counters:
// the memory the queues hold (capacity) and the resident size from the first
// full hour on, and the longest trim.
void bm_memory_under_budget(benchmark::State& state) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    const std::size_t budget = g::default_point_budget(1ull << 30);
    const auto channels = static_cast<std::size_t>(state.range(0));
    const double hours = static_cast<double>(state.range(1));
    for (auto _ : state) {
        std::vector<g::channel_series> series(channels);
        std::vector<g::channel_series*> ptrs;
        for (auto& s : series) {
            ptrs.push_back(&s);
        }
        g::sample_tick_params p;
        p.window_ms = 2 * day_ms;
        unsigned seed = 1;
        int minute = 0;
        double held_lo = DBL_MAX, held_hi = 0, rss_lo = DBL_MAX, rss_hi = 0, trim_ms = 0;
        for (double t = t0; t < t0 + hours * 3'600'000.0; t += 100) {
            p.now_ms = t;
            for (std::size_t c = 0; c < channels; ++c) {
                seed = seed * 1103515245u + 12345u;
                g::sample_channel(series[c], QPointF(t, 20.0 + c + std::sin(t / 6e6) + (seed >> 16) * 1e-6), p);
            }
            g::enforce_budget(ptrs, budget);
            const int m = static_cast<int>((t - t0) / 60'000.0);
            if (m == minute) {
                continue;
            }
            minute = m;
#if defined(__GLIBC__)
            const auto a = std::chrono::steady_clock::now();
            malloc_trim(0);
            trim_ms = std::max(trim_ms,
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
#endif
            if (m >= 60) {
                const double held = static_cast<double>(reserved_bytes(series)) / 1048576.0;
                const double rss = resident_bytes() / 1048576.0;
                held_lo = std::min(held_lo, held);
                held_hi = std::max(held_hi, held);
                rss_lo = std::min(rss_lo, rss);
                rss_hi = std::max(rss_hi, rss);
            }
        }
        state.counters["budget_MB"] = static_cast<double>(budget) * 16.0 / 1048576.0;
        state.counters["held_MB_min"] = held_lo;
        state.counters["held_MB_max"] = held_hi;
        state.counters["rss_MB_min"] = rss_lo;
        state.counters["rss_MB_max"] = rss_hi;
        state.counters["rss_MB_end"] = resident_bytes() / 1048576.0;
        state.counters["trim_ms_max"] = trim_ms;
    }
}
BENCHMARK(bm_memory_under_budget)->Args({150, 8})->Iterations(1)->Unit(benchmark::kMillisecond);

void bm_downsample_lttb_1m_to_1600(benchmark::State& state) {
    std::vector<QPointF> v;
    v.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
        v.emplace_back(i * 100.0, std::sin(i * 1e-3) + 0.01 * (i % 13));
    }
    for (auto _ : state) {
        auto out = g::downsample_lttb(v.data(), v.data() + v.size(), 1600, 0, 1e8);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(bm_downsample_lttb_1m_to_1600)->Unit(benchmark::kMillisecond);

void bm_downsample_minmax_1m_to_1600(benchmark::State& state) {
    std::vector<QPointF> v;
    v.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
        v.emplace_back(i * 100.0, std::sin(i * 1e-3) + 0.01 * (i % 13));
    }
    for (auto _ : state) {
        auto out = g::downsample_minmax(v.data(), v.data() + v.size(), 1600, 0, 1e8);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(bm_downsample_minmax_1m_to_1600)->Unit(benchmark::kMillisecond);

}  // namespace

// The lines of the sparse table (10 channels x 10 min at 1 Hz, noise of about
// ten pixels) as the plot places them on a canvas 1250 x 900 pixels, each
// painted in 1.5 px straight into the picture, at scale 1 and 1.5.
void bm_paint_coverage_sparse_table(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0)) / 10.0;
    const double t_end = 1.8e12;
    const double span = 600'000.0;
    std::vector<QVector<QPointF>> lines;
    for (int c = 0; c < 10; ++c) {
        QVector<QPointF> line;
        for (const QPointF& p : g::bench::noisy_channel(c, t_end, span, 1000.0, {0.35, 1.0 / 30.0, 0.8})) {
            const double x = 50.0 + 1250.0 * (p.x() - (t_end - 1.02 * span)) / (1.04 * span);
            const double y = 20.0 + 900.0 * (42.0 - p.y()) / (42.0 - 18.2);
            line.append(QPointF(x * scale + 0.5, y * scale + 0.5));
        }
        lines.push_back(line);
    }
    QImage picture(QSize(1300, 1000) * scale, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const QRect clip = QRect(QPoint(50, 20) * scale, QSize(1250, 900) * scale);
    for (auto _ : state) {
        for (const QVector<QPointF>& line : lines) {
            g::paint_coverage(picture, line, 1.5 * scale, clip, qRgb(31, 119, 180));
        }
        benchmark::DoNotOptimize(picture.bits());
    }
}
BENCHMARK(bm_paint_coverage_sparse_table)->Arg(10)->Arg(15)->Unit(benchmark::kMillisecond);
