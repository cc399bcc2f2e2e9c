// The stored math rows probe's hooks: the rows are stored before the window
// reads them, and the probe watches until each has a value.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <memory>

#include <QApplication>

#include "math_rows_probe.hpp"
#include "measurement_hooks.hpp"
#include "sorvik/view/harness.hpp"

namespace sorvik::view::program {

namespace {

class math_rows_probe_hooks : public start_hooks {
public:
    void before_harness() override { bench::store_probe_math_rows(); }
    void running(harness& run, QApplication&) override { probe_ = std::make_unique<bench::math_rows_probe>(run); }
    void ended() override { probe_.reset(); }

private:
    std::unique_ptr<bench::math_rows_probe> probe_;
};

}  // namespace

std::unique_ptr<start_hooks> measurement_hooks() { return std::make_unique<math_rows_probe_hooks>(); }

}  // namespace sorvik::view::program
