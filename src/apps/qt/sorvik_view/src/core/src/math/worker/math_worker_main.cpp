// sorvik-view-math: evaluates math expressions for the program, one request
// per line on standard input, one reply per request on standard output (see
// math_wire.hpp). It ends itself, with one line saying why, when it holds more
// memory than its limit or when an evaluation cut at its time limit has not
// returned within a short grace (the engine does not see the cut inside a
// long native call). It ends with its input, and with the program: on Linux
// the system kills it when its parent dies, stopped or not.
//
// While it starts and while it works on a line, it says every pulse_ms that
// it is alive, so that the program can tell a worker that is only slow (a
// busy machine, a long evaluation) from one that does not run at all.
//
// Each check runs in an engine of its own, built before the check is asked
// for (the first with the first check) and freed after it with what the
// allocator can give back: a check's verdict never depends on what was
// checked before (the memory an earlier text left for the collector to find,
// for one). The processor's evaluations share one engine, where their
// definitions stay compiled.
//
//   sorvik-view-math [--memory-limit-mb N] [--grace-ms N] [--parent-pid N]

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>

#include <sorvik/view/core/eval_watchdog.hpp>
#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/process_memory.hpp>
#include <sorvik/view/core/process_parent.hpp>

// A sanitizer build keeps freed memory aside for a while (to catch a use
// after free): given back too, as a check's engine goes.
#if defined(__SANITIZE_ADDRESS__)
#define SORVIK_WORKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIK_WORKER_ASAN 1
#endif
#endif
#if defined(SORVIK_WORKER_ASAN)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

using namespace sorvik::view::core;

// Gives what the allocator holds free back to the system.
void give_back_memory() {
    process_memory::return_free_memory();
#if defined(SORVIK_WORKER_ASAN)
    __sanitizer_purge_allocator();
#endif
}

std::uint64_t memory_limit = std::uint64_t{256} << 20;
std::chrono::milliseconds grace{250};

std::mutex output;

// Writes all of text to standard output at once, from either thread: lines
// never interleave.
void put(const QByteArray& text) {
    std::lock_guard lock(output);
    if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout) !=
            static_cast<std::size_t>(text.size()) ||
        std::fflush(stdout) != 0) {
        std::_Exit(4);  // nobody reads us any more
    }
}

// What the watcher shares with the main thread.
struct watch_state {
    std::mutex mutex;
    std::condition_variable wake;
    bool busy = true;  // starting, or working on a line
    bool stop = false;
    int index = -1;               // the definition being evaluated; -1: none or a check
    eval_guard* guard = nullptr;  // once the evaluator exists
};

watch_state state;

void set_busy(bool busy, int index = -1) {
    {
        std::lock_guard lock(state.mutex);
        state.busy = busy;
        state.index = index;
    }
    if (busy) {
        state.wake.notify_one();
    }
}

void set_index(int index) {
    std::lock_guard lock(state.mutex);
    state.index = index;
}

// Looks at the process every few milliseconds while it is busy, and says
// that it is alive every pulse: at once when it starts, then while it works.
void watch() {
    using clock = std::chrono::steady_clock;
    const auto pulse = std::chrono::milliseconds(math_wire::pulse_ms);
    clock::time_point last_pulse{};
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [] { return state.busy || state.stop; });
        if (state.stop) {
            return;
        }
        const auto now = clock::now();
        if (now - last_pulse >= pulse) {
            put("A " + QByteArray::number(state.index) + '\n');
            last_pulse = now;
        }
        const std::uint64_t resident = process_memory::resident_bytes();
        const char* why = nullptr;
        if (resident > memory_limit) {
            why = "memory";
        } else if (state.guard != nullptr && state.guard->overdue(grace)) {
            why = "slow";
        }
        if (why != nullptr) {
            // Under the lock: no reply can start in between.
            put(QByteArray("X ") + why + ' ' + QByteArray::number(state.index) + ' ' +
                QByteArray::number(static_cast<qulonglong>(resident)) + '\n');
            std::_Exit(3);
        }
        state.wake.wait_for(lock, std::chrono::milliseconds(2), [] { return state.stop; });
    }
}

// Ends the worker for its memory, as the watcher does, when it holds more than
// its limit now: an evaluation that took its memory and returned between two
// of the watcher's looks is not answered as if it had not. Under the
// watcher's lock: called with it held.
void end_if_over_memory(int index) {
    const std::uint64_t resident = process_memory::resident_bytes();
    if (resident > memory_limit) {
        put("X memory " + QByteArray::number(index) + ' ' + QByteArray::number(static_cast<qulonglong>(resident)) +
            '\n');
        std::_Exit(3);
    }
}

// The engine the watcher looks at (the one that evaluates now, or none).
void watch_engine(math_evaluator* evaluator) {
    std::lock_guard lock(state.mutex);
    state.guard = evaluator != nullptr ? &evaluator->guard() : nullptr;
}

// A text as a reply carries it: cut to the wire's bound before anything else.
QByteArray reply_text(const QString& text) { return math_wire::escape(math_wire::bounded(text)); }

