#pragma once
// Shared set-up of the view tests: one QApplication for the whole process and
// every settings and data folder redirected to a private temporary folder.

#include <functional>
#include <ostream>

#include <QString>

class QApplication;

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sorvik::view::test {

// The test process's application, created on first call.
QApplication& app();

// Registers every font file of the embedded resources (once); true when the
// mono family of the views is then available.
bool load_embedded_fonts();

// The temporary folder that stands in for the user's configuration folders.
QString temp_home();

// Runs the event loop until done() holds or the generous bound passes;
// returns done()'s last answer.
bool wait_until(const std::function<bool()>& done, int bound_ms = 10000);

}  // namespace sorvik::view::test
