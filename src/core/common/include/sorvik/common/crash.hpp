#pragma once
// Crash handler: when the process dies of a fatal signal or an uncaught
// exception, a report is written beside the log file and the process still
// ends as a crash.

#include <exception>
#include <string>

namespace sorvik::common::crash {

// Report file: the folder of log_file joined with name followed by "-crash.dmp".
// Installs the fatal-signal handlers and the terminate handler; logs where
// reports go. Call once, right after the log file is open.
void install_handler(const std::string& name, const std::string& log_file);

// Gives the calling thread an alternate signal stack of its own, so that a
// stack overflow on it is reported too: install_handler sets one up for its
// own thread only. Released when the thread ends; a second call does nothing.
// Call first thing in the entry point of every thread the program creates.
void install_thread_stack();

// The report path set by install_handler (empty before).
std::string dump_path();

// The text of an exception: what() for std::exception, fixed texts otherwise.
std::string current_exception_message(std::exception_ptr exception);

// The terminate handler: logs "abnormal termination: {}" with the exception in
// flight, flushes the log, then aborts (which writes the report).
[[noreturn]] void on_terminate();

}  // namespace sorvik::common::crash
