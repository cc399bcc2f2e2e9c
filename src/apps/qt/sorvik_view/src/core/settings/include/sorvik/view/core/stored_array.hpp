#pragma once
// An array group of the preference store as the file holds it. Qt keeps an
// array as one group per entry ("group/1/...", "group/2/...") and a count
// ("group/size") that nothing ties to them: a count of two thousand million
// beside one entry is a valid file. Everything that reads or rewrites an array
// goes by the entries that are there, never by walking up to the count.

#include <QList>
#include <QString>

class QSettings;

namespace sorvik::view::core {

struct stored_array {
    // The checked count: the stored one when it is a whole number from 0 to
    // the highest entry present, else the highest entry present.
    int size = 0;
    // The entries present, as array indices (from 0), in ascending order.
    QList<int> indices;
};

// Reads group's count and entries (s is at the top level). With warn, a count
// that is refused is named in one warning.
stored_array read_stored_array(QSettings& s, const QString& group, bool warn);

}  // namespace sorvik::view::core
