#include <sorvik/view/core/worker_launcher.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include <QProcess>
#include <QThread>

#include <sorvik/view/core/process_parent.hpp>
#include <sorvik/view/core/shutdown_wait.hpp>

// ThreadSanitizer loses what a thread did before it starts a process (the
// start's child runs in the thread's own memory until it runs its program),
// so what the caller reads of the process (written here before the start)
// would look raced however it is handed over: the launcher's thread hands it
// over to the ticket before the start as well.
#if defined(__SANITIZE_THREAD__)
#define SORVIK_LAUNCHER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SORVIK_LAUNCHER_TSAN 1
#endif
#endif
#if defined(SORVIK_LAUNCHER_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace sorvik::view::core {

namespace {

// The token is the ticket's process slot, not the ticket: its lock at the
// same address would be a token of its own.
#if defined(SORVIK_LAUNCHER_TSAN)
void hand_over_before_the_start(void* token) { __tsan_release(token); }
void take_over(void* token) { __tsan_acquire(token); }
#else
void hand_over_before_the_start(void*) {}
void take_over(void*) {}
#endif

std::mutex hook_lock;
std::function<void()> child_hook;

// A killed process is gone at once; this only reaps it.
constexpr int reap_bound_ms = 1000;
// How long the launcher's thread is waited for when the launcher goes.
constexpr int thread_bound_ms = 1000;

int bounded(int ms) { return std::max(1, static_cast<int>(std::min<qint64>(ms, shutdown::time_left().count()))); }

void kill_and_delete(QProcess* process) {
    if (process == nullptr) {
        return;
    }
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        (void)process->waitForFinished(bounded(reap_bound_ms));
    }
    delete process;
}

}  // namespace

// One start: shared by the caller's thread and the launcher's.
struct worker_launcher::ticket {
    std::mutex mutex;
    bool abandoned = false;
    QProcess* ready = nullptr;  // started, moved to the caller's thread, not yet taken
    QByteArray input;           // sent, not yet written
    delivery done;
};

void worker_launcher::set_child_hook(std::function<void()> hook) {
    const std::lock_guard lock(hook_lock);
    child_hook = std::move(hook);
}

worker_launcher::worker_launcher(QObject* parent) : QObject(parent), thread(new QThread), home(new QObject) {
    thread->setObjectName(QStringLiteral("worker launcher"));
    home->moveToThread(thread);
    QObject::connect(thread, &QThread::finished, home, &QObject::deleteLater);
    thread->start();
    QMetaObject::invokeMethod(
        home, [this] { thread_id = process_parent::this_thread_id(); }, Qt::QueuedConnection);
}

worker_launcher::~worker_launcher() {
    abandon();
    thread->quit();
    if (thread->wait(bounded(thread_bound_ms))) {
        delete thread;
    }
    // Otherwise it is still held in a start that nothing can end (a process
    // in a wait the system does not break): it is left to end with the
    // program rather than waited for.
}

bool worker_launcher::launch(const QString& program, const QStringList& arguments, delivery done) {
    if (current) {
        return false;
    }
    auto t = std::make_shared<ticket>();
    t->done = std::move(done);
    current = t;
    QThread* const caller = QThread::currentThread();
    QMetaObject::invokeMethod(
        home,
        [this, t, program, arguments, caller] {
            auto* process = new QProcess;
            process->setProgram(program);
            process->setArguments(arguments);
            // Its own messages (the engine's warnings) are of no use to the program.
            process->setStandardErrorFile(QProcess::nullDevice());
            {
                const std::lock_guard lock(hook_lock);
                if (child_hook) {
                    process->setChildProcessModifier(child_hook);
                }
            }
            hand_over_before_the_start(&t->ready);
            process->start(QIODevice::ReadWrite | QIODevice::Unbuffered);
            // Under the ticket's lock: the launcher, which gives the ticket up
            // under it before it goes, is there while the process is posted.
            std::unique_lock lock(t->mutex);
            if (t->abandoned) {
                lock.unlock();
                kill_and_delete(process);
                return;
            }
            // What has been sent by now goes out from here: the process
            // need not wait for the caller's thread to have time.
            if (process->state() != QProcess::NotRunning && !t->input.isEmpty()) {
                process->write(std::exchange(t->input, QByteArray()));
                (void)process->waitForBytesWritten(0);
            }
            process->moveToThread(caller);
            t->ready = process;
            QMetaObject::invokeMethod(
                this, [this, t] { take(t); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

void worker_launcher::take(const std::shared_ptr<ticket>& t) {
    QProcess* process = nullptr;
    QByteArray input;
    bool given_up = false;
    {
        const std::lock_guard lock(t->mutex);
        take_over(&t->ready);
        process = std::exchange(t->ready, nullptr);
        input = std::exchange(t->input, QByteArray());
        given_up = t->abandoned || t != current;
    }
    if (given_up) {
        kill_and_delete(process);
        return;
    }
    current.reset();
    if (t->done) {
        t->done(process, std::move(input));
    } else {
        kill_and_delete(process);
    }
}

bool worker_launcher::send(const QByteArray& data) {
    if (!current) {
        return false;
    }
    const std::lock_guard lock(current->mutex);
    current->input += data;
    return true;
}

void worker_launcher::abandon() {
    if (!current) {
        return;
    }
    const std::shared_ptr<ticket> t = std::move(current);
    current.reset();
    QProcess* ready = nullptr;
    {
        const std::lock_guard lock(t->mutex);
        take_over(&t->ready);
        t->abandoned = true;
        ready = std::exchange(t->ready, nullptr);
    }
    if (ready != nullptr) {
        kill_and_delete(ready);
        return;
    }
    // Still in its start: a child held on its way is killed, which ends the
    // start; the launcher's thread then deletes what it gives back.
    (void)process_parent::end_children_on_their_way(thread_id);
}

}  // namespace sorvik::view::core
