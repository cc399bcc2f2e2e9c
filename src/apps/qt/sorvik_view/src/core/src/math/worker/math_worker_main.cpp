// sorvik-view-math: evaluates math expressions for the program, one request
// per line on standard input, one reply per request on standard output (see
// math_wire.hpp). It ends itself, with one line saying why, when it holds more
// memory than its limit or when an evaluation cut at its time limit has not
// returned within a short grace (the engine does not see the cut inside a
// long native call), and says which definition it was on when it faults (see
// worker_watch.hpp). It ends with its input, and with the program: on Linux
// the system kills it when its parent dies, stopped or not.
//
// While it starts and while it works on a line, it says every pulse_ms that
// it is alive, so that the program can tell a worker that is only slow (a
// busy machine, a long evaluation) from one that does not run at all.
//
// Checks run in engines of their own (check_lanes.hpp). The processor's
// evaluations share one engine, where their definitions stay compiled.
//
//   sorvik-view-math [--memory-limit-mb N] [--grace-ms N] [--parent-pid N]

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>

#include <sorvik/view/core/eval_watchdog.hpp>
#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/process_memory.hpp>
#include <sorvik/view/core/process_parent.hpp>

#include "check_lanes.hpp"
#include "worker_watch.hpp"

// A sanitizer build of the worker keeps none of the memory it frees aside
// (the sanitizer's quarantine, there to catch a use after free): what is set
// aside stays resident, and would count against the memory limit, so that a
// text's verdict would depend on what was checked or evaluated before it, and
// on how much a text frees on its way, not only on what it holds. A choice
// made in ASAN_OPTIONS stands.
#if defined(__SANITIZE_ADDRESS__)
#define SORVIK_WORKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIK_WORKER_ASAN 1
#endif
#endif
#if defined(SORVIK_WORKER_ASAN)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "quarantine_size_mb=0";
}
#endif

namespace {

using namespace sorvik::view::core;

struct options {
    std::uint64_t memory_limit = std::uint64_t{256} << 20;
    std::chrono::milliseconds grace{250};
    long long parent = 0;
};

options read_options(int argc, char** argv) {
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long long value = std::strtoll(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--memory-limit-mb") == 0 && value > 0) {
            o.memory_limit = static_cast<std::uint64_t>(value) << 20;
        } else if (std::strcmp(argv[i], "--grace-ms") == 0 && value > 0) {
            o.grace = std::chrono::milliseconds(value);
        } else if (std::strcmp(argv[i], "--parent-pid") == 0 && value > 0) {
            o.parent = value;
        }
    }
    return o;
}

// The engine keeps the values a built-in works on (the elements of an array
// that JSON.parse reads, the arguments of a call) on a stack of its own, of a
// fixed size, and faults past its end. As large as the memory limit, it can
// only run out where the memory limit is reached first: a text is refused for
// its memory, not ended by a fault. Its pages are taken only as they are used.
// A size the environment sets for the engine stands.
void size_the_engines_stack(std::uint64_t memory_limit) {
    if (!qEnvironmentVariableIsSet("QV4_JS_MAX_STACK_SIZE")) {
        qputenv("QV4_JS_MAX_STACK_SIZE", QByteArray::number(static_cast<qulonglong>(memory_limit)));
    }
}

// A terminal's interrupt goes to the whole process group: the program ends
// this worker itself, and it ends with its input in any case.
void ignore_the_terminals_interrupt() { std::signal(SIGINT, SIG_IGN); }

// A text as a reply carries it: cut to the wire's bound before anything else.
QByteArray reply_text(const QString& text) { return math_wire::escape(math_wire::bounded(text)); }

QByteArray outcome_line(const math_outcome& out) {
    return QByteArray(1, static_cast<char>(out.what)) + ' ' + math_wire::number(out.value) + ' ' +
           QByteArray::number(static_cast<qlonglong>(out.cost_us)) + ' ' + reply_text(out.text);
}

QByteArrayView view_of(const std::string& line) { return {line.data(), static_cast<qsizetype>(line.size())}; }

// The fields of a request line after its letter.
std::vector<QByteArrayView> fields(QByteArrayView line, int max) {
    std::vector<QByteArrayView> out;
    qsizetype pos = 0;
    while (pos <= line.size() && static_cast<int>(out.size()) < max - 1) {
        const qsizetype space = line.indexOf(' ', pos);
        if (space < 0) {
            break;
        }
        out.push_back(line.sliced(pos, space - pos));
        pos = space + 1;
    }
    out.push_back(line.sliced(std::min(pos, line.size())));
    return out;
}

