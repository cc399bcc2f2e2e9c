#pragma once
// The math rows of the preference store (the array "mathChannels") as the
// file holds them, and how this copy's own list goes into them without
// dropping a row it did not make. Another copy of the program on the same
// settings, or an edit of the file by hand, may add or change rows while this
// one runs: each write reads the file first, writes the rows this copy holds,
// keeps every row it did not load, and tells what it found, once each.

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "sorvik/view/core/records.hpp"

class QSettings;

namespace sorvik::view::core {

// One entry of the stored array, with every key it holds.
struct stored_math_entry {
    QHash<QString, QVariant> keys;

    QString id() const { return keys.value(QStringLiteral("id")).toString(); }
    // Its four texts; a missing key gives the empty text.
    math_channel_def def() const;
    static stored_math_entry of(const math_channel_def& def);
};

// The entries the array holds (s at the top level), in their order, found by
// the entries present whatever the stored count says; with them, how many
// lead the list as a loading copy counts them (the checked count, at most
// max_math_channels).
struct stored_math_file {
    QList<stored_math_entry> entries;
    QList<int> indices;  // each entry's array index (from 0)
    int loadable = 0;    // entries of a lower index are the ones a copy loads
};
stored_math_file read_math_entries(QSettings& s);

// The ids the stored rows hold now, read afresh from the file.
QSet<QString> stored_math_ids();

// What a copy took of the stored rows at start: the rows it loaded, as the
// file held them, and the ids of those it left in the file (past its limit).
struct math_rows_seen {
    QList<math_channel_def> loaded;
    QStringList left_in_file;
};
// What a copy loading the file now would take of it.
math_rows_seen seen_in(const stored_math_file& file);

// A row the file holds that this copy did not write.
struct math_row_elsewhere {
    enum class kind {
        added,     // a row this copy does not hold: kept in the file
        changed,   // a row this copy holds and left as it was, changed in the file: that change is kept
        moved,     // a row added under the id this copy gave its own new row: kept under moved_to
        replaced,  // a row changed here and, differently, in the file: this copy's is written
    };
    kind what = kind::added;
    QString id;
    QString moved_to;
    QString expression;
};

// Of the rows of another told at once, the first this many are named one by
// one, in the program's log and in the window; the others are counted by kind.
inline constexpr int math_rows_named = 5;

// Merges this copy's list into what the file holds, by id:
// - a row of this copy is written as it holds it, unless only the file's
//   version changed since this copy last read or wrote it (then the file's
//   stays, and is told); changed in both, the one written last stays (this
//   copy's), and that is told;
// - a row of the file this copy does not hold is kept, and told, unless it
//   is one this copy deleted (as it last wrote it) or left in the file at
//   start (past its limit: kept untold);
// - a row of the file under the id of a new row of this copy is kept under a
//   free id ("MATH:" and a number), and told.
class math_rows_merge {
public:
    void take_start(const math_rows_seen& seen);
    bool has_start() const { return has_start_; }

    // The entries to write; `told` gets each row of another that is told for
    // the first time.
    QList<stored_math_entry> merge(const QList<math_channel_def>& ours, const QList<stored_math_entry>& file,
                                   QList<math_row_elsewhere>& told);
    // The write of the last merge reached the file: what it wrote of this
    // copy's rows is what this copy knows of the file from now on.
    void written();

private:
    void keep(stored_math_entry entry, bool tell, QSet<QString>& used, const QSet<QString>& taken,
              QList<stored_math_entry>& out, QList<math_row_elsewhere>& told);
    void tell(math_row_elsewhere row, const math_channel_def& def, QList<math_row_elsewhere>& told);
    static QString told_key(math_row_elsewhere::kind what, const math_channel_def& def);

    // Each row of this copy as it last read or wrote it, by id.
    QHash<QString, math_channel_def> known_;
    QHash<QString, math_channel_def> next_known_;
    QSet<QString> left_in_file_;
    QSet<QString> told_;
    bool has_start_ = false;
};

}  // namespace sorvik::view::core
