// The Big View probe's hooks: every simulated device's channel is ticked for
// Big View as an earlier run left it, and the probe watches the devices arrive.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <memory>

#include <QApplication>
#include <QSettings>

#include "bigview_arrival_probe.hpp"
#include "measurement_hooks.hpp"
#include "sorvik/view/harness.hpp"

namespace sorvik::view::program {

namespace {

class bigview_probe_hooks : public start_hooks {
public:
    void before_harness() override {
        QSettings settings;
        for (int i = 1; i <= bench::probe_devices(); ++i) {
            settings.setValue(QStringLiteral("bigviewChecked/SIM%1:00").arg(i, 4, 10, QLatin1Char('0')), true);
        }
        settings.sync();
    }
    void running(harness& run, QApplication&) override {
        probe_ = std::make_unique<bench::bigview_arrival_probe>(run);
    }
    void ended() override { probe_.reset(); }

private:
    std::unique_ptr<bench::bigview_arrival_probe> probe_;
};

}  // namespace

std::unique_ptr<start_hooks> measurement_hooks() { return std::make_unique<bigview_probe_hooks>(); }

}  // namespace sorvik::view::program
