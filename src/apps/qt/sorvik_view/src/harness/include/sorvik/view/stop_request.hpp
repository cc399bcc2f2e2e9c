#pragma once
// The program's stop request. An OS signal asks the program to stop from
// another thread, at any moment of the run: before the application object
// exists, while the configuration loads, while an inner event loop of the
// start-up waits (the service probe), or in the main event loop. A quit posted
// to the application is not enough for that: an inner event loop consumes it,
// and quitting does nothing outside the main loop. So the request is
// remembered, start-up steps look at it before they begin, inner loops end on
// it, and the main loop ends on it.

#include <string_view>

#include <QObject>

class QEventLoop;

namespace sorvik::view {

class stop_request : public QObject {
    Q_OBJECT

public:
    // Any thread. Records the request and wakes the main thread; true for the
    // first request of the run, false for every later one.
    static bool request();

    // Any thread: a stop has been requested.
    static bool requested();

    // Main thread, once the application object exists: from now on a request
    // also ends the inner event loops that wait on it and the main event loop.
    static void attach();

    // Main thread: the stop is being carried out (the main loop got the
    // request, the start-up saw it, or the shut-down began). Until then a stop
    // signal's own bound runs: the main thread may be too busy to get to it.
    static void take_up();

    // Any thread: take_up() was called for this run.
    static bool taken_up();

    // Ends loop when a stop is requested. False, and the loop left alone, when
    // a stop already was requested: the caller then does not start the loop.
    static bool quit_on_request(QEventLoop& loop);

    // Ends the process at once with exit_code, after logging reason and
    // flushing the log (waited for a moment only: a log target that blocks
    // does not hold it), without running a destructor: for a stop that cannot
    // finish, where a thread that did not stop may still call objects that a
    // normal exit would free. Returns (and does nothing) once finish() was
    // called.
    static void end_at_once(int exit_code, std::string_view reason);

    // Any thread, once a stop begins (the program calls it; tests do not):
    // begins the stop's deadline, and watches the stop from a thread of its
    // own that writes nothing before it acts. The process ends at once with
    // exit code 1 when the main thread has not taken up the stop by the
    // deadline (it is busy), or has not finished it shortly after (it is held,
    // in a write that does not return, say). Once per stop.
    static void watch();

    // Main thread: the stop is complete; end_at_once no longer ends anything
    // and the watch ends.
    static void finish();

    // Tests: forgets the request, its taking up, the finish, the watch and
    // the stop's deadline.
    static void reset();

signals:
    // Main thread, once per request.
    void stop_requested();

private:
    explicit stop_request(QObject* parent);
    ~stop_request() override;
    void deliver();
    static void post_delivery();
};

}  // namespace sorvik::view
