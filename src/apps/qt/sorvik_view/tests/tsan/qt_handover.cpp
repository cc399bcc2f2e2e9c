// The ThreadSanitizer build's view of Qt's hand-overs between threads.
//
// TSan sees the locks and atomics of instrumented code and of the C library,
// and nothing inside Qt, which is not built for it. A queued call, a posted
// event, a QSemaphore, a contended QMutex and the end of a QThread hand data
// over through Qt's own atomics and futexes, so every value passed that way
// looks raced, with our own code on top of both stacks; no suppression can
// tell such a report from a real race between our threads. This file, linked
// into the application's tests in the TSan build only, tells TSan about each
// hand-over: where our code enters Qt (our definitions come first in the
// symbol lookup; each calls Qt's own after) it releases, and where Qt delivers
// an event (the event-notify callback) or returns from a wait it acquires.
// Each release names what the other side takes from (the receiver, the sender,
// the semaphore, the thread), so two threads that share no hand-over stay
// unordered and a race between them is reported.

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>
#include <QVariant>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {

// One sync address per role, so that an object's sends and its receipts are
// not one token: a send from S is taken by a delivery from S, an event posted
// to R by a delivery to R.
void* received_by(const void* object) { return const_cast<void*>(object); }
void* sent_by(const void* object) { return static_cast<char*>(const_cast<void*>(object)) + 1; }
void* ended(const void* thread) { return static_cast<char*>(const_cast<void*>(thread)) + 2; }

