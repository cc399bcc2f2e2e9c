#include <sorvik/view/core/math_evaluator.hpp>

#include <cmath>
#include <mutex>

#include <QJSEngine>
#include <QJSValue>
#include <QRegularExpression>
#include <QThread>

#include <sorvik/common/log.hpp>
#include <sorvik/view/core/eval_watchdog.hpp>

namespace sorvik::view::core {

namespace {

// Freezes every object reachable from the global object, and the built-in
// prototypes that no global names (iterators, generators, typed arrays), so
// that no expression can change what another one computes. The legacy
// last-match properties of RegExp would carry one evaluation's match into the
// next: they go first.
//
// The walk looks at every property of every object it reaches. An object is
// frozen when it is first reached, and so being frozen marks it as seen (a
// set of seen objects would be searched through on every look). It returns
// how many it froze and the way to each: the object it was reached from (its
// place in the order of freezing), how (0 a value, 1 a getter, 2 a setter, 3
// the prototype, 4 a root: the hidden ones, then the global object; 5 to 7 a
// value, getter or setter under a well-known symbol) and the property's name
// (or the root's place, or the symbol's name), three entries each; no ways
// when one leads through a symbol that is not a well-known one.
const char* const freeze_common = R"JS(
    var legacy = ['$1', '$2', '$3', '$4', '$5', '$6', '$7', '$8', '$9', 'input', '$_', 'lastMatch', '$&',
                  'lastParen', '$+', 'leftContext', '$`', 'rightContext', "$'"];
    for (var l = 0; l < legacy.length; ++l) {
        try { delete RegExp[legacy[l]]; } catch (e) {}
    }
    function roots() {
        var list = [];
        try { list.push(Object.getPrototypeOf([][Symbol.iterator]())); } catch (e) {}
        try { list.push(Object.getPrototypeOf(''[Symbol.iterator]())); } catch (e) {}
        try { list.push(Object.getPrototypeOf(new Map()[Symbol.iterator]())); } catch (e) {}
        try { list.push(Object.getPrototypeOf(new Set()[Symbol.iterator]())); } catch (e) {}
        try { list.push(Object.getPrototypeOf(/a/[Symbol.matchAll]('a'))); } catch (e) {}
        try { list.push(Object.getPrototypeOf(function* () {})); } catch (e) {}
        try { list.push(Object.getPrototypeOf(function* () {}())); } catch (e) {}
        try { list.push(eval('Object.getPrototypeOf(async function () {})')); } catch (e) {}
        try { list.push(Object.getPrototypeOf(Int8Array)); } catch (e) {}
        try { list.push(Object.getPrototypeOf(Promise.resolve())); } catch (e) {}
        list.push(global);
        return list;
    }
    function freezable(value) {
        return value !== null && (typeof value === 'object' || typeof value === 'function') && !Object.isFrozen(value);
    }
)JS";

const char* const freeze_walk_script = R"JS(
(function (global) {
    'use strict';
    %1
    var ways = [];
    var plain = true;
    var todo = [];
    var frozen = 0;
    function add(value, from, how, key) {
        if (freezable(value)) {
            Object.freeze(value);
            ways.push(from, how, key);
            todo.push(value, frozen);
            ++frozen;
        }
    }
    function symbol_name(key) {
        var text = String(key);
        var name = text.slice(14, -1);
        if (text.slice(0, 14) !== 'Symbol(Symbol.' || Symbol[name] !== key) { plain = false; }
        return name;
    }
    var start = roots();
    for (var r = 0; r < start.length; ++r) { add(start[r], -1, 4, r); }
    while (todo.length > 0) {
        var id = todo.pop();
        var object = todo.pop();
        var keys = Object.getOwnPropertyNames(object);
        if (Object.getOwnPropertySymbols) { keys = keys.concat(Object.getOwnPropertySymbols(object)); }
        for (var k = 0; k < keys.length; ++k) {
            var d;
            try { d = Object.getOwnPropertyDescriptor(object, keys[k]); } catch (e) { continue; }
            if (!d) { continue; }
            var key = keys[k];
            var shift = 0;
            if (typeof key === 'symbol') { key = symbol_name(key); shift = 5; }
            if ('value' in d) { add(d.value, id, shift, key); }
            if (d.get) { add(d.get, id, shift + 1, key); }
            if (d.set) { add(d.set, id, shift + 2, key); }
        }
        add(Object.getPrototypeOf(object), id, 3, '');
    }
    return { frozen: frozen, ways: plain ? JSON.stringify(ways) : '' };
})(this)
)JS";

