#include "sorvik/view/core/stored_math_rows.hpp"

#include <algorithm>

#include <QSettings>

#include "sorvik/view/core/stored_array.hpp"

namespace sorvik::view::core {

namespace {

const QString group = QStringLiteral("mathChannels");

bool same_texts(const math_channel_def& a, const math_channel_def& b) {
    return a.id == b.id && a.name == b.name && a.expression == b.expression && a.unit == b.unit;
}

// The smallest "MATH:nn" that no id of taken holds.
QString free_id(const QSet<QString>& taken) {
    for (int n = 0;; ++n) {
        const QString id = QStringLiteral("MATH:%1").arg(n, 2, 10, QLatin1Char('0'));
        if (!taken.contains(id)) {
            return id;
        }
    }
}

}  // namespace

math_channel_def stored_math_entry::def() const {
    math_channel_def d;
    d.id = keys.value(QStringLiteral("id")).toString();
    d.name = keys.value(QStringLiteral("name")).toString();
    d.expression = keys.value(QStringLiteral("expression")).toString();
    d.unit = keys.value(QStringLiteral("unit")).toString();
    return d;
}

stored_math_entry stored_math_entry::of(const math_channel_def& def) {
    stored_math_entry e;
    e.keys.insert(QStringLiteral("id"), def.id);
    e.keys.insert(QStringLiteral("name"), def.name);
    e.keys.insert(QStringLiteral("expression"), def.expression);
    e.keys.insert(QStringLiteral("unit"), def.unit);
    return e;
}

stored_math_file read_math_entries(QSettings& s) {
    stored_math_file out;
    const stored_array stored = read_stored_array(s, group, false);
    out.loadable = std::min(stored.size, max_math_channels);
    for (const int i : stored.indices) {
        s.beginGroup(group + QLatin1Char('/') + QString::number(i + 1));
        stored_math_entry entry;
        for (const QString& key : s.allKeys()) {
            entry.keys.insert(key, s.value(key));
        }
        s.endGroup();
        out.entries.append(entry);
        out.indices.append(i);
    }
    return out;
}

QSet<QString> stored_math_ids() {
    QSettings s;  // reads the file again when it changed since this process last did
    QSet<QString> ids;
    for (const stored_math_entry& e : read_math_entries(s).entries) {
        ids.insert(e.id());
    }
    return ids;
}

math_rows_seen seen_in(const stored_math_file& file) {
    math_rows_seen seen;
    for (int k = 0; k < file.entries.size(); ++k) {
        if (file.indices.at(k) < file.loadable) {
            seen.loaded.append(file.entries.at(k).def());
        } else {
            seen.left_in_file.append(file.entries.at(k).id());
        }
    }
    return seen;
}

void math_rows_merge::take_start(const math_rows_seen& seen) {
    known_.clear();
    for (const math_channel_def& d : seen.loaded) {
        if (!known_.contains(d.id)) {
            known_.insert(d.id, d);
        }
    }
    left_in_file_ = QSet<QString>(seen.left_in_file.cbegin(), seen.left_in_file.cend());
    has_start_ = true;
}

QList<stored_math_entry> math_rows_merge::merge(const QList<math_channel_def>& ours,
                                                const QList<stored_math_entry>& file, QList<math_row_elsewhere>& told) {
    QList<stored_math_entry> out;
    QSet<QString> used;   // the ids written so far
    QSet<QString> taken;  // every id of ours and of the file, which a moved row must not take
    QHash<QString, int> first_in_file;
    for (int i = 0; i < file.size(); ++i) {
        const QString id = file.at(i).id();
        taken.insert(id);
        if (!id.isEmpty() && !first_in_file.contains(id)) {
            first_in_file.insert(id, i);
        }
    }
    for (const math_channel_def& d : ours) {
        taken.insert(d.id);
    }
    QSet<int> settled;  // file entries that stand for a row of ours
    next_known_.clear();
    for (const math_channel_def& d : ours) {
        const auto in_file = first_in_file.constFind(d.id);
        const auto known = known_.constFind(d.id);
        if (in_file != first_in_file.cend()) {
            const stored_math_entry& f = file.at(*in_file);
            if (known != known_.cend() && same_texts(d, *known) && !same_texts(f.def(), *known)) {
                // Changed in the file, not here: the file's version stays.
                settled.insert(*in_file);
                out.append(f);
                used.insert(d.id);
                next_known_.insert(d.id, *known);
                tell({math_row_elsewhere::kind::changed, d.id, {}, f.def().expression}, f.def(), told);
                continue;
            }
            // A row this copy made, never written, and another's under its id:
            // that one is kept under another id, below. Else the entry is ours.
            if (known != known_.cend() || same_texts(f.def(), d)) {
                settled.insert(*in_file);
            }
            if (known != known_.cend() && !same_texts(d, *known) && !same_texts(f.def(), *known) &&
                !same_texts(f.def(), d)) {
                // Changed here and there: the one written last stays, as for every setting.
                tell({math_row_elsewhere::kind::replaced, d.id, {}, f.def().expression}, f.def(), told);
            }
        }
        out.append(stored_math_entry::of(d));
        used.insert(d.id);
        next_known_.insert(d.id, d);
    }
    for (int i = 0; i < file.size(); ++i) {
        const stored_math_entry& f = file.at(i);
        const QString id = f.id();
        // An entry without an id is no row (none is ever loaded).
        if (settled.contains(i) || id.isEmpty()) {
            continue;
        }
        const auto known = known_.constFind(id);
        if (known != known_.cend() && same_texts(f.def(), *known)) {
            continue;  // deleted here, as this copy knew it
        }
        keep(f, !left_in_file_.contains(id), used, taken, out, told);
    }
    return out;
}

void math_rows_merge::keep(stored_math_entry entry, bool tell_it, QSet<QString>& used, const QSet<QString>& taken,
                           QList<stored_math_entry>& out, QList<math_row_elsewhere>& told) {
    const QString id = entry.id();
    const math_channel_def def = entry.def();
    math_row_elsewhere row{math_row_elsewhere::kind::added, id, {}, def.expression};
    if (used.contains(id)) {
        QSet<QString> all = taken;
        all.unite(used);
        row.what = math_row_elsewhere::kind::moved;
        row.moved_to = free_id(all);
        entry.keys.insert(QStringLiteral("id"), row.moved_to);
        if (def.name == id) {
            entry.keys.insert(QStringLiteral("name"), row.moved_to);
        }
        tell_it = true;
    }
    used.insert(entry.id());
    out.append(entry);
    if (tell_it) {
        tell(row, def, told);
    }
    if (row.what == math_row_elsewhere::kind::moved) {
        // Told once: where it lies now is not another row to tell of.
        told_.insert(told_key(math_row_elsewhere::kind::added, entry.def()));
    }
}

QString math_rows_merge::told_key(math_row_elsewhere::kind what, const math_channel_def& def) {
    return QString::number(static_cast<int>(what)) + QLatin1Char('\n') + def.id + QLatin1Char('\n') + def.name +
           QLatin1Char('\n') + def.expression + QLatin1Char('\n') + def.unit;
}

void math_rows_merge::tell(math_row_elsewhere row, const math_channel_def& def, QList<math_row_elsewhere>& told) {
    const QString key = told_key(row.what, def);
    if (told_.contains(key)) {
        return;
    }
    told_.insert(key);
    told.append(std::move(row));
}

void math_rows_merge::written() { known_ = next_known_; }

}  // namespace sorvik::view::core
