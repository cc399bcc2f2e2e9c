#pragma once
// Math channels: JavaScript expressions over the latest channel values,
// evaluated on a fixed tick, each under the watchdog's time limit.
//
// The tick timer runs only while there are definitions, and readings are taken
// on the caller's thread (on_channels_updated is thread-safe), so with no math
// the math thread sleeps, and with math it wakes for its tick alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <sorvik/view/core/records.hpp>

class QJSEngine;
class QThread;
class QTimer;

namespace sorvik::view::core {

class eval_guard;
class eval_watchdog;

class math_processor : public QObject {
    Q_OBJECT
    // The time one evaluation may run: fixed at construction, so any thread may
    // read it; the expression editor takes the same limit for its checks.
    Q_PROPERTY(int eval_timeout_ms READ eval_timeout CONSTANT)
public:
    math_processor(int tick_interval_ms, int eval_timeout_ms, QObject* parent = nullptr);
    ~math_processor() override;

    // Replaces every channel reference "[serial:NN]" or "[serial:NN_nc]" by
    // the cached value in parentheses, or by "(NaN)" when the channel has no
    // valid value, which also sets missing_input (and missing_id, when given,
    // to the first such channel).
    QString substitute_channel_values(const QString& expression, bool& missing_input,
                                      QString* missing_id = nullptr) const;

    int tick_interval() const { return tick_interval_ms; }
    int eval_timeout() const { return eval_timeout_ms; }

    // True while the tick timer runs (only with definitions, after start).
    bool tick_timer_running() const;

    // Time on the clock after which an evaluation that has not used up its
    // limit of processor time is cut all the same.
    void set_idle_limit(int ms);
    // Runs on this thread just before each evaluation (tests hold the thread
    // there, as a machine too busy to run it would).
    void set_evaluation_hook(std::function<void()> hook) { evaluation_hook = std::move(hook); }
    // Times the watchdog has looked at a running evaluation.
    int watchdog_looks() const;

Q_SIGNALS:
    void math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);

public Q_SLOTS:
    void start();
    // Thread-safe: the pollers call it on their own thread, without waking this one.
    void on_channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    void on_math_results_available(QList<sorvik::view::core::channel_snapshot> snap);
    void set_defs(QList<sorvik::view::core::math_channel_def> defs);
    void on_device_removed(QString serial);
    void tick();

private:
    void update_tick_timer();

    int tick_interval_ms;
    int eval_timeout_ms;
    QTimer* tick_timer = nullptr;
    QJSEngine* engine = nullptr;
    // Latest value per channel id; written from the pollers' threads.
    mutable std::mutex cache_lock;
    QMap<QString, channel_snapshot> cache;
    QList<math_channel_def> defs;
    QThread* watchdog_thread = nullptr;
    QPointer<eval_watchdog> watchdog;
    std::shared_ptr<eval_guard> guard;
    std::uint64_t generation = 0;
    std::function<void()> evaluation_hook;
};

}  // namespace sorvik::view::core
