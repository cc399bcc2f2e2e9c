// The math card's side of the stored rows: what it loads at start, and the
// ids a new row may take.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>

#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/math_row_limit.hpp"

#include <algorithm>

#include <QSet>
#include <QSettings>

#include "sorvik/view/core/stored_array.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"

namespace sorvik::view::ui {

void math_card::load_defs() {
    QSettings settings;
    // The count is checked against the entries present, and only those are
    // read: a count of thousands of millions beside one entry costs nothing.
    const core::stored_array stored = core::read_stored_array(settings, QStringLiteral("mathChannels"), true);
    const int n = stored.size;
    // Only the program's own limit is loaded (thousands of rows would take
    // minutes and gigabytes); the settings writer keeps the rest in the file.
    const int loaded = std::min(n, max_channels);
    watch_row_limit(*this, footer, n - loaded);
    if (n > loaded) {
        SORVIK_LOG_WARNING(
            "settings hold {} math channels, more than the {} this program handles: the first {} are "
            "loaded, the other {} stay in the settings file untouched",
            n, max_channels, loaded, n - loaded);
    }
    settings.beginReadArray(QStringLiteral("mathChannels"));
    for (const int i : stored.indices) {
        settings.setArrayIndex(i);
        // The ids of the rows left in the file, so that the settings writer
        // keeps them as they are, untold.
        if (i >= loaded) {
            seen_at_start.left_in_file.append(settings.value(QStringLiteral("id")).toString());
            continue;
        }
        core::math_channel_def def;
        def.id = settings.value(QStringLiteral("id")).toString();
        def.name = settings.value(QStringLiteral("name")).toString();
        def.expression = settings.value(QStringLiteral("expression")).toString();
        def.unit = settings.value(QStringLiteral("unit")).toString();
        // As the file holds it: the settings writer tells the rows it did
        // not load, and the changes made to these elsewhere, by this.
        seen_at_start.loaded.append(def);
        if (!def.id.isEmpty()) {
            _defs.append(def);
        }
    }
    settings.endArray();
}

QString math_card::next_id() const {
    // An id the file holds is taken too: another copy of the program on these
    // settings, or an edit of the file, may have put a row there since start.
    QSet<QString> ids = core::stored_math_ids();
    ids.subtract(deleted_ids);
    for (const auto& def : _defs) {
        ids.insert(def.id);
    }
    QSet<qint64> used;
    const QString prefix = QStringLiteral("MATH:");
    for (const QString& id : std::as_const(ids)) {
        if (!id.startsWith(prefix, Qt::CaseSensitive)) {
            continue;
        }
        const QString rest = id.mid(prefix.size());
        bool ok = false;
        const qint64 n = rest.toLongLong(&ok, 10);
        if (ok && n >= 0 && !rest.startsWith(QLatin1Char('+'))) {
            used.insert(n);
        }
    }
    qint64 n = 0;
    while (used.contains(n)) {
        ++n;
    }
    return QStringLiteral("MATH:%1").arg(n, 2, 10, QLatin1Char('0'));
}

}  // namespace sorvik::view::ui