QByteArray outcome_line(const math_outcome& out) {
    return QByteArray(1, static_cast<char>(out.what)) + ' ' + math_wire::number(out.value) + ' ' +
           QByteArray::number(static_cast<qlonglong>(out.cost_us)) + ' ' + reply_text(out.text);
}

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
    set_busy(false);
    const bool got = next_line(line);
    set_busy(true);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    long long parent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const long long value = std::strtoll(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--memory-limit-mb") == 0 && value > 0) {
            memory_limit = static_cast<std::uint64_t>(value) << 20;
        } else if (std::strcmp(argv[i], "--grace-ms") == 0 && value > 0) {
            grace = std::chrono::milliseconds(value);
        } else if (std::strcmp(argv[i], "--parent-pid") == 0 && value > 0) {
            parent = value;
        }
    }
    // A worker whose program is gone has nobody to answer: it ends with it.
    if (!process_parent::end_with_parent(parent)) {
        return 5;
    }
    // A terminal's interrupt goes to the whole process group: the program
    // ends this worker itself, and it ends with its input in any case.
    std::signal(SIGINT, SIG_IGN);
    std::ios::sync_with_stdio(false);
    // Alive from here on, while the engine is built too.
    std::thread watcher(watch);
    QCoreApplication app(argc, argv);
    // Its first word, whether or not the watcher has had its turn yet: the
    // engines are built later, with the first request that needs one.
    put("A -1\n");
    int limit_ms = 10;
    int idle_limit_ms = eval_guard::default_idle_limit_ms;
    // The processor's engine, built with the first definitions or batch (a
    // worker that only checks never builds it), and the next check's.
    std::unique_ptr<math_evaluator> evaluations;
    std::unique_ptr<math_evaluator> next_check;
    const auto build = [&] {
        auto e = std::make_unique<math_evaluator>(limit_ms);
        e->set_idle_limit(idle_limit_ms);
        return e;
    };
    const auto evaluator = [&]() -> math_evaluator& {
        if (!evaluations) {
            evaluations = build();
            watch_engine(evaluations.get());
        }
        return *evaluations;
    };

    std::string line;
    std::vector<double> inputs;
    while (next_request(line)) {
        if (line.empty()) {
            continue;
        }
        const QByteArrayView view(line.data(), static_cast<qsizetype>(line.size()));
        const char kind = line[0];
        const auto f = fields(view.sliced(std::min<qsizetype>(2, view.size())), 3);
        if (kind == 'L' && f.size() >= 2) {
            limit_ms = std::max(1, f[0].toInt());
            idle_limit_ms = std::max(1, f[1].toInt());
            for (auto* e : {evaluations.get(), next_check.get()}) {
                if (e != nullptr) {
                    e->set_limit(limit_ms);
                    e->set_idle_limit(idle_limit_ms);
                }
            }
        } else if (kind == 'D') {
            const int n = std::max(0, f[0].toInt());
            std::vector<math_evaluator::definition> defs;
            defs.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n && next_line(line); ++i) {
                const QByteArrayView d(line.data(), static_cast<qsizetype>(line.size()));
                const auto parts = fields(d, 2);
                defs.push_back({math_wire::unescape(parts.size() > 1 ? parts[1] : QByteArrayView()),
                                std::max(0, parts[0].toInt())});
            }
            evaluator().set_defs(defs);
        } else if (kind == 'E' && f.size() >= 2) {
            const QByteArray seq = f[0].toByteArray();
            const int k = std::max(0, f[1].toInt());
            std::vector<std::string> requests;
            requests.reserve(static_cast<std::size_t>(k));
            for (int i = 0; i < k && next_line(line); ++i) {
                requests.push_back(line);
            }
            QByteArray reply = "R " + seq + ' ' + QByteArray::number(static_cast<int>(requests.size())) + '\n';
            math_evaluator& engine = evaluator();
            engine.begin_batch();
            for (const auto& r : requests) {
                const QByteArrayView request(r.data(), static_cast<qsizetype>(r.size()));
                const auto values = fields(request, 1 << 16);
                const int index = values.empty() ? -1 : values[0].toInt();
                inputs.clear();
                for (std::size_t v = 1; v < values.size(); ++v) {
                    inputs.push_back(math_wire::to_number(values[v]));
                }
                set_index(index);
                const math_outcome out = engine.evaluate(index, inputs);
                // Quick ones cannot have taken much: only a costly one is
                // looked at here, with no system call for the many others.
                if (out.cost_us >= 1000) {
                    std::lock_guard lock(state.mutex);
                    end_if_over_memory(index);
                }
                reply += outcome_line(out) + '\n';
            }
            set_index(-1);
            engine.end_batch();
            put(reply);
        } else if (kind == 'C' && !f.empty()) {
            const auto parts = fields(view.sliced(std::min<qsizetype>(2, view.size())), 2);
            const QByteArray seq = parts[0].toByteArray();
            const QString script = math_wire::unescape(parts.size() > 1 ? parts[1] : QByteArrayView());
            set_index(-1);
            if (!next_check) {
                next_check = build();
            }
            std::unique_ptr<math_evaluator> engine = std::move(next_check);
            watch_engine(engine.get());
            const math_outcome out = engine->check(script);
            {
                std::lock_guard lock(state.mutex);
                end_if_over_memory(-1);
                put("K " + seq + ' ' + static_cast<char>(out.what) + ' ' +
                    reply_text(out.what == math_outcome::kind::error ? out.message : out.text) + '\n');
            }
            // What the check left goes with its engine; the next one's is
            // built now, while the program reads the answer.
            watch_engine(evaluations.get());
            engine.reset();
            give_back_memory();
            next_check = build();
        }
    }
    {
        std::lock_guard lock(state.mutex);
        state.stop = true;
        state.guard = nullptr;
    }
    state.wake.notify_one();
    watcher.join();
    return 0;
}
