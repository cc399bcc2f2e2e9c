#pragma once
// Every message of Qt goes to the program's log, and so to the console through
// the log's console sink, which never holds the thread that writes: Qt's own
// output goes straight to standard error, and a console that takes nothing (a
// full pipe nobody reads, a terminal paused with Ctrl-S) would hold start-up
// inside the application's construction. Fatal and critical messages are
// errors, which write the log file out at once: a start that Qt aborts (no
// display) still leaves its lines.

namespace sorvik::view::program {

// From the first line of main: Qt's messages are kept (a bounded number)
// until the log is open.
void route_qt_messages_to_the_log();

// The log is open: the messages kept so far are written, and every later one
// goes straight to it.
void log_is_open_for_qt_messages();

}  // namespace sorvik::view::program
