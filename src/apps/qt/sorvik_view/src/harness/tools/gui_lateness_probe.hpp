#pragma once
// GUI responsiveness measurement: a 5 ms timer on the GUI thread records how
// late each timeout comes; after the run it prints the lateness percentiles,
// the longest stall and the time spent in stalls over 100 ms, then quits.
// Built only into the measurement copies of the programs (bench_gui_lateness).
//
//   SORVIK_PROBE_WARMUP  seconds before the measurement (default 8)
//   SORVIK_PROBE_SECONDS seconds measured (default 60)
//   SORVIK_PROBE_UPKEEP_MS  the memory upkeep's interval (default 60000, the program's)
//   SORVIK_PROBE_UPKEEP_ON_GUI 1: each pass the upkeep thread decides on runs on
//                           the GUI thread instead (what a pass would cost the window)
//   SORVIK_PROBE_FILL_GRAPH 1: the setup fills the graph's point budget with history
//   SORVIK_PROBE_FRAGMENT_MB N: the setup also leaves N MiB of small blocks on the GUI
//                           thread's heap, every other one freed (a heap fragmented
//                           as by weeks of small allocations)
//   SORVIK_PROBE_STAY 1: the program goes on after the report, until it is stopped
//                           (a signal, Quit), so that the stop itself can be timed
//
// With the upkeep's passes recorded (upkeep_passes), the probe also prints the
// longest lateness of the ticks that overlapped a pass, and how many of them
// came over 16 ms (a frame at 60 Hz).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QCoreApplication>
#include <QMetaObject>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace sorvik::view::bench {

inline std::chrono::milliseconds upkeep_interval() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("SORVIK_PROBE_UPKEEP_MS", &ok);
    return std::chrono::milliseconds(ok && ms > 0 ? ms : 60'000);
}

inline bool fill_graph() { return qEnvironmentVariableIntValue("SORVIK_PROBE_FILL_GRAPH") == 1; }

// Fragments the calling thread's heap: N MiB of blocks of 0.5 to 8 KiB, every
// other one freed and the rest kept to the end of the run.
inline void fragment_heap() {
    const long long mib = qEnvironmentVariableIntValue("SORVIK_PROBE_FRAGMENT_MB");
    if (mib <= 0) return;
    static std::vector<char*> kept;
    std::vector<char*> freed;
    long long total = 0;
    for (std::size_t i = 0; total < (mib << 20); ++i) {
        const std::size_t size = 512 + (i * 1543) % 7680;
        char* block = new char[size];
        block[0] = static_cast<char>(i);
        (i % 2 == 0 ? kept : freed).push_back(block);
        total += static_cast<long long>(size);
    }
    for (char* block : freed) delete[] block;
    std::printf("probe: heap fragmented: %lld MiB in %zu blocks, half of them freed\n", mib,
                kept.size() + freed.size());
}

// The main heap's size and free part, and what lies in blocks mapped of their own.
inline std::string heap_figures() {
#if defined(__GLIBC__)
    const struct mallinfo2 m = ::mallinfo2();
    char text[160];
    std::snprintf(text, sizeof text, "heaps %.0f MiB (free %.0f MiB), own mappings %.0f MiB",
                  static_cast<double>(m.arena) / 1048576.0, static_cast<double>(m.fordblks) / 1048576.0,
                  static_cast<double>(m.hblkhd) / 1048576.0);
    return text;
#else
    return "heaps: not known here";
#endif
}

