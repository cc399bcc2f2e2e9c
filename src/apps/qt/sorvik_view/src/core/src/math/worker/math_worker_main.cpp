// sorvik-view-math: evaluates math expressions for the program, one request
// per line on standard input, one reply per request on standard output (see
// math_wire.hpp). It ends itself, with one line saying why, when it holds more
// memory than its limit or when an evaluation cut at its time limit has not
// returned within a short grace (the engine does not see the cut inside a
// long native call). It ends with its input.
//
//   sorvik-view-math [--memory-limit-mb N] [--grace-ms N]

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

namespace {

using namespace sorvik::view::core;

std::uint64_t memory_limit = std::uint64_t{256} << 20;
std::chrono::milliseconds grace{250};

// Writes all of text to standard output at once (also from the watcher,
// never at the same time as the evaluating thread).
void put(const QByteArray& text) {
    if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout) !=
            static_cast<std::size_t>(text.size()) ||
        std::fflush(stdout) != 0) {
        std::_Exit(4);  // nobody reads us any more
    }
}

// What the watcher shares with the evaluating thread.
struct watch_state {
    std::mutex mutex;
    std::condition_variable wake;
    bool busy = false;
    bool stop = false;
    int index = -1;  // the definition being evaluated; -1: a check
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

// Looks at the process every few milliseconds while something is evaluated.
void watch(eval_guard& guard) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [] { return state.busy || state.stop; });
        if (state.stop) {
            return;
        }
        const std::uint64_t resident = process_memory::resident_bytes();
        const char* why = nullptr;
        if (resident > memory_limit) {
            why = "memory";
        } else if (guard.overdue(grace)) {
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

QByteArray outcome_line(const math_outcome& out) {
    return QByteArray(1, static_cast<char>(out.what)) + ' ' + math_wire::number(out.value) + ' ' +
           math_wire::escape(out.text);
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

bool next_line(std::string& line) {
    if (!std::getline(std::cin, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--memory-limit-mb") == 0 && value > 0) {
            memory_limit = static_cast<std::uint64_t>(value) << 20;
        } else if (std::strcmp(argv[i], "--grace-ms") == 0 && value > 0) {
            grace = std::chrono::milliseconds(value);
        }
    }
    // A terminal's interrupt goes to the whole process group: the program
    // ends this worker itself, and it ends with its input in any case.
    std::signal(SIGINT, SIG_IGN);
    std::ios::sync_with_stdio(false);
    QCoreApplication app(argc, argv);
    math_evaluator evaluator(10);
    std::thread watcher([&] { watch(evaluator.guard()); });

    std::string line;
    std::vector<double> inputs;
    while (next_line(line)) {
        if (line.empty()) {
            continue;
        }
        const QByteArrayView view(line.data(), static_cast<qsizetype>(line.size()));
        const char kind = line[0];
        const auto f = fields(view.sliced(std::min<qsizetype>(2, view.size())), 3);
        if (kind == 'L' && f.size() >= 2) {
            evaluator.set_limit(std::max(1, f[0].toInt()));
            evaluator.set_idle_limit(std::max(1, f[1].toInt()));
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
            evaluator.set_defs(defs);
        } else if (kind == 'E' && f.size() >= 2) {
            const QByteArray seq = f[0].toByteArray();
            const int k = std::max(0, f[1].toInt());
            std::vector<std::string> requests;
            requests.reserve(static_cast<std::size_t>(k));
            for (int i = 0; i < k && next_line(line); ++i) {
                requests.push_back(line);
            }
            QByteArray reply = "R " + seq + ' ' + QByteArray::number(static_cast<int>(requests.size())) + '\n';
            evaluator.begin_batch();
            set_busy(true);
            for (const auto& r : requests) {
                const QByteArrayView request(r.data(), static_cast<qsizetype>(r.size()));
                const auto values = fields(request, 1 << 16);
                const int index = values.empty() ? -1 : values[0].toInt();
                inputs.clear();
                for (std::size_t v = 1; v < values.size(); ++v) {
                    inputs.push_back(math_wire::to_number(values[v]));
                }
                set_index(index);
                reply += outcome_line(evaluator.evaluate(index, inputs)) + '\n';
            }
            set_busy(false);
            evaluator.end_batch();
            put(reply);
        } else if (kind == 'C' && !f.empty()) {
            const auto parts = fields(view.sliced(std::min<qsizetype>(2, view.size())), 2);
            const QByteArray seq = parts[0].toByteArray();
            const QString script = math_wire::unescape(parts.size() > 1 ? parts[1] : QByteArrayView());
            set_busy(true, -1);
            const math_outcome out = evaluator.check(script);
            set_busy(false);
            put("K " + seq + ' ' + static_cast<char>(out.what) + ' ' +
                math_wire::escape(out.what == math_outcome::kind::error ? out.message : out.text) + '\n');
        }
    }
    {
        std::lock_guard lock(state.mutex);
        state.stop = true;
    }
    state.wake.notify_one();
    watcher.join();
    return 0;
}
