// The responsiveness probe's hooks. The full state of the measurement: 100
// math channels (stored before the window reads them; SORVIK_PROBE_MATH sets
// another number), then every channel ticked for Big View and Graph, every row
// logged, the log running and the Graph tab shown; the upkeep's passes are
// timed, and a tab click is measured.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>

#include "gui_lateness_probe.hpp"
#include "measurement_hooks.hpp"
#include "tab_click_probe.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/process_memory.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/window.hpp"

namespace sorvik::view::program {

namespace {

// Read once, while the program's statics are initialised, so the store, the fill and the ticks
// below all use the same count. A variable that is unset, not a whole number or negative gives
// 100; 0 is kept and gives no math channels.
const int probe_math_channels = [] {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("SORVIK_PROBE_MATH", &ok);
    return ok && n >= 0 ? n : 100;
}();

// The number is padded to at least two digits: 7 gives MATH:07 and 100 gives MATH:100. The stored
// rows, the graph lookup and the ticks must agree on this form.
QString probe_math_id(int i) { return QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0')); }

void store_probe_math_channels() {
    QSettings settings;
    // Takes out the whole old array first: writing a shorter one over it would leave the old
    // entries past the new size in the settings.
    settings.remove(QStringLiteral("mathChannels"));
    settings.beginWriteArray(QStringLiteral("mathChannels"), probe_math_channels);
    for (int i = 0; i < probe_math_channels; ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), probe_math_id(i));
        settings.setValue(QStringLiteral("name"), probe_math_id(i));
        // The channels share 50 inputs, and the added number keeps their expressions distinct: i =
        // 57 gives "[SIM1007:01] * 2 + 57".
        settings.setValue(QStringLiteral("expression"),
                          QStringLiteral("[SIM%1:01] * 2 + %2").arg(1000 + i % 50).arg(i));
        settings.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
    }
    settings.endArray();
    settings.sync();
}

// Gives every graphed channel history at 100 ms until the stores hold past
// their point budget (the next sample tick brings them back within it): the
// memory of a run of days, in seconds.
void fill_graph_budget(ui::graph_panel* graph) {
    QStringList ids;
    for (int d = 0; d < 50; ++d) {
        for (int c = 0; c < 10; ++c) {
            // Candidates only, SIM1000:00 to SIM1049:09; those the graph has no series for are
            // dropped below.
            ids << QStringLiteral("SIM%1:%2").arg(1000 + d).arg(c, 2, 10, QLatin1Char('0'));
        }
    }
    for (int i = 0; i < probe_math_channels; ++i) ids << probe_math_id(i);
    ids.erase(
        std::remove_if(ids.begin(), ids.end(), [graph](const QString& id) { return graph->series_of(id) == nullptr; }),
        ids.end());
    // Also keeps the division below from dividing by zero.
    if (ids.isEmpty()) return;
    // A tenth over the budget, shared equally and rounded down: a budget of 6,000,000 points over
    // 600 channels gives 11,000 each, which at 100 ms is about 18 minutes of history.
    const std::size_t per_channel = graph->point_budget() * 11 / 10 / static_cast<std::size_t>(ids.size());
    const double step_ms = 100.0;
    // The made-up history stops 2 s before now; its last point lies one step before this end.
    const double end = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) - 2000.0;
    const double start = end - step_ms * static_cast<double>(per_channel);
    // Bounds the points built up before each hand-over, and moves all channels forward in time
    // together: 250,000 points a channel go in three batches, the last of 50,000.
    constexpr std::size_t chunk = 100'000;
    for (std::size_t from = 0; from < per_channel; from += chunk) {
        QList<core::channel_points> batch;
        for (int k = 0; k < ids.size(); ++k) {
            core::channel_points entry;
            entry.channel_id = ids[k];
            const std::size_t to = std::min(per_channel, from + chunk);
            entry.points.reserve(static_cast<qsizetype>(to - from));
            for (std::size_t n = from; n < to; ++n) {
                const double x = start + step_ms * static_cast<double>(n);
                // A slow wave of about 63 minutes, shifted by k so that the curves differ, plus a
                // small ramp that starts again every 97 points. Values stay between 15 and 26.
                entry.points.append(
                    QPointF(x, 20.0 + 5.0 * std::sin(x / 6.0e5 + k) + 0.01 * static_cast<double>(n % 97)));
            }
            batch.append(std::move(entry));
        }
        graph->on_channel_points_batch_added(batch);
    }
    std::printf("probe: filled %lld channels with %zu points each (budget %zu points)\n",
                static_cast<long long>(ids.size()), per_channel, graph->point_budget());
    std::fflush(stdout);
}

