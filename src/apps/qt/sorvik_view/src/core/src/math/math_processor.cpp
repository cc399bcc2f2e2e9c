#include <sorvik/view/core/math_processor.hpp>

#include <QDateTime>
#include <QJSEngine>
#include <QJSValue>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <vector>

#include <sorvik/common/log.hpp>
#include <sorvik/view/core/eval_watchdog.hpp>

namespace sorvik::view::core {

namespace {

const QRegularExpression& reference_pattern() {
    static const QRegularExpression pattern(QStringLiteral("\\[([A-Za-z0-9]+):([0-9]+(?:_nc)?)\\]"));
    return pattern;
}

// A value as script text; the script's names for the infinities and NaN, as
// "inf" would read as an unknown variable.
QString script_number(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    return QString::number(value, 'g', 15);
}

}  // namespace

math_processor::math_processor(int tick_interval_ms_, int eval_timeout_ms_, QObject* parent)
    : QObject(parent),
      tick_interval_ms(tick_interval_ms_),
      eval_timeout_ms(eval_timeout_ms_),
      guard(std::make_shared<eval_guard>()) {}

math_processor::~math_processor() {
    if (watchdog_thread != nullptr) {
        watchdog_thread->quit();
        watchdog_thread->wait();
        delete watchdog_thread;
        watchdog_thread = nullptr;
    }
}

void math_processor::start() {
    engine = new QJSEngine(this);

    tick_timer = new QTimer(this);
    tick_timer->setInterval(tick_interval_ms);
    connect(tick_timer, &QTimer::timeout, this, &math_processor::tick);
    update_tick_timer();

    watchdog = new eval_watchdog(engine, guard);

    auto* thread = new QThread();
    if (watchdog_thread != nullptr) {
        watchdog_thread->quit();
        watchdog_thread->wait();
        delete watchdog_thread;
    }
    watchdog_thread = thread;

    watchdog->moveToThread(thread);
    connect(thread, &QThread::started, watchdog.data(), &eval_watchdog::start);
    connect(thread, &QThread::finished, watchdog.data(), &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void math_processor::update_tick_timer() {
    if (tick_timer == nullptr) {
        return;
    }
    if (defs.isEmpty()) {
        tick_timer->stop();
    } else if (!tick_timer->isActive()) {
        tick_timer->start();
    }
}

bool math_processor::tick_timer_running() const { return tick_timer != nullptr && tick_timer->isActive(); }

void math_processor::set_idle_limit(int ms) { guard->set_idle_limit(std::chrono::milliseconds(ms)); }

int math_processor::watchdog_looks() const { return guard->looks(); }

void math_processor::on_channels_updated(QString /*serial*/, QList<channel_snapshot> snap) {
    const std::lock_guard lock(cache_lock);
    for (const auto& s : snap) {
        cache.insert(s.channel_id, s);
    }
}

void math_processor::on_math_results_available(QList<channel_snapshot> snap) {
    const std::lock_guard lock(cache_lock);
    for (const auto& s : snap) {
        cache.insert(s.channel_id, s);
    }
}

void math_processor::set_defs(QList<math_channel_def> new_defs) {
    SORVIK_LOG_DEBUG("math_processor::set_defs: received {} defs", new_defs.size());
    for (const auto& d : new_defs) {
        SORVIK_LOG_DEBUG("math_processor::set_defs: id={} expr=\"{}\"", d.id.toStdString(), d.expression.toStdString());
    }
    defs = std::move(new_defs);
    update_tick_timer();
}

void math_processor::on_device_removed(QString serial) {
    const QString prefix = serial + QLatin1Char(':');
    const std::lock_guard lock(cache_lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it.key().startsWith(prefix, Qt::CaseSensitive)) {
            it->valid = false;
        }
    }
}

QString math_processor::substitute_channel_values(const QString& expression, bool& missing_input,
                                                  QString* missing_id) const {
    struct replacement {
        qsizetype start;
        qsizetype length;
        QString text;
    };
    std::vector<replacement> replacements;

    auto matches = reference_pattern().globalMatch(expression);
    const std::lock_guard lock(cache_lock);
    while (matches.hasNext()) {
        const auto match = matches.next();
        const QString key = match.captured(1) + QLatin1Char(':') + match.captured(2);
        const auto it = cache.constFind(key);
        QString value;
        if (it != cache.constEnd() && it->valid) {
            value = script_number(it->value);
        } else {
            value = QStringLiteral("NaN");
            if (missing_id != nullptr && !missing_input) {
                *missing_id = key;
            }
            missing_input = true;
        }
        // Parentheses keep a negative value from fusing with the operator
        // before it ("x-(-2)", not "x--2").
        replacements.push_back(
            {match.capturedStart(0), match.capturedLength(0), QLatin1Char('(') + value + QLatin1Char(')')});
    }

    QString text = expression;
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) {
        text.replace(r->start, r->length, r->text);
    }
    return text;
}

void math_processor::tick() {
    if (defs.isEmpty() || engine == nullptr) {
        return;
    }

    QList<channel_snapshot> results;
    results.reserve(defs.size());

    // One arm for the whole tick: the watchdog limits each evaluation by what
    // it has cost since its own start, without a cross-thread call per definition.
    if (watchdog) {
        QMetaObject::invokeMethod(watchdog.data(), "arm", Qt::QueuedConnection, Q_ARG(int, eval_timeout_ms));
    }

    for (const auto& def : defs) {
        channel_snapshot snap;
        snap.channel_id = def.id;
        snap.value = 0.0;
        snap.unit = def.unit;
        snap.timestamp = QDateTime::currentDateTimeUtc();
        snap.valid = false;

        if (def.expression.trimmed().isEmpty()) {
            SORVIK_LOG_DEBUG("math_processor::tick: id={} expression empty, skipping", def.id.toStdString());
            results.append(snap);
            continue;
        }

        bool missing_input = false;
        QString missing_id;
        const QString text = substitute_channel_values(def.expression, missing_input, &missing_id);

        const std::uint64_t this_generation = ++generation;
        guard->begin(engine, this_generation);
        if (evaluation_hook) {
            evaluation_hook();
        }
        const QJSValue result = engine->evaluate(text, QString(), 1);
        const bool interrupted = guard->end(engine);

        const bool is_error = result.isError();
        const bool is_number = result.isNumber();
        const bool good = !interrupted && !is_error && is_number && !std::isnan(result.toNumber()) && !missing_input;

        if (good) {
            const double value = result.toNumber();
            SORVIK_LOG_DEBUG("math_processor::tick: id={} evaluate(\"{}\") = {}", def.id.toStdString(),
                             text.toStdString(), value);
            snap.valid = true;
            snap.value = value;
        } else {
            SORVIK_LOG_DEBUG(
                "math_processor::tick: id={} evaluate(\"{}\") FAILED (interrupted={} error={} isNumber={})",
                def.id.toStdString(), text.toStdString(), interrupted, is_error, is_number);
            // The card shows why there is no value.
            if (interrupted) {
                snap.error = QStringLiteral("Equation too slow");
            } else if (missing_input) {
                // The pollers insert into the cache on their own threads.
                bool known = false;
                {
                    const std::lock_guard lock(cache_lock);
                    known = cache.contains(missing_id);
                }
                snap.error = known ? tr("No current value from %1").arg(missing_id)
                                   : tr("Channel %1 is not available").arg(missing_id);
            } else if (is_error) {
                snap.error = result.toString();
            } else if (!is_number) {
                snap.error = tr("The result is not a number: %1").arg(result.toString().left(40));
            } else {
                snap.error = tr("The result is not a number (NaN)");
            }
            engine->setInterrupted(false);
            if (engine->hasError()) {
                (void)engine->catchError();
            }
        }
        results.append(snap);
    }

    if (watchdog) {
        QMetaObject::invokeMethod(watchdog.data(), "disarm", Qt::QueuedConnection);
    }

    SORVIK_LOG_DEBUG("math_processor::tick: emitting math_channels_updated with {} results", results.size());
    Q_EMIT math_channels_updated(results);
}

}  // namespace sorvik::view::core