// Reads the next line of the request it works on.
bool next_line(std::string& line) {
    if (!std::getline(std::cin, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// Waits for the next request: not busy meanwhile.
bool next_request(std::string& line) {
    worker_watch::set_busy(false);
    const bool got = next_line(line);
    worker_watch::set_busy(true);
    return got;
}

// Answers the requests, one after another, until its input ends.
class request_loop {
public:
    void run() {
        std::string line;
        while (next_request(line)) {
            if (line.empty()) {
                continue;
            }
            const QByteArrayView rest = view_of(line).sliced(std::min<std::size_t>(2, line.size()));
            switch (line[0]) {
            case 'L': set_limits(fields(rest, 3)); break;
            case 'D': set_defs(fields(rest, 1)); break;
            case 'E': evaluate(fields(rest, 3)); break;
            case 'C': check(fields(rest, 2)); break;
            default: break;
            }
        }
    }

private:
    void set_limits(const std::vector<QByteArrayView>& f) {
        if (f.size() < 2) {
            return;
        }
        limit_ms = std::max(1, f[0].toInt());
        idle_limit_ms = std::max(1, f[1].toInt());
        if (evaluations) {
            evaluations->set_limit(limit_ms);
            evaluations->set_idle_limit(idle_limit_ms);
        }
    }

    // The processor's engine, built with the first definitions or batch: a
    // worker that only checks never builds it.
    math_evaluator& evaluator() {
        if (!evaluations) {
            evaluations = std::make_unique<math_evaluator>(limit_ms);
            evaluations->set_idle_limit(idle_limit_ms);
            worker_watch::watch_engine(evaluations.get());
        }
        return *evaluations;
    }

    void set_defs(const std::vector<QByteArrayView>& f) {
        const int n = std::max(0, f[0].toInt());
        std::vector<math_evaluator::definition> defs;
        defs.reserve(static_cast<std::size_t>(n));
        std::string line;
        for (int i = 0; i < n && next_line(line); ++i) {
            const auto parts = fields(view_of(line), 2);
            defs.push_back(
                {math_wire::unescape(parts.size() > 1 ? parts[1] : QByteArrayView()), std::max(0, parts[0].toInt())});
        }
        evaluator().set_defs(defs);
    }

    void evaluate(const std::vector<QByteArrayView>& f) {
        if (f.size() < 2) {
            return;
        }
        const QByteArray seq = f[0].toByteArray();
        const int k = std::max(0, f[1].toInt());
        std::vector<std::string> requests;
        requests.reserve(static_cast<std::size_t>(k));
        std::string line;
        for (int i = 0; i < k && next_line(line); ++i) {
            requests.push_back(line);
        }
        QByteArray reply = "R " + seq + ' ' + QByteArray::number(static_cast<int>(requests.size())) + '\n';
        math_evaluator& engine = evaluator();
        engine.begin_batch();
        for (const auto& r : requests) {
            reply += outcome_line(evaluate_one(engine, r)) + '\n';
        }
        worker_watch::set_index(-1);
        engine.end_batch();
        worker_watch::put(reply);
    }

    // One line of a batch: a definition and its inputs.
    math_outcome evaluate_one(math_evaluator& engine, const std::string& request) {
        const auto values = fields(view_of(request), 1 << 16);
        const int index = values.empty() ? -1 : values[0].toInt();
        inputs.clear();
        for (std::size_t v = 1; v < values.size(); ++v) {
            inputs.push_back(math_wire::to_number(values[v]));
        }
        worker_watch::set_index(index);
        const math_outcome out = engine.evaluate(index, inputs);
        // Quick ones cannot have taken much: only a costly one is looked at
        // here, with no system call for the many others; then what it left
        // for the collector goes, so that the next one is not charged for it
        // (the engine collects by its own measure, which may come only while
        // the next one holds its own as well).
        if (out.cost_us >= 1000) {
            worker_watch::end_if_over_memory(index, out.what == math_outcome::kind::too_slow);
            engine.collect_garbage();
        }
        return out;
    }

    void check(const std::vector<QByteArrayView>& f) {
        const QString script = math_wire::unescape(f.size() > 1 ? f[1] : QByteArrayView());
        worker_watch::set_index(-1);
        if (!checks) {
            checks = std::make_unique<check_lanes>();
        }
        checks->check(f[0].toByteArray(), script, limit_ms, idle_limit_ms);
        // The processor's engine, when there is one, is what the watcher
        // looks at between checks.
        worker_watch::watch_engine(evaluations.get());
    }

    int limit_ms = 10;
    int idle_limit_ms = eval_guard::default_idle_limit_ms;
    std::unique_ptr<math_evaluator> evaluations;
    std::unique_ptr<check_lanes> checks;
    std::vector<double> inputs;
};

}  // namespace

int main(int argc, char** argv) {
    const options o = read_options(argc, argv);
    // A worker whose program is gone has nobody to answer: it ends with it.
    if (!process_parent::end_with_parent(o.parent)) {
        return 5;
    }
    ignore_the_terminals_interrupt();
    size_the_engines_stack(o.memory_limit);
    // Large blocks go back to the system when freed, as the engines go.
    process_memory::hold_allocator_steady();
    std::ios::sync_with_stdio(false);
    // Alive from here on, while the engines are built too.
    worker_watch::start(o.memory_limit, o.grace);
    QCoreApplication app(argc, argv);
    // Its first word, whether or not the watcher has had its turn yet: the
    // engines are built later, with the first request that needs one.
    worker_watch::put("A -1\n");
    {
        request_loop loop;
        loop.run();
    }
    worker_watch::stop();
    return 0;
}
