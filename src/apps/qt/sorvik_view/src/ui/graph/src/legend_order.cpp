/*
 * Orders legend entries: those without the math flag first, then by serial, then by id,
 * case-sensitively. Equal entries compare false both ways, as a sort predicate must.
 */
#include "sorvik/view/ui/graph/legend_order.hpp"

namespace sorvik::view::ui::graph {

bool legend_less(bool a_math, const QString& a_serial, const QString& a_id, bool b_math, const QString& b_serial,
                 const QString& b_id) {
    if (a_math != b_math) {
        return !a_math;
    }
    const int by_serial = QString::compare(a_serial, b_serial, Qt::CaseSensitive);
    if (by_serial != 0) {
        return by_serial < 0;
    }
    return QString::compare(a_id, b_id, Qt::CaseSensitive) < 0;
}

}  // namespace sorvik::view::ui::graph
