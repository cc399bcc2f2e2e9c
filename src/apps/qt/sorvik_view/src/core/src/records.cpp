/*
 * Registers the record types, and lists of them, with Qt's meta-type system under their qualified
 * names, so that queued signals can carry them between threads. It has to run before such a signal
 * is first queued.
 */
#include "sorvik/view/core/records.hpp"

#include <QMetaType>

namespace sorvik::view::core {

void register_meta_types() {
    qRegisterMetaType<device_info>("sorvik::view::core::device_info");
    qRegisterMetaType<ostrel_device_info>("sorvik::view::core::ostrel_device_info");
    // A list is a meta type of its own: registering it does not depend on the element being
    // registered here as well.
    qRegisterMetaType<QList<channel_snapshot>>("QList<sorvik::view::core::channel_snapshot>");
    qRegisterMetaType<QList<QPointF>>("QList<QPointF>");
    qRegisterMetaType<channel_update_batch>("sorvik::view::core::channel_update_batch");
    qRegisterMetaType<channel_points>("sorvik::view::core::channel_points");
    qRegisterMetaType<QList<channel_points>>("QList<sorvik::view::core::channel_points>");
    qRegisterMetaType<math_channel_def>("sorvik::view::core::math_channel_def");
    qRegisterMetaType<QList<math_channel_def>>("QList<sorvik::view::core::math_channel_def>");
    // Not carried by the pollers, but by the test panel's start request and single snapshots.
    qRegisterMetaType<test_config>("sorvik::view::core::test_config");
    qRegisterMetaType<channel_snapshot>("sorvik::view::core::channel_snapshot");
}

}  // namespace sorvik::view::core
