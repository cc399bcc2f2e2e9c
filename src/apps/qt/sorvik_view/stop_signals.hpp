#pragma once
// The program's stop signals (SIGINT, SIGTERM): held from its first initialiser
// until their handler is in place, then each one asks the program to stop
// (a second one, while the stop is under way, ends it at once). The handler
// runs on a thread of its own, which the listener joins as it goes.

#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

namespace sorvik::view::program {

// Stop signals stay pending while held.
void hold_stop_signals(bool hold);

// Says in the log since when the stop signals were held: before the program
// was loaded (its launcher held them), or from its first initialiser.
void log_when_stop_signals_were_held();

// Listens for the stop signals from its construction (which lets the held
// ones through) to its destruction, after which a late signal changes nothing.
class stop_signal_listener {
public:
    stop_signal_listener();
    ~stop_signal_listener();
    stop_signal_listener(const stop_signal_listener&) = delete;
    stop_signal_listener& operator=(const stop_signal_listener&) = delete;

private:
    asio::signal_set signals_;
    asio::thread_pool pool_{1};
};

}  // namespace sorvik::view::program
