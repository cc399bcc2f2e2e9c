#pragma once
// Shown channels with noisy readings as a real sensor gives them, for the
// graph's benchmarks and pictures: a slow and a fast sine plus Gaussian noise, with a few gaps (a
// break marker, NaN, then no reading for some minutes) and, in the first
// channel, one lone reading inside a gap.

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"

#include <QPointF>
#include <QVector>

#include <cmath>
#include <numbers>
#include <random>

namespace sorvik::view::ui::graph::bench {

// A device `serial` with `channels` channels, each shown in the graph.
inline core::device_info shown_device(core::app_config& config, const QString& serial, int channels = 10) {
    core::device_info info;
    info.serial = serial;
    for (int c = 0; c < channels; ++c) {
        core::channel_info ch;
        ch.id = core::make_channel_id(serial, c);
        ch.description = QStringLiteral("Channel %1").arg(c);
        info.channels << ch;
        config.set_graph_checked(ch.id, true);
    }
    return info;
}

// The shape of the generated channels: the noise's standard deviation (in
// value units; the benchmarks' plot shows about 30 px a unit, so 0.35 spans
// about 10 px and 0.05 one to two), the length of the gaps, whose default
// is 5, 10 or 15 minutes, and the amplitude of the fast sine (a period of
// 90 s, which a day's view shows as a band).
struct channel_shape {
    double noise_sd = 0.35;
    double gap_scale = 1.0;
    double wobble = 0.8;
};

// Channel `c` over [t_end - span_ms, t_end] every `step_ms` (milliseconds since the epoch).
inline QVector<QPointF> noisy_channel(int c, double t_end, double span_ms, double step_ms, const channel_shape& shape) {
    std::mt19937 random(1234u + static_cast<unsigned>(c));
    std::normal_distribution<double> noise(0.0, shape.noise_sd);
    const double t_begin = t_end - span_ms;
    const double slow = 2.0 * std::numbers::pi / (6.0 * 3'600'000.0);
    const double fast = 2.0 * std::numbers::pi / 90'000.0;
    // Three gaps a channel, at places that differ between channels.
    struct gap {
        double from;
        double to;
    };
    gap gaps[3];
    for (int g = 0; g < 3; ++g) {
        const double at = t_begin + span_ms * (0.2 + 0.27 * g + 0.013 * c);
        gaps[g] = {at, at + 60'000.0 * (5 + 5 * ((c + g) % 3)) * shape.gap_scale};
    }
    QVector<QPointF> out;
    out.reserve(static_cast<qsizetype>(span_ms / step_ms) + 16);
    int in_gap = -1;
    for (double t = t_begin; t <= t_end; t += step_ms) {
        int now_in = -1;
        for (int g = 0; g < 3; ++g) {
            if (t >= gaps[g].from && t < gaps[g].to) {
                now_in = g;
            }
        }
        if (now_in >= 0) {
            if (in_gap != now_in) {
                out << QPointF(t, std::nan(""));
                // A lone reading in the middle of the first channel's second gap.
                if (c == 0 && now_in == 1) {
                    const double mid = std::floor((gaps[1].from + gaps[1].to) / 2.0);
                    out << QPointF(mid, 20.0 + 3.0 * std::sin(slow * mid) + 1.5) << QPointF(mid + 1.0, std::nan(""));
                }
            }
            in_gap = now_in;
            continue;
        }
        in_gap = -1;
        const double v =
            20.0 + 2.0 * c + 3.0 * std::sin(slow * t + c) + shape.wobble * std::sin(fast * t) + noise(random);
        out << QPointF(t, v);
    }
    return out;
}

inline QVector<QPointF> noisy_channel(int c, double t_end, double span_ms, double step_ms) {
    return noisy_channel(c, t_end, span_ms, step_ms, channel_shape{});
}

}  // namespace sorvik::view::ui::graph::bench
