#pragma once
// The environment of the application's Qt tests: one QApplication for the
// whole program, made before the first test, with HOME, the configuration,
// data and cache folders and the settings store redirected to a private
// temporary folder, so that no test touches the user's own files.
// Including the header is enough; app() also makes it on demand for programs
// that run no tests (demos, helpers, benchmarks).

#include <functional>
#include <ostream>

#include <QString>

#include <gtest/gtest.h>

class QApplication;

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace sorvik::view::test {

// The program's application, made on first call and never destroyed (tearing
// Qt down in static destructors crashes at exit).
QApplication& app();

// The temporary folder that stands in for the user's folders.
QString temp_home();

// Empties the settings store (between tests).
void clear_settings();

// Registers every font file of the embedded resources (once); true when the
// mono family of the views is then available.
bool load_embedded_fonts();

// Runs the event loop until done() holds or the generous bound, stretched by
// the tests' time scale (sorvik/test_support/time_scale.hpp), passes; returns
// done()'s last answer.
bool wait_until(const std::function<bool()>& done, int bound_ms = 10000);

// A bound in milliseconds stretched by the time scale, for waits outside
// wait_until (QSignalSpy::wait, QTRY_* and the like).
int scaled_ms(int bound_ms);

// The threads of this process now. A detached worker (an expression check)
// frees what it holds after its result is in; a test that ends before then
// leaves it half freed at exit, which the leak checker reports, so such tests
// wait until the count is back where it was.
int process_threads();

namespace detail {

class app_environment : public ::testing::Environment {
public:
    void SetUp() override { app(); }
};

inline ::testing::Environment* const app_registration = ::testing::AddGlobalTestEnvironment(new app_environment);

}  // namespace detail

}  // namespace sorvik::view::test