// Freezes, in a new engine, the objects the walk of another froze, by the
// ways it found: one look for each instead of one for each of their
// properties (a value read as such: the walk found it a value, not a
// getter). Returns how many it froze, or -1 where a way leads to nothing to
// freeze (then nothing is known of the engine: it is not used).
const char* const freeze_by_ways_script = R"JS(
(function (global, ways) {
    'use strict';
    %1
    var start = roots();
    var objects = [];
    for (var i = 0; i < ways.length; i += 3) {
        var how = ways[i + 1];
        var key = ways[i + 2];
        var value;
        if (how === 4) {
            value = start[key];
        } else if (how === 3) {
            value = Object.getPrototypeOf(objects[ways[i]]);
        } else {
            if (how >= 5) { key = Symbol[key]; how -= 5; }
            var object = objects[ways[i]];
            if (how === 0) {
                if (!Object.prototype.hasOwnProperty.call(object, key)) { return -1; }
                value = object[key];
            } else {
                var d = Object.getOwnPropertyDescriptor(object, key);
                if (!d) { return -1; }
                value = how === 1 ? d.get : d.set;
            }
        }
        if (!freezable(value)) { return -1; }
        Object.freeze(value);
        objects.push(value);
    }
    return objects.length;
})
)JS";

// The ways the first walk of this process found, shared by every engine
// built after it (on any thread).
struct freeze_ways {
    std::mutex mutex;
    QString ways;  // as JSON; empty until a walk has found them
    int frozen = 0;
};

freeze_ways& known_ways() {
    static freeze_ways ways;
    return ways;
}

}  // namespace

struct math_evaluator::wrapper {
    QJSValue function;
    QJSValue source;
};

QString math_evaluator::input_name(int k) { return QStringLiteral("__sorvik_in%1").arg(k); }

math_evaluator::math_evaluator(int limit_ms_) : limit_ms(limit_ms_), guard_(std::make_shared<eval_guard>()) {
    engine = new QJSEngine();
    if (!freeze_by_ways()) {
        // Half frozen by ways that did not fit: walked whole in a new engine.
        delete engine;
        engine = new QJSEngine();
        freeze_by_walk();
    }
    freezer = std::make_unique<wrapper>();
    freezer->function =
        engine->evaluate(QStringLiteral("(function (f) { Object.freeze(f.prototype); Object.freeze(f); })"));
    check_wrapper = std::make_unique<wrapper>();
    check_wrapper->function =
        frozen_function(QStringLiteral("(function (__sorvik_src) { return eval(__sorvik_src); })"));

    watchdog = new eval_watchdog(engine, guard_);
    watchdog_thread = new QThread();
    watchdog->moveToThread(watchdog_thread);
    QObject::connect(watchdog_thread, &QThread::started, watchdog, &eval_watchdog::start);
    QObject::connect(watchdog_thread, &QThread::finished, watchdog, &QObject::deleteLater);
    watchdog_thread->start();
}

math_evaluator::~math_evaluator() {
    watchdog_thread->quit();
    watchdog_thread->wait();
    delete watchdog_thread;
    wrappers.clear();
    check_wrapper.reset();
    freezer.reset();
    delete engine;
}

bool math_evaluator::freeze_by_ways() {
    freeze_ways& known = known_ways();
    QString ways;
    int expected = 0;
    {
        const std::lock_guard lock(known.mutex);
        ways = known.ways;
        expected = known.frozen;
    }
    if (ways.isEmpty()) {
        freeze_by_walk();
        return true;
    }
    const QJSValue replay =
        engine->evaluate(QString::fromUtf8(freeze_by_ways_script).arg(QString::fromUtf8(freeze_common)));
    const QJSValue parsed = engine->evaluate(QStringLiteral("JSON.parse")).call({QJSValue(ways)});
    const QJSValue frozen = replay.call({engine->globalObject(), parsed});
    if (frozen.isError() || frozen.toInt() != expected) {
        SORVIK_LOG_WARNING(
            "math_evaluator: the built-ins could not be frozen by the ways found before ({} of {}): "
            "they are walked again",
            frozen.toString().toStdString(), expected);
        return false;
    }
    return true;
}

void math_evaluator::freeze_by_walk() {
    const QJSValue result =
        engine->evaluate(QString::fromUtf8(freeze_walk_script).arg(QString::fromUtf8(freeze_common)));
    if (result.isError()) {
        SORVIK_LOG_ERROR("math_evaluator: the built-ins could not be frozen: {}", result.toString().toStdString());
        return;
    }
    const int frozen = result.property(QStringLiteral("frozen")).toInt();
    SORVIK_LOG_DEBUG("math_evaluator: {} built-in objects frozen", frozen);
    const QString ways = result.property(QStringLiteral("ways")).toString();
    if (!ways.isEmpty()) {
        freeze_ways& known = known_ways();
        const std::lock_guard lock(known.mutex);
        if (known.ways.isEmpty()) {
            known.ways = ways;
            known.frozen = frozen;
        }
    }
}

void math_evaluator::set_idle_limit(int ms) { guard_->set_idle_limit(std::chrono::milliseconds(ms)); }

