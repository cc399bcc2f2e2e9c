#pragma once
// Whether the preference store can be read whole and written, looked at once
// before anything reads it and after every write. The store is Qt's settings
// file on Linux (an INI text, one setting a line); a file cut inside a line
// would hand its cut value (a path of "/tmp/t" for "/tmp/test.csv") to the
// program as if it were whole, and a write that does not reach the file is
// otherwise dropped without a word.

#include <optional>

#include <QString>
#include <QStringList>

class QSettings;

namespace sorvik::view::core::settings_store {

// What the look at start found.
struct start_report {
    QString file;  // the store's file; empty when the store is no file (the registry)

    // The file ended inside a line: that line is not used. Its keys (as the
    // program names them, "logger/path"), the line as it was, and what was kept.
    bool cut = false;
    QStringList cut_keys;
    QString cut_line;
    int kept_settings = 0;
    QStringList kept_groups;  // "data", "logger", ... ("General" for keys of no group)
    QString backup;           // the file as it was, kept beside it; empty when not kept

    // The file could not be read whole: it is left as it is, and the defaults are used.
    QString unreadable;  // why; empty when it was read

    // Changes cannot be saved to the store's folder (why); empty when they can.
    QString unwritable;

    // This run's store is a private temporary one (the file could not be read
    // whole, or a cut file could not be mended in place): nothing reaches the
    // file, and every change is lost at Quit.
    bool private_store = false;

    bool any() const { return cut || !unreadable.isEmpty() || !unwritable.isEmpty(); }
};

// Looks at the store before anything reads it, and logs what it found:
// - a file that ends inside a line has that line taken off, the file as it was
//   kept beside it as "<file>.bak", so the cut value is never read;
// - a file that cannot be read whole (a folder, a pipe or a device in its
//   place, no permission, a read error) is left as it is, and this run reads
//   and writes a private temporary store, starting from the defaults;
// - a store whose folder takes no writes is named, so the window can say so
//   before a change is lost.
start_report check_at_start();

// Why the file cannot be written now (the system's reason, "Read-only file
// system"); empty when it can. Nothing is changed.
QString why_unwritable(const QString& file);

// After a sync of the store: nothing when it reached the file, else why not.
std::optional<QString> check_written(const QSettings& store);

// The folder a store's file lies in, as messages name it.
QString folder_of(const QString& file);

// Gives a private store back, so that the store is the file in the folder it
// had before check_at_start (for tests, which look at start many times).
void end_private_store();

}  // namespace sorvik::view::core::settings_store
