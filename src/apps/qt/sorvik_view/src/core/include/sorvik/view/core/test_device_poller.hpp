#pragma once
// Synthetic data source behind the test panel: one device, "Test", whose channels follow
// bounded random walks with noise; a history fill in batches, then live samples.

#include <cstdint>
#include <random>

#include <QList>
#include <QString>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/service_device_poller.hpp"

class QTimer;

namespace sorvik::view::core {

// Generator state of one configured channel.
struct test_walk {
    QString id;
    QString unit;
    double min = 0.0;
    double max = 0.0;
    double current = 0.0;
    double step_scale = 0.0;
    double noise = 0.0;
};

class test_device_poller : public service_device_poller {
    Q_OBJECT

public:
    // The history fill never holds more points than this per channel in one run.
    static constexpr std::int64_t max_fill_points_per_channel = 5'000'000;
    static constexpr std::int64_t ms_per_day = 86'400'000;

    explicit test_device_poller(test_config config = test_config(), QObject* parent = nullptr);
    ~test_device_poller() override;

    // Serial of the one synthetic device.
    const QString serial = QStringLiteral("Test");

    const device_info& get_device() const { return device; }

    // Start of the history fill for a run started at now_ms (milliseconds since the epoch).
    static std::int64_t fill_start_ms(std::int64_t now_ms, int history_days, std::int64_t step_ms);

Q_SIGNALS:
    void fill_complete();
    void channel_points_batch_added(QList<sorvik::view::core::channel_points> batch);

public Q_SLOTS:
    void start();
    void stop();
    void on_fill_tick();
    void on_tick();
    void on_emit_tick();

protected:
    // Milliseconds since the epoch; replaceable so that fills can be tested quickly.
    std::function<std::int64_t()> wall_clock_ms;
    std::int64_t now_ms() const;
    // Milliseconds of the steady clock, which measures the time between two live
    // samples (a step of the wall clock is no time passed); replaceable for tests.
    std::function<std::int64_t()> steady_clock_ms;
    std::int64_t steady_ms() const;

    double advance(test_walk& walk, double dt_seconds, std::normal_distribution<double>& step,
                   std::normal_distribution<double>& noise);
    void finish_fill();

    test_config config;
    device_info device;
    QList<test_walk> walks;
    QTimer* fill_timer = nullptr;
    QTimer* emit_timer = nullptr;
    QList<channel_snapshot> latest;
    std::int64_t fill_cursor_ms = 0;
    std::int64_t step_ms = 1;
    std::int64_t batch_span_ms = 1;
    std::int64_t last_sample_steady_ms = 0;
    std::int64_t fill_points = 0;  // points per channel produced by this run's fill
    std::mt19937 engine{42};
};

}  // namespace sorvik::view::core