int math_evaluator::watchdog_looks() const { return guard_->looks(); }

namespace {

// Whether text, read as one statement, could mean something else than read as
// an expression (a block, a declaration, a leading comment or regular
// expression): such a text always goes through eval.
bool reads_alike_as_expression(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.startsWith(QLatin1Char('{')) || t.startsWith(QLatin1Char('/'))) {
        return false;
    }
    static const QRegularExpression declaration(QStringLiteral("^(async\\s+)?(function|class|let|const)\\b"));
    return !declaration.match(t).hasMatch();
}

}  // namespace

// A text reaches the function it runs in (arguments.callee) and the object
// of its prototype property: both are frozen, so that nothing hung on them
// is there for the next run.
QJSValue math_evaluator::frozen_function(const QString& source) {
    QJSValue function = engine->evaluate(source);
    if (function.isCallable()) {
        (void)freezer->function.call({function});
    }
    return function;
}

void math_evaluator::set_defs(const std::vector<definition>& defs) {
    wrappers.clear();
    wrappers.reserve(defs.size());
    for (const auto& d : defs) {
        QString params;
        for (int k = 0; k < d.inputs; ++k) {
            params += QLatin1Char(',') + input_name(k);
        }
        auto w = std::make_unique<wrapper>();
        w->source = QJSValue(d.source);
        // A plain expression (most are) is compiled once as the value of a
        // function: what eval would give, without parsing it on every run. It
        // must read as a whole body too, so that text like "1), (2" is never
        // taken for one.
        if (reads_alike_as_expression(d.source)) {
            const QJSValue body =
                engine->evaluate(QStringLiteral("(function (__sorvik_src%1) {\n%2\n})").arg(params, d.source));
            const QJSValue value = frozen_function(
                QStringLiteral("(function (__sorvik_src%1) { return (\n%2\n); })").arg(params, d.source));
            if (!body.isError() && !value.isError() && value.isCallable()) {
                w->function = value;
                wrappers.push_back(std::move(w));
                continue;
            }
        }
        // Anything else runs through eval in a function of its own: whatever
        // the text declares stays in that call, and the frozen global object
        // takes nothing from it.
        w->function =
            frozen_function(QStringLiteral("(function (__sorvik_src%1) { return eval(__sorvik_src); })").arg(params));
        wrappers.push_back(std::move(w));
    }
    if (engine->hasError()) {
        (void)engine->catchError();
    }
}

void math_evaluator::begin_batch() {
    if (!armed) {
        QMetaObject::invokeMethod(watchdog, "arm", Qt::QueuedConnection, Q_ARG(int, limit_ms));
        armed = true;
    }
}

void math_evaluator::end_batch() {
    if (armed) {
        QMetaObject::invokeMethod(watchdog, "disarm", Qt::QueuedConnection);
        armed = false;
    }
}

math_outcome math_evaluator::evaluate(int index, const std::vector<double>& inputs) {
    if (index < 0 || index >= def_count()) {
        math_outcome out;
        out.what = math_outcome::kind::error;
        out.text = QStringLiteral("Error: no such definition");
        return out;
    }
    auto& w = *wrappers[static_cast<std::size_t>(index)];
    return run(w, QString(), inputs);
}

math_outcome math_evaluator::check(const QString& script) {
    const bool was_armed = armed;
    begin_batch();
    const math_outcome out = run(*check_wrapper, script, {});
    if (!was_armed) {
        end_batch();
    }
    return out;
}

void math_evaluator::collect_garbage() { engine->collectGarbage(); }

math_outcome math_evaluator::run(wrapper& w, const QString& source, const std::vector<double>& inputs) {
    QJSValueList args;
    args.reserve(static_cast<qsizetype>(inputs.size()) + 1);
    args.append(source.isNull() ? w.source : QJSValue(source));
    for (const double v : inputs) {
        args.append(QJSValue(v));
    }

    guard_->begin(engine, ++generation);
    if (evaluation_hook) {
        evaluation_hook();
    }
    const QJSValue result = w.function.call(args);
    std::chrono::nanoseconds used{0};
    const bool interrupted = guard_->end(engine, &used);
    if (engine->hasError()) {
        (void)engine->catchError();
    }

    math_outcome out;
    out.cost_us = std::chrono::duration_cast<std::chrono::microseconds>(used).count();
    if (interrupted) {
        out.what = math_outcome::kind::too_slow;
    } else if (result.isError()) {
        out.what = math_outcome::kind::error;
        out.text = result.toString();
        out.message = result.property(QStringLiteral("message")).toString();
    } else if (!result.isNumber()) {
        out.what = math_outcome::kind::not_number;
        out.text = result.toString().left(40);
    } else if (std::isnan(result.toNumber())) {
        out.what = math_outcome::kind::nan;
    } else {
        out.value = result.toNumber();
    }
    return out;
}

}  // namespace sorvik::view::core