inline std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When each pass of the memory upkeep ran (steady clock, nanoseconds).
class upkeep_passes {
public:
    std::function<void()> wrap(std::function<void()> work) {
        auto timed = [this, work = std::move(work)] {
            const std::int64_t start = steady_ns();
            work();
            const std::int64_t end = steady_ns();
            std::lock_guard lock(mutex_);
            passes_.emplace_back(start, end);
        };
        if (qEnvironmentVariableIntValue("SORVIK_PROBE_UPKEEP_ON_GUI") != 1) return timed;
        return [timed] { QMetaObject::invokeMethod(QCoreApplication::instance(), timed, Qt::QueuedConnection); };
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> taken() const {
        std::lock_guard lock(mutex_);
        return passes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, std::int64_t>> passes_;
};

class gui_lateness_probe : public QObject {
public:
    // setup runs on the GUI thread once the warm-up is over, before the
    // measurement; report's line (when given) follows the probe's own.
    explicit gui_lateness_probe(std::function<void()> setup, QObject* parent = nullptr,
                                const upkeep_passes* upkeep = nullptr)
        : QObject(parent), setup_(std::move(setup)), upkeep_(upkeep) {
        const double warmup = qEnvironmentVariableIsSet("SORVIK_PROBE_WARMUP")
                                  ? qEnvironmentVariable("SORVIK_PROBE_WARMUP").toDouble()
                                  : 8.0;
        seconds_ = qEnvironmentVariableIsSet("SORVIK_PROBE_SECONDS")
                       ? qEnvironmentVariable("SORVIK_PROBE_SECONDS").toDouble()
                       : 60.0;
        QTimer::singleShot(static_cast<int>(warmup * 1000.0), this, [this] { begin(); });
    }

    // Runs when the measurement starts; its line follows the lateness line.
    void set_measure(std::function<void()> start, std::function<std::string()> report) {
        measure_start_ = std::move(start);
        measure_report_ = std::move(report);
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
            last_steady_ns_ = steady_ns();
            ticker_->start();
            if (measure_start_) measure_start_();
        });
    }

    void on_tick() {
        const qint64 now = clock_.nsecsElapsed();
        const double late_ms = std::max(0.0, static_cast<double>(now - last_ns_) / 1e6 - 5.0);
        last_ns_ = now;
        lateness_ms_.push_back(late_ms);
        const std::int64_t steady = steady_ns();
        ticks_.emplace_back(last_steady_ns_, steady);
        last_steady_ns_ = steady;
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
        if (upkeep_ != nullptr) report_upkeep();
        if (measure_report_) std::printf("%s\n", measure_report_().c_str());
        std::fflush(stdout);
        if (qEnvironmentVariableIntValue("SORVIK_PROBE_STAY") != 1) QCoreApplication::quit();
    }

    void report_upkeep() const {
        const auto passes = upkeep_->taken();
        double longest_pass = 0.0;
        int passes_in_run = 0;
        for (const auto& [start, end] : passes) {
            if (end < ticks_.front().first || start > ticks_.back().second) continue;
            ++passes_in_run;
            longest_pass = std::max(longest_pass, static_cast<double>(end - start) / 1e6);
        }
        double longest_late = 0.0;
        int over_frame = 0;
        int overlapped = 0;
        std::size_t p = 0;
        for (std::size_t i = 0; i < ticks_.size(); ++i) {
            const auto [from, to] = ticks_[i];
            while (p < passes.size() && passes[p].second < from) ++p;
            bool overlaps = false;
            for (std::size_t q = p; q < passes.size() && passes[q].first <= to; ++q) overlaps = true;
            if (!overlaps) continue;
            ++overlapped;
            longest_late = std::max(longest_late, lateness_ms_[i]);
            if (lateness_ms_[i] > 16.0) ++over_frame;
        }
        std::printf(
            "upkeep: passes %d longest %.1f ms; ticks overlapping a pass %d, longest late %.1f ms, over 16 ms %d; "
            "%s\n",
            passes_in_run, longest_pass, overlapped, longest_late, over_frame, heap_figures().c_str());
    }

    std::function<void()> setup_;
    std::function<void()> measure_start_;
    std::function<std::string()> measure_report_;
    const upkeep_passes* upkeep_ = nullptr;
    std::vector<std::pair<std::int64_t, std::int64_t>> ticks_;
    std::int64_t last_steady_ns_ = 0;
    double seconds_ = 60.0;
    QTimer* ticker_ = nullptr;
    QElapsedTimer clock_;
    qint64 last_ns_ = 0;
    std::vector<double> lateness_ms_;
};

}  // namespace sorvik::view::bench
