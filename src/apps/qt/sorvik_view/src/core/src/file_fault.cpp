/*
 * Carries the reason a JSON read failed over into the view's own type, and words that reason as a
 * phrase, translated where the text is its own.
 */
#include "sorvik/view/core/file_fault.hpp"

#include <QCoreApplication>

#include "sorvik/common/json.hpp"

namespace sorvik::view::core {

file_fault file_fault::from(const sorvik::common::json::read_failure& failure) {
    using read = sorvik::common::json::read_failure::kind;
    file_fault fault;
    fault.detail = QString::fromStdString(failure.detail);
    switch (failure.what) {
    case read::none: fault.what = kind::none; break;
    case read::unreadable: fault.what = kind::unreadable; break;
    case read::empty: fault.what = kind::empty; break;
    case read::cut: fault.what = kind::cut; break;
    case read::invalid: fault.what = kind::invalid; break;
    case read::too_deep: fault.what = kind::too_deep; break;
    }
    return fault;
}

// The detail plays two parts: for an unreadable file it replaces the whole phrase and is passed on
// untranslated, while for invalid JSON it only fills the place after "at". The other kinds ignore
// it.
QString file_fault::words() const {
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("sorvik::view::core::file_fault", text);
    };
    switch (what) {
    case kind::none: return {};
    case kind::unreadable: return detail.isEmpty() ? tr("it cannot be read") : detail;
    case kind::empty: return tr("it is empty");
    case kind::cut: return tr("it ends inside a value, cut short as by a full disk or a crash");
    case kind::invalid:
        return detail.isEmpty() ? tr("it is not valid JSON") : tr("it is not valid JSON at %1").arg(detail);
    case kind::too_deep:
        return tr("it is nested deeper than %1 levels").arg(static_cast<qulonglong>(sorvik::common::json::max_depth));
    }
    // Reached only if the kind holds a value outside the enumerators; the result is then empty, as
    // for none.
    return {};
}

}  // namespace sorvik::view::core
