// The start-up probe's hooks: the first paint of the window, and with
// SORVIK_PROBE_UNTIL_COMPUTED set, when every stored math row has a value.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <QApplication>

#include "first_paint_probe.hpp"
#include "math_computed_probe.hpp"
#include "measurement_hooks.hpp"
#include "sorvik/view/harness.hpp"

namespace sorvik::view::program {

namespace {

class startup_probe_hooks : public start_hooks {
public:
    void running(harness& run, QApplication& app) override {
        const bool until_computed = qEnvironmentVariableIsSet("SORVIK_PROBE_UNTIL_COMPUTED");
        bench::install_first_paint_probe(!until_computed);
        if (until_computed) {
            new bench::math_computed_probe(run, &app);
        }
    }
};

}  // namespace

std::unique_ptr<start_hooks> measurement_hooks() { return std::make_unique<startup_probe_hooks>(); }

}  // namespace sorvik::view::program
