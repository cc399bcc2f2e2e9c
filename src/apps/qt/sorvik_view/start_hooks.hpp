#pragma once
// What a measurement copy of the program (or its test build) adds to the
// program's start: the program itself adds nothing. Each copy links the one
// file of its probe, which makes its hooks (measurement_hooks.hpp).

class QApplication;

namespace sorvik::view {

class harness;

namespace program {

class start_hooks {
public:
    virtual ~start_hooks() = default;
    // Before the harness is made: settings stored as an earlier run would
    // have left them.
    virtual void before_harness() {}
    // The harness is loaded, its window not yet shown.
    virtual void loaded(harness&) {}
    // The window runs: what watches it is set up, until the event loop ends.
    virtual void running(harness&, QApplication&) {}
    // The event loop has ended: what watched the window lets go of it, before
    // the harness goes.
    virtual void ended() {}
};

}  // namespace program
}  // namespace sorvik::view
