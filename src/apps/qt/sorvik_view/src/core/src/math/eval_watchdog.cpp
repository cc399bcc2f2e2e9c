/*
 * Stops a script evaluation that uses more thread time than its limit, or that lasts longer than
 * an idle limit. The evaluating thread brackets each run with begin() and end(), while a timer on
 * the watchdog's thread calls check(), which interrupts the engine or tells how long to wait
 * before looking again. Both sides meet in eval_guard, whose mutex ties an interrupt to the run it
 * was meant for.
 */
#include <sorvik/view/core/eval_watchdog.hpp>

#include <algorithm>

#include <QJSEngine>
#include <QTimer>

#include <sorvik/common/log.hpp>
#include <sorvik/common/thread_time.hpp>

namespace sorvik::view::core {

eval_guard::eval_guard() : cost(std::make_unique<common::thread_stopwatch>()) {}

eval_guard::~eval_guard() = default;

void eval_guard::begin(QJSEngine* engine, std::uint64_t generation) {
    // The thread's clock is read before the lock: the watchdog never waits on it.
    const auto started = common::thread_stopwatch::start();
    std::lock_guard lock(mutex);
    running = generation;
    *cost = started;
    cut = {};
    // Clears an interrupt left over from before, which would otherwise cut this run at once.
    engine->setInterrupted(false);
}

bool eval_guard::end(QJSEngine* engine, std::chrono::nanoseconds* spent) {
    std::lock_guard lock(mutex);
    if (spent != nullptr) {
        const auto now = common::thread_stopwatch::clock::now();
        // A run of up to 100 µs is charged its elapsed time, and only a longer one asks for the
        // time used: 80 µs is reported as it is, 3 ms goes through used().
        const auto wall = cost->waited(now);
        *spent = wall <= std::chrono::microseconds(100) ? wall : cost->used(now);
    }
    // From here check() finds nothing running, so no interrupt can land between this run and the
    // next.
    running = 0;
    cut = {};
    const bool interrupted = engine->isInterrupted();
    engine->setInterrupted(false);
    return interrupted;
}

bool eval_guard::interrupt_if_running(QJSEngine* engine, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    // A late request for generation 7 does nothing once 8 is running; 0 stands for no run.
    if (generation == 0 || running != generation) {
        return false;
    }
    engine->setInterrupted(true);
    // Keeps the time of the first interrupt, from which overdue() counts its grace.
    if (cut == std::chrono::steady_clock::time_point{}) {
        cut = std::chrono::steady_clock::now();
    }
    return true;
}

// Returns the wait until the next look. With a limit of 100 ms and an idle limit of 2000 ms, a run
// that used 30 ms in 50 ms elapsed gives min(70, 1950) = 70 ms.
std::chrono::milliseconds eval_guard::check(QJSEngine* engine, std::chrono::milliseconds limit) {
    using std::chrono::milliseconds;
    std::lock_guard lock(mutex);
    const milliseconds whole = std::min(limit, idle_limit);
    if (running == 0) {
        return whole;
    }
    ++looked;
    // Read under the lock: the evaluating thread, and so its clock, lives
    // until end().
    const auto now = common::thread_stopwatch::clock::now();
    const auto used = std::chrono::duration_cast<milliseconds>(cost->used(now));
    const auto waited = std::chrono::duration_cast<milliseconds>(cost->waited(now));
    if (used >= limit || waited >= idle_limit) {
        engine->setInterrupted(true);
        if (cut == std::chrono::steady_clock::time_point{}) {
            cut = std::chrono::steady_clock::now();
        }
        return whole;
    }
    // A thread kept waiting uses its limit later than the clock says: the
    // soonest it could have used it up.
    return std::min(limit - used, idle_limit - waited);
}

void eval_guard::set_idle_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    idle_limit = limit;
}

// True when a run was interrupted at least the grace ago and has still not reached end().
bool eval_guard::overdue(std::chrono::milliseconds grace) const {
    std::lock_guard lock(mutex);
    return running != 0 && cut != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - cut >= grace;
}

std::chrono::nanoseconds eval_guard::spent() const {
    std::lock_guard lock(mutex);
    if (running == 0) {
        return std::chrono::nanoseconds(0);
    }
    return cost->used(common::thread_stopwatch::clock::now());
}

int eval_guard::looks() const {
    std::lock_guard lock(mutex);
    return looked;
}

eval_watchdog::eval_watchdog(QJSEngine* engine_, std::shared_ptr<eval_guard> guard_, QObject* parent)
    : QObject(parent), engine(engine_), guard(std::move(guard_)) {}

// The timer is created here and not in the constructor, so that it belongs to the thread this runs
// on after the move.
void eval_watchdog::start() {
    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &QTimer::timeout, this, &eval_watchdog::on_timeout);
}

void eval_watchdog::arm(int ms) {
    SORVIK_LOG_DEBUG("eval_watchdog::arm({} ms)", ms);
    limit_ms = ms;
    on_timeout();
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
    // At least 1 ms, since a zero interval would fire on every pass of the event loop.
    timer->start(std::max<int>(1, static_cast<int>(wait.count())));
}

}  // namespace sorvik::view::core
