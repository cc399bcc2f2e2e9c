#include <sorvik/view/core/eval_watchdog.hpp>

#include <algorithm>

#include <QJSEngine>
#include <QTimer>

#include <sorvik/common/log.hpp>

namespace sorvik::view::core {

void eval_guard::begin(QJSEngine* engine, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    running = generation;
    since = clock::now();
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

std::chrono::milliseconds eval_guard::check(QJSEngine* engine, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    if (running == 0) {
        return limit;
    }
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - since);
    if (ran >= limit) {
        engine->setInterrupted(true);
        return limit;
    }
    return limit - ran;
}

eval_watchdog::eval_watchdog(QJSEngine* engine_, std::shared_ptr<eval_guard> guard_, QObject* parent)
    : QObject(parent), engine(engine_), guard(std::move(guard_)) {}

void eval_watchdog::start() {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &eval_watchdog::on_timeout);
}

void eval_watchdog::arm(int ms) {
    SORVIK_LOG_DEBUG("eval_watchdog::arm({} ms)", ms);
    limit_ms = ms;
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
}

void eval_watchdog::on_timeout() {
    if (engine == nullptr || guard == nullptr || timer == nullptr) {
        return;
    }
    // Interrupts only an evaluation that has itself used up the limit, then
    // waits for the moment the running (or next) one could reach it.
    const auto wait = guard->check(engine, std::chrono::milliseconds(limit_ms));
    timer->start(std::max<int>(1, static_cast<int>(wait.count())));
}

}  // namespace sorvik::view::core