// The order matters: channels are ticked before the graph is filled, and the log's fields are set
// before its start button is clicked.
void set_up_full_state(harness& run) {
    ui::dashboard* window = run.main_window();
    if (window == nullptr) return;
    for (ui::source_card* card : window->sources()->live_cards()) {
        // Only a box not fully ticked is clicked, since a click on a ticked one would clear it.
        if (card->bigview_header_box()->checkState() != Qt::Checked) card->bigview_header_box()->click();
        if (card->graph_header_box()->checkState() != Qt::Checked) card->graph_header_box()->click();
    }
    for (int i = 0; i < probe_math_channels; ++i) {
        // No box is clicked for math channels: the preference is set first, then the panel's
        // signal is sent by hand so that its listeners hear of the change.
        run.preferences()->set_bigview_checked(probe_math_id(i), true);
        run.preferences()->set_graph_checked(probe_math_id(i), true);
        Q_EMIT window->sources()->bigview_channel_toggled(probe_math_id(i), true);
        Q_EMIT window->sources()->graph_channel_toggled(probe_math_id(i), true);
    }
    ui::logging_panel* logging = window->logging();
    for (const auto& row : logging->source_rows()) {
        if (row.check_box != nullptr) row.check_box->setChecked(true);
    }
    // The process id keeps the logs of runs going on side by side apart.
    logging->path_field()->setText(QDir::temp().filePath(QStringLiteral("sorvik-lateness-%1.csv").arg(::getpid())));
    logging->interval_field()->setValue(1.0);
    logging->start()->click();
    // The Graph tab: the page inside its scroll area.
    if (auto* graph_tab = window->tabs()->findChild<QWidget*>(QStringLiteral("graph_scroll"))) {
        window->tabs()->setCurrentWidget(graph_tab);
    }
    // Must follow the ticks, because the fill passes over channels without a series.
    if (bench::fill_graph()) fill_graph_budget(window->graph());
    bench::fragment_heap();
}

class lateness_probe_hooks : public start_hooks {
public:
    void before_harness() override { store_probe_math_channels(); }

    void loaded(harness& run) override {
        // The wrapped pass records into the same object that running() hands to the lateness
        // probe.
        run.set_memory_upkeep(bench::upkeep_interval(),
                              upkeep_passes_.wrap([] { core::process_memory::return_free_memory(); }));
    }

    void running(harness& run, QApplication& app) override {
        // The callbacks below run after this function has returned, so they hold a copy of this
        // pointer; the harness must still be there when they are called.
        harness* h = &run;
        auto* lateness_probe =
            new bench::gui_lateness_probe([h] { set_up_full_state(*h); }, &app, &upkeep_passes_);
        auto* click_probe =
            new bench::tab_click_probe(h->main_window() != nullptr ? h->main_window()->tabs() : nullptr, &app);
        lateness_probe->set_measure([click_probe] { click_probe->start(); },
                                    [click_probe, h] {
                                        // Put together when the report is asked for, so the log
                                        // worker's peak covers the run up to then.
                                        std::string text = click_probe->report();
                                        if (h->main_window() != nullptr) {
                                            text += "\nlog worker: at most " +
                                                    std::to_string(h->main_window()
                                                                       ->logging()
                                                                       ->most_readings_waiting_for_the_log()) +
                                                    " readings waiting";
                                        }
                                        return text;
                                    });
    }

private:
    // Outlives the harness, whose upkeep thread records into it: the hooks are
    // made before the harness.
    bench::upkeep_passes upkeep_passes_;
};

}  // namespace

std::unique_ptr<start_hooks> measurement_hooks() { return std::make_unique<lateness_probe_hooks>(); }

}  // namespace sorvik::view::program