template <typename F>
F qt_function(const char* name) {
    void* f = dlvsym(RTLD_NEXT, name, "Qt_6");
    if (f == nullptr) {
        f = dlsym(RTLD_NEXT, name);
    }
    if (f == nullptr) {
        std::fprintf(stderr, "qt_handover: %s not found in Qt\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

// The event was written by Qt on the posting thread, out of TSan's sight:
// these reads are Qt's hand-over itself, so they are read unchecked. Qt 6's
// QEvent holds its type after the virtual table; a queued call's event
// (QMetaCallEvent, a private class) holds, after the QEvent base, the signal
// index and the sender, its semaphore, then the slot object, the argument
// copies, the static call and the argument count; the copies' types follow
// the array of copies.
static_assert(sizeof(QEvent) == 16, "QEvent's layout changed: check the offsets below");
constexpr std::size_t type_at = 8;
constexpr std::size_t sender_at = 24;
constexpr std::size_t args_at = 48;
constexpr std::size_t count_at = 64;

template <typename T>
__attribute__((no_sanitize_thread, noinline)) T read_unchecked(const void* base, std::size_t at) {
    const auto* bytes = static_cast<const volatile unsigned char*>(base) + at;
    unsigned char raw[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        raw[i] = bytes[i];
    }
    T value;
    __builtin_memcpy(&value, raw, sizeof(T));
    return value;
}

template <typename T>
__attribute__((no_sanitize_thread, noinline)) void write_unchecked(void* base, std::size_t at, T value) {
    unsigned char raw[sizeof(T)];
    __builtin_memcpy(raw, &value, sizeof(T));
    auto* bytes = static_cast<volatile unsigned char*>(base) + at;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = raw[i];
    }
}

// A queued signal's arguments are copied by Qt on the sending thread after
// our release (inside QMetaObject::activate, just before it posts), so TSan
// would see the receiver read what the sender wrote with nothing between.
// The copies are Qt's, made for the receiver alone: each is copied once more,
// unseen, into a block the receiving thread allocates, and the first copy
// dropped, so the receiver reads memory that is its own.
void take_argument_copies(const QEvent* event) {
    const int count = read_unchecked<int>(event, count_at);
    if (count <= 1 || count > 11) {
        return;  // no arguments (a functor call), or not the layout above
    }
    auto** args = read_unchecked<void**>(event, args_at);
    if (args == nullptr) {
        return;
    }
    const auto* types = reinterpret_cast<const QMetaType*>(args + count);
    __tsan_ignore_thread_begin();
    for (int i = 1; i < count; ++i) {  // 0: the return value
        void* copy = read_unchecked<void*>(args, i * sizeof(void*));
        const auto type = read_unchecked<QMetaType>(types, i * sizeof(QMetaType));
        if (copy != nullptr && type.isValid() && type.sizeOf() > 0) {
            void* own = type.create(copy);
            if (own != nullptr) {
                type.destroy(copy);
                write_unchecked<void*>(args, i * sizeof(void*), own);
            }
        }
    }
    __tsan_ignore_thread_end();
}

// Called by Qt on the receiving thread before it delivers any event.
bool on_notify(void** data) {
    __tsan_acquire(received_by(data[0]));
    const auto* event = static_cast<const QEvent*>(data[1]);
    if (read_unchecked<quint16>(event, type_at) == QEvent::MetaCall) {
        if (const auto* sender = read_unchecked<const QObject*>(event, sender_at)) {
            __tsan_acquire(sent_by(sender));
        }
        take_argument_copies(event);
    }
    return false;  // not handled: Qt delivers it
}

[[maybe_unused]] const bool registered = QInternal::registerCallback(QInternal::EventNotifyCallback, &on_notify);

// A functor handed to another thread, whatever path Qt takes to run it (a
// posted call, a single-shot timer moved to the receiver's thread): the call
// takes what the caller wrote before handing it over, and a blocking caller
// takes what the call wrote once it returns. Qt counts the functor's
// references in its own code, so the thread that drops the last one may be
// the caller, after the call ran elsewhere: its destruction is left unchecked
// rather than ordered after the call, which would order the caller after all
// the call did and hide the very races this build looks for.
class handed_call final : public QtPrivate::QSlotObjectBase {
public:
    explicit handed_call(QtPrivate::QSlotObjectBase* inner) : QSlotObjectBase(&impl), inner_(inner) {}

private:
    static void impl(int which, QSlotObjectBase* self, QObject* receiver, void** args, bool* ret) {
        auto* me = static_cast<handed_call*>(self);
        switch (which) {
        case Destroy:
            __tsan_ignore_thread_begin();
            me->inner_->destroyIfLastRef();
            delete me;
            __tsan_ignore_thread_end();
            break;
        case Call:
            __tsan_acquire(me);
            me->inner_->call(receiver, args);
            __tsan_release(me);
            break;
        case Compare:
            if (ret != nullptr) {
                *ret = false;
            }
            break;
        default: break;
        }
    }
    QtPrivate::QSlotObjectBase* inner_;
};

}  // namespace

void QMetaObject::activate(QObject* sender, const QMetaObject* m, int local_signal_index, void** argv) {
    static const auto qt =
        qt_function<void (*)(QObject*, const QMetaObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectPKS_iPPv");
    __tsan_release(sent_by(sender));
    qt(sender, m, local_signal_index, argv);
}

void QMetaObject::activate(QObject* sender, int signal_offset, int local_signal_index, void** argv) {
    static const auto qt =
        qt_function<void (*)(QObject*, int, int, void**)>("_ZN11QMetaObject8activateEP7QObjectiiPPv");
    __tsan_release(sent_by(sender));
    qt(sender, signal_offset, local_signal_index, argv);
}

void QMetaObject::activate(QObject* sender, int signal_index, void** argv) {
    static const auto qt = qt_function<void (*)(QObject*, int, void**)>("_ZN11QMetaObject8activateEP7QObjectiPPv");
    __tsan_release(sent_by(sender));
    qt(sender, signal_index, argv);
}

bool QMetaObject::invokeMethodImpl(QObject* object, QtPrivate::QSlotObjectBase* slot, Qt::ConnectionType type,
                                   void* ret) {
    static const auto qt = qt_function<bool (*)(QObject*, QtPrivate::QSlotObjectBase*, Qt::ConnectionType, void*)>(
        "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
    auto* handed = new handed_call(slot);
    const bool blocking = type == Qt::BlockingQueuedConnection;
    if (blocking) {
        handed->ref();  // kept until the acquire below
    }
    __tsan_release(handed);
    __tsan_release(received_by(object));
    const bool ok = qt(object, handed, type, ret);
    if (blocking) {
        __tsan_acquire(handed);
        handed->destroyIfLastRef();
    }
    return ok;
}

void QTimer::singleShotImpl(int msec, Qt::TimerType timer_type, const QObject* receiver,
                            QtPrivate::QSlotObjectBase* slot) {
    static const auto qt = qt_function<void (*)(int, Qt::TimerType, const QObject*, QtPrivate::QSlotObjectBase*)>(
        "_ZN6QTimer14singleShotImplEiN2Qt9TimerTypeEPK7QObjectPN9QtPrivate15QSlotObjectBaseE");
    auto* handed = new handed_call(slot);
    __tsan_release(handed);
    qt(msec, timer_type, receiver, handed);
}

bool QMetaObject::invokeMethod(QObject* object, const char* member, Qt::ConnectionType type, QGenericReturnArgument ret,
                               QGenericArgument a0, QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                               QGenericArgument a4, QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                               QGenericArgument a8, QGenericArgument a9) {
    using invoke = bool (*)(QObject*, const char*, Qt::ConnectionType, QGenericReturnArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument,
                            QGenericArgument, QGenericArgument, QGenericArgument, QGenericArgument);
    static const auto qt = qt_function<invoke>(
        "_ZN11QMetaObject12invokeMethodEP7QObjectPKcN2Qt14ConnectionTypeE22QGenericReturnArgument16QGenericArgumentS7_"
        "S7_S7_S7_S7_S7_S7_S7_S7_");
    __tsan_release(received_by(object));
    if (type != Qt::BlockingQueuedConnection) {
        return qt(object, member, type, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
    }
    // Run it directly on the object's thread inside a blocking functor call,
    // whose return is known to TSan (above).
    bool ok = false;
    const bool posted = QMetaObject::invokeMethod(
        object, [&] { ok = qt(object, member, Qt::DirectConnection, ret, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9); },
        Qt::BlockingQueuedConnection);
    return posted && ok;
}

void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    static const auto qt =
        qt_function<void (*)(QObject*, QEvent*, int)>("_ZN16QCoreApplication9postEventEP7QObjectP6QEventi");
    __tsan_release(received_by(receiver));
    qt(receiver, event, priority);
}

void QObject::deleteLater() {
    static const auto qt = qt_function<void (*)(QObject*)>("_ZN7QObject11deleteLaterEv");
    __tsan_release(received_by(this));
    qt(this);
}

namespace {

void* asked_to_end(const void* thread) { return static_cast<char*>(const_cast<void*>(thread)) + 3; }

// Released by the thread as it ends: Qt drops a thread's storage after it has
// run the thread's last deferred deletions, just before it marks the thread
// finished.
struct end_marker {
    const QThread* thread;
    ~end_marker() { __tsan_release(ended(thread)); }
};
QThreadStorage<end_marker*> end_markers;

}  // namespace

void QThread::start(Priority priority) {
    static const auto qt = qt_function<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    // What the thread did is taken by whoever sees it finished (wait,
    // isFinished); what was done before asking it to end is taken by the
    // thread as its loop ends.
    if (!property("_sorvik_tsan_end").toBool()) {
        setProperty("_sorvik_tsan_end", true);
        connect(
            this, &QThread::finished, this,
            [this] {
                __tsan_acquire(asked_to_end(this));
                end_markers.setLocalData(new end_marker{this});
            },
            Qt::DirectConnection);
    }
    qt(this, priority);
}

void QThread::exit(int code) {
    static const auto qt = qt_function<void (*)(QThread*, int)>("_ZN7QThread4exitEi");
    __tsan_release(asked_to_end(this));
    qt(this, code);
}

void QThread::quit() {
    static const auto qt = qt_function<void (*)(QThread*)>("_ZN7QThread4quitEv");
    __tsan_release(asked_to_end(this));
    qt(this);
}

bool QThread::wait(QDeadlineTimer deadline) {
    static const auto qt = qt_function<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool done = qt(this, deadline);
    if (done) {
        __tsan_acquire(ended(this));
    }
    return done;
}

bool QThread::isFinished() const {
    static const auto qt = qt_function<bool (*)(const QThread*)>("_ZNK7QThread10isFinishedEv");
    const bool done = qt(this);
    if (done) {
        __tsan_acquire(ended(this));
    }
    return done;
}

bool QThread::isRunning() const {
    static const auto qt = qt_function<bool (*)(const QThread*)>("_ZNK7QThread9isRunningEv");
    const bool running = qt(this);
    if (!running) {
        __tsan_acquire(ended(this));  // ended, or never started: nothing to take then
    }
    return running;
}

void QSemaphore::release(int n) {
    static const auto qt = qt_function<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    qt(this, n);
}

void QSemaphore::acquire(int n) {
    static const auto qt = qt_function<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7acquireEi");
    qt(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n) {
    static const auto qt = qt_function<bool (*)(QSemaphore*, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool got = qt(this, n);
    if (got) {
        __tsan_acquire(this);
    }
    return got;
}

bool QSemaphore::tryAcquire(int n, int timeout) {
    static const auto qt = qt_function<bool (*)(QSemaphore*, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool got = qt(this, n, timeout);
    if (got) {
        __tsan_acquire(this);
    }
    return got;
}

// A QMutex's uncontended lock and unlock are atomics inlined into our code,
// which TSan sees; the contended ones run inside Qt.
void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT {
    static const auto qt = qt_function<void (*)(QBasicMutex*)>("_ZN11QBasicMutex12lockInternalEv");
    qt(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
    static const auto qt = qt_function<bool (*)(QBasicMutex*, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool got = qt(this, timeout);
    if (got) {
        __tsan_acquire(this);
    }
    return got;
}

void QBasicMutex::unlockInternal() noexcept {
    static const auto qt = qt_function<void (*)(QBasicMutex*)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    qt(this);
}
