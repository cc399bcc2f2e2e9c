// The ThreadSanitizer build's canary (see CMakeLists.txt).
//   race       two QThreads, each running an event loop with a worker on it as
//              the program's pollers and math do, are handed one call each
//              from the main thread: one writes a plain int, the other reads
//              it. Nothing orders the two, so TSan must report the race.
//   handover   values passed between QThreads through Qt only: TSan must stay
//              silent (each hand-over is ordered by Qt, out of TSan's sight,
//              and told to it by qt_handover.cpp).

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QString>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int raced = 0;

__attribute__((noinline)) void canary_write(int value) { raced = value; }
__attribute__((noinline)) int canary_read() { return raced; }

struct loop_thread {
    QThread thread;
    std::unique_ptr<QObject> worker = std::make_unique<QObject>();
    loop_thread() {
        worker->moveToThread(&thread);
        thread.start();
    }
    ~loop_thread() {
        QMetaObject::invokeMethod(
            worker.get(), [w = worker.release()] { delete w; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

int race() {
    loop_thread writer;
    loop_thread reader;
    QSemaphore written;
    QSemaphore read;
    int seen = -1;
    // Both calls are posted before either is waited for: the main thread's
    // posts order each call after main, not the two after each other.
    QMetaObject::invokeMethod(writer.worker.get(), [&] {
        canary_write(42);
        written.release();
    });
    QMetaObject::invokeMethod(reader.worker.get(), [&] {
        seen = canary_read();
        read.release();
    });
    written.acquire();
    read.acquire();
    std::printf("read %d\n", seen);
    return 0;
}

struct producer : QObject {
    Q_OBJECT
public:
    void produce(int round) {
        QHash<QString, QList<double>> batch;
        batch.insert(QStringLiteral("E%1").arg(round), QList<double>(8, round));
        Q_EMIT batch_ready(batch, QString::number(round));
    }
Q_SIGNALS:
    void batch_ready(const QHash<QString, QList<double>>& batch, const QString& text);
};

struct consumer : QObject {
    Q_OBJECT
public:
    int total = 0;
    QString last;
    bool marked = false;
    Q_INVOKABLE void mark() { marked = true; }
    void take(const QHash<QString, QList<double>>& batch, const QString& text) {
        for (const auto& values : batch) {
            total += static_cast<int>(values.size());
        }
        last = text;
    }
};

int handover() {
    constexpr int rounds = 50;
    auto producing = std::make_unique<loop_thread>();
    auto consuming = std::make_unique<loop_thread>();
    auto* from = new producer;
    from->moveToThread(&producing->thread);
    auto* to = new consumer;
    to->moveToThread(&consuming->thread);
    QObject::connect(from, &producer::batch_ready, to, &consumer::take, Qt::QueuedConnection);

    // Queued signals with implicitly shared arguments, producer to consumer.
    for (int round = 1; round <= rounds; ++round) {
        QMetaObject::invokeMethod(from, [from, round] { from->produce(round); });
    }
    // The consumer's state, read back by a blocking call on its own thread
    // once the batches are in (a queued call after them on the same thread).
    QMetaObject::invokeMethod(
        from, [] {}, Qt::BlockingQueuedConnection);
    int total = 0;
    QString last;
    QMetaObject::invokeMethod(
        to,
        [&] {
            total = to->total;
            last = to->last;
        },
        Qt::BlockingQueuedConnection);

    // A string-named blocking call writes where the caller reads after.
    QMetaObject::invokeMethod(to, "mark", Qt::BlockingQueuedConnection);
    const bool marked = to->marked;

    // A value handed over through a semaphore and through a QMutex.
    auto* shared = new QString;
    QSemaphore ready;
    QMutex lock;
    int guarded = 0;
    QThread* side = QThread::create([&] {
        *shared = QStringLiteral("from the side thread");
        ready.release();
        for (int i = 0; i < 1000; ++i) {
            const QMutexLocker hold(&lock);
            ++guarded;
        }
    });
    side->start();
    ready.acquire();
    const qsizetype shared_size = shared->size();
    delete shared;
    for (int i = 0; i < 1000; ++i) {
        const QMutexLocker hold(&lock);
        ++guarded;
    }
    // What a thread wrote before it ended is seen after wait().
    side->wait();
    delete side;

    // Both loops end before their objects go: Qt orders the disconnection of
    // two objects dying on two threads with its own locks, which TSan cannot see.
    producing.reset();
    consuming.reset();
    delete from;
    delete to;

    std::printf("total %d, last %s, marked %d, shared %lld, guarded %d\n", total, qPrintable(last), marked,
                static_cast<long long>(shared_size), guarded);
    return total == rounds * 8 && last == QString::number(rounds) && marked && guarded == 2000 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "race") == 0) {
        return race();
    }
    if (argc == 2 && std::strcmp(argv[1], "handover") == 0) {
        return handover();
    }
    std::fprintf(stderr, "usage: view_tsan_canary race|handover\n");
    return 2;
}

#include "canary.moc"
