#include <sorvik/view/core/eval_watchdog.hpp>

#include <QJSEngine>
#include <QTimer>

#include <sorvik/common/log.hpp>

namespace sorvik::view::core {

void eval_guard::begin(QJSEngine* engine, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    running = generation;
    engine->setInterrupted(false);
}

bool eval_guard::end(QJSEngine* engine) {
    std::lock_guard lock(mutex);
    running = 0;
    const bool interrupted = engine->isInterrupted();
    engine->setInterrupted(false);
    return interrupted;
}

bool eval_guard::interrupt_if_running(QJSEngine* engine, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (generation == 0 || running != generation) {
        return false;
    }
    engine->setInterrupted(true);
    return true;
}

eval_watchdog::eval_watchdog(QJSEngine* engine_, std::shared_ptr<eval_guard> guard_, QObject* parent)
    : QObject(parent), engine(engine_), guard(std::move(guard_)) {}

void eval_watchdog::start() {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &eval_watchdog::on_timeout);
}

void eval_watchdog::arm(int ms, quint64 generation) {
    SORVIK_LOG_DEBUG("eval_watchdog::arm({} ms)", ms);
    armed_generation = generation;
    if (timer != nullptr) {
        timer->start(ms);
    }
}

void eval_watchdog::disarm() {
    const bool active = timer != nullptr && timer->isActive();
    SORVIK_LOG_DEBUG("eval_watchdog::disarm (was active: {})", active);
    if (timer != nullptr) {
        timer->stop();
    }
    armed_generation = 0;
}

void eval_watchdog::on_timeout() {
    if (engine == nullptr || guard == nullptr) {
        return;
    }
    // A stale arm (its evaluation already ended) must not touch the next one.
    guard->interrupt_if_running(engine, armed_generation);
}

}  // namespace sorvik::view::core
