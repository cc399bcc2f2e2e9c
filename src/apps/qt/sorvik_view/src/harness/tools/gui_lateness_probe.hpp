#pragma once
// GUI responsiveness measurement: a 5 ms timer on the GUI thread records how
// late each timeout comes; after the run it prints the lateness percentiles,
// the longest stall and the time spent in stalls over 100 ms, then quits.
// Built only into the measurement copies of the programs (bench_gui_lateness).
//
//   SORVIK_PROBE_WARMUP  seconds before the measurement (default 8)
//   SORVIK_PROBE_SECONDS seconds measured (default 60)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace sorvik::view::bench {

class gui_lateness_probe : public QObject {
public:
    // setup runs on the GUI thread once the warm-up is over, before the measurement.
    explicit gui_lateness_probe(std::function<void()> setup, QObject* parent = nullptr)
        : QObject(parent), setup_(std::move(setup)) {
        const double warmup = qEnvironmentVariableIsSet("SORVIK_PROBE_WARMUP")
                                  ? qEnvironmentVariable("SORVIK_PROBE_WARMUP").toDouble()
                                  : 8.0;
        seconds_ = qEnvironmentVariableIsSet("SORVIK_PROBE_SECONDS")
                       ? qEnvironmentVariable("SORVIK_PROBE_SECONDS").toDouble()
                       : 60.0;
        QTimer::singleShot(static_cast<int>(warmup * 1000.0), this, [this] { begin(); });
    }

private:
    void begin() {
        if (setup_) setup_();
        // Let the state settle (first layouts of what setup changed) before measuring.
        QTimer::singleShot(2000, this, [this] {
            ticker_ = new QTimer(this);
            ticker_->setTimerType(Qt::PreciseTimer);
            ticker_->setInterval(5);
            connect(ticker_, &QTimer::timeout, this, [this] { on_tick(); });
            clock_.start();
            last_ns_ = clock_.nsecsElapsed();
            ticker_->start();
        });
    }

    void on_tick() {
        const qint64 now = clock_.nsecsElapsed();
        const double late_ms = std::max(0.0, static_cast<double>(now - last_ns_) / 1e6 - 5.0);
        last_ns_ = now;
        lateness_ms_.push_back(late_ms);
        if (static_cast<double>(now) / 1e9 >= seconds_) finish(static_cast<double>(now) / 1e9);
    }

    void finish(double wall) {
        ticker_->stop();
        std::vector<double> sorted = lateness_ms_;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) {
            if (sorted.empty()) return 0.0;
            return sorted[std::min(sorted.size() - 1,
                                   static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
        };
        double stalled = 0.0;
        int stalls = 0;
        for (double l : lateness_ms_) {
            if (l > 100.0) {
                stalled += l;
                ++stalls;
            }
        }
        std::printf("lateness: samples %zu p50 %.2f ms p99 %.2f ms max %.1f ms stalls>100ms %d (%.1f %% of the time)\n",
                    sorted.size(), at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back(), stalls,
                    100.0 * stalled / 1000.0 / wall);
        std::fflush(stdout);
        QCoreApplication::quit();
    }

    std::function<void()> setup_;
    double seconds_ = 60.0;
    QTimer* ticker_ = nullptr;
    QElapsedTimer clock_;
    qint64 last_ns_ = 0;
    std::vector<double> lateness_ms_;
};

}  // namespace sorvik::view::bench
