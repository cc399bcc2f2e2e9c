#pragma once
// One QCoreApplication for the whole test program, made on first use on the main
// thread and left alive until the process ends.

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <sorvik/test_support/time_scale.hpp>

#include "sorvik/view/core/records.hpp"

namespace sorvik::view::core::testing {

inline QCoreApplication* ensure_app() {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "view_core_test";
        static char* argv[] = {name, nullptr};
        auto* created = new QCoreApplication(argc, argv);
        register_meta_types();
        return created;
    }();
    return app;
}

using sorvik::test_support::scaled;
using sorvik::test_support::scaled_ms;

// Runs the event loop until the condition holds or the bound, stretched by the
// tests' time scale, passes; returns the condition's last answer.
inline bool wait_until(const std::function<bool()>& condition, int bound_ms = 10000) {
    QDeadlineTimer deadline(scaled_ms(bound_ms));
    while (!condition()) {
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace sorvik::view::core::testing
