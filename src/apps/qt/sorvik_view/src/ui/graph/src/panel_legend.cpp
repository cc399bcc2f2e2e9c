// The legend: the shown channels in their order, each with its pen and label,
// built once a burst of changes has passed.
#include "sorvik/view/ui/graph/panel.hpp"
#include "math_serial.hpp"
#include "sorvik/view/ui/graph/legend_order.hpp"

#include "sorvik/view/core/app_config.hpp"

#include <algorithm>
#include <vector>

namespace sorvik::view::ui {

// A timer that is already running is left alone, so further changes during a burst do not push the
// rebuild back.
void graph_panel::legend_soon() {
    legend_stale = true;
    if (!legend_timer.isActive()) legend_timer.start();
}

// A getter may be called while changes are still pending, so the rebuild is done on the spot. The
// cast lets const callers trigger it, which means a const call can replace the legend's entries
// and ids.
void graph_panel::flush_legend() const {
    if (legend_stale) const_cast<graph_panel*>(this)->rebuild_legend();
}

legend_overlay* graph_panel::legend_widget() const {
    flush_legend();
    return legend;
}

QStringList graph_panel::legend_channel_ids() const {
    flush_legend();
    return legend_ids;
}

void graph_panel::rebuild_legend() {
    // Clearing the flag and stopping the timer together means a rebuild forced by a getter is not
    // repeated when the timer would have run out.
    legend_stale = false;
    legend_timer.stop();
    ++legend_builds;
    struct item {
        bool math;
        QString id;
        QString serial;
    };
    std::vector<item> items;
    for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
        if (it->graph) {
            items.push_back({it->serial == math_serial, it.key(), it->serial});
        }
    }
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
        return graph::legend_less(a.math, a.serial, a.id, b.math, b.serial, b.id);
    });
    // Only channels still carrying their default label count towards the id column, so a renamed
    // channel does not widen it.
    int width = 0;
    for (const auto& e : items) {
        const auto& record = channels[e.id];
        if (record.name == record.default_label) {
            width = std::max(width, static_cast<int>(e.id.size()));
        }
    }
    legend_ids.clear();
    QList<legend_entry> entries;
    for (const auto& e : items) {
        const auto& record = channels[e.id];
        QString label = record.name;
        if (record.name == record.default_label) {
            // The 4 is the length of " -- " between id and description: for id "ab" and label "ab
            // -- Temp", mid(6) gives "Temp".
            const QString description = record.default_label.mid(e.id.size() + 4);
            label = core::app_config::padded_label(e.id, description, width, QStringLiteral(" -- "));
        }
        QString unit;
        if (!record.series.unit.isEmpty()) {
            unit = QStringLiteral(" [%1]").arg(record.series.unit);
            label += unit;
        }
        entries.append({record.pen, label, unit});
        legend_ids << e.id;
    }
    legend->set_entries(std::move(entries));
}

}  // namespace sorvik::view::ui
