// The test build's hooks: commands on standard input act on the window.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <QApplication>

#include "measurement_hooks.hpp"
#include "shutdown_driver.hpp"
#include "sorvik/view/harness.hpp"

namespace sorvik::view::program {

namespace {

class shutdown_driver_hooks : public start_hooks {
public:
    void running(harness& run, QApplication& app) override { new testing::shutdown_driver(run, &app); }
};

}  // namespace

std::unique_ptr<start_hooks> measurement_hooks() { return std::make_unique<shutdown_driver_hooks>(); }

}  // namespace sorvik::view::program
