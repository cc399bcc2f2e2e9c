#pragma once
// The one value through which the shell and the panels reach whichever poller runs:
// the poller object and the callables bound to its slots and signals. Callers never name
// the concrete poller class.
//
// Slot members call the poller synchronously on the calling thread; callers that need
// the poller's thread invoke them through a queued connection whose context is `poller`.
// Connectors connect a poller signal to a functor with a context object that decides
// the delivery thread and the connection's lifetime. Readings reach a channels_updated
// functor through the poller's per-tick batch when the poller has one: on another
// thread one queued delivery at a time (ticks that come meanwhile join it, each
// channel keeping its newest snapshot), then one call per device in the poller's order.
// A channels_for_extremes functor is given the same, one update per device, with the
// lowest and highest of the readings a join dropped in the update's earlier list.

#include <functional>
#include <utility>

#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QString>

#include <QThread>

#include "sorvik/view/core/file_fault.hpp"
#include "sorvik/view/core/latest_readings_relay.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/registry_lag.hpp"

namespace sorvik::view::core {

struct poller_handle {
    using server_connected_fn =
        std::function<void(const QJsonObject& config, const QJsonObject& info, const QJsonObject& features)>;
    using server_disconnected_fn = std::function<void()>;
    using start_failed_fn = std::function<void(const QString& reason)>;
    using device_added_fn = std::function<void(const device_info& info)>;
    using ostrel_device_added_fn = std::function<void(const ostrel_device_info& info)>;
    using serial_fn = std::function<void(const QString& serial)>;
    using channels_updated_fn = std::function<void(const QString& serial, const QList<channel_snapshot>& snap)>;
    using channels_batch_fn = std::function<void(const channel_update_batch& batch)>;
    using channel_update_fn = std::function<void(const channel_update& update)>;
    using calibration_points_updated_fn = std::function<void(const QString& serial, const QString& channel_name,
                                                             const QList<QPointF>& points, const QString& unit)>;
    using asc_enabled_updated_fn =
        std::function<void(const QString& serial, const QString& channel_name, bool known, bool enabled)>;
    using text_fn = std::function<void(const QString& text)>;
    using clients_file_fn = std::function<void(const clients_file_notice& notice)>;
    using registry_lag_fn = std::function<void(const registry_lag_notice& notice)>;

    QObject* poller = nullptr;  // not owned

    // Slot members.
    std::function<void()> start;
    std::function<void(const QString& json)> send_command;
    std::function<void(const QString& v)> set_temperature_unit;
    std::function<void(const QString& v)> set_pressure_unit;
    std::function<void(const QString& v)> set_frequency_unit;
    std::function<void(const QString& v)> set_voltage_unit;
    std::function<void(const QString& v)> set_current_unit;
    std::function<void(const QString& v)> set_power_unit;
    std::function<void(const QString& v)> set_length_unit;
    std::function<void(const QString& v)> set_concentration_unit;
    std::function<void(double kpa)> set_ref_slp;
    std::function<void(double kpa)> set_server_slp;

    // Connectors.
    std::function<void(QObject* context, server_connected_fn, Qt::ConnectionType)> bind_server_connected;
    std::function<void(QObject* context, server_disconnected_fn, Qt::ConnectionType)> bind_server_disconnected;
    std::function<void(QObject* context, start_failed_fn, Qt::ConnectionType)> bind_start_failed;
    std::function<void(QObject* context, device_added_fn)> bind_device_added;
    std::function<void(QObject* context, ostrel_device_added_fn)> bind_ostrel_device_added;
    std::function<void(QObject* context, serial_fn)> bind_ostrel_device_removed;
    std::function<void(QObject* context, serial_fn)> bind_device_removed;
    std::function<void(QObject* context, channels_updated_fn, Qt::ConnectionType)> bind_channels_updated;
    // The same readings, one call per repeat tick (a poller without a batch gives
    // one-device batches): for consumers that pass them on to another thread.
    std::function<void(QObject* context, channels_batch_fn, Qt::ConnectionType)> bind_channels_batch;
    // Each device's readings for a consumer that counts every one (Min/Max): one
    // delivery on its way, ticks that join it keep each channel's newest reading
    // and the extremes of what they drop (latest_readings_relay).
    std::function<void(QObject* context, channel_update_fn)> bind_channels_for_extremes;
    std::function<void(QObject* context, calibration_points_updated_fn)> bind_calibration_points_updated;
    std::function<void(QObject* context, asc_enabled_updated_fn)> bind_asc_enabled_updated;
    std::function<QMetaObject::Connection(QObject* context, text_fn)> bind_command_failed;
    std::function<QMetaObject::Connection(QObject* context, text_fn)> bind_command_succeeded;
    // What the clients file did (direct mode only: the service keeps its own).
    std::function<QMetaObject::Connection(QObject* context, clients_file_fn)> bind_clients_file_noted;
    // The device registry behind its sources, and caught up (direct mode only).
    std::function<void(QObject* context, registry_lag_fn)> bind_registry_lag_noted;

    poller_handle() = default;
    poller_handle(const poller_handle&) = default;
    poller_handle(poller_handle&&) = default;
    poller_handle& operator=(const poller_handle&) = default;
    // Moves the callables; the source keeps its poller pointer.
    poller_handle& operator=(poller_handle&& other) noexcept {
        poller = other.poller;
        start = std::move(other.start);
        send_command = std::move(other.send_command);
        set_temperature_unit = std::move(other.set_temperature_unit);
        set_pressure_unit = std::move(other.set_pressure_unit);
        set_frequency_unit = std::move(other.set_frequency_unit);
        set_voltage_unit = std::move(other.set_voltage_unit);
        set_current_unit = std::move(other.set_current_unit);
        set_power_unit = std::move(other.set_power_unit);
        set_length_unit = std::move(other.set_length_unit);
        set_concentration_unit = std::move(other.set_concentration_unit);
        set_ref_slp = std::move(other.set_ref_slp);
        set_server_slp = std::move(other.set_server_slp);
        bind_server_connected = std::move(other.bind_server_connected);
        bind_server_disconnected = std::move(other.bind_server_disconnected);
        bind_start_failed = std::move(other.bind_start_failed);
        bind_device_added = std::move(other.bind_device_added);
        bind_ostrel_device_added = std::move(other.bind_ostrel_device_added);
        bind_ostrel_device_removed = std::move(other.bind_ostrel_device_removed);
        bind_device_removed = std::move(other.bind_device_removed);
        bind_channels_updated = std::move(other.bind_channels_updated);
        bind_channels_batch = std::move(other.bind_channels_batch);
        bind_channels_for_extremes = std::move(other.bind_channels_for_extremes);
        bind_calibration_points_updated = std::move(other.bind_calibration_points_updated);
        bind_asc_enabled_updated = std::move(other.bind_asc_enabled_updated);
        bind_command_failed = std::move(other.bind_command_failed);
        bind_command_succeeded = std::move(other.bind_command_succeeded);
        bind_clients_file_noted = std::move(other.bind_clients_file_noted);
        bind_registry_lag_noted = std::move(other.bind_registry_lag_noted);
        return *this;
    }
    ~poller_handle() = default;

    // Binds every member to the poller's slots and signals. P is a direct, service or
    // test poller; start_failed is bound only when P declares it.
    template <typename P>
    explicit poller_handle(P* p) : poller(p) {
        start = [p] { (void)p->start(); };
        send_command = [p](const QString& json) { p->send_command(json); };
        set_temperature_unit = [p](const QString& v) { p->set_temperature_unit(v); };
        set_pressure_unit = [p](const QString& v) { p->set_pressure_unit(v); };
        set_frequency_unit = [p](const QString& v) { p->set_frequency_unit(v); };
        set_voltage_unit = [p](const QString& v) { p->set_voltage_unit(v); };
        set_current_unit = [p](const QString& v) { p->set_current_unit(v); };
        set_power_unit = [p](const QString& v) { p->set_power_unit(v); };
        set_length_unit = [p](const QString& v) { p->set_length_unit(v); };
        set_concentration_unit = [p](const QString& v) { p->set_concentration_unit(v); };
        set_ref_slp = [p](double kpa) { p->set_ref_slp(kpa); };
        set_server_slp = [p](double kpa) { p->set_server_slp(kpa); };

        bind_server_connected = [p](QObject* context, server_connected_fn f, Qt::ConnectionType type) {
            QObject::connect(p, &P::server_connected, context, std::move(f), type);
        };
        bind_server_disconnected = [p](QObject* context, server_disconnected_fn f, Qt::ConnectionType type) {
            QObject::connect(p, &P::server_disconnected, context, std::move(f), type);
        };
        if constexpr (requires { &P::start_failed; }) {
            bind_start_failed = [p](QObject* context, start_failed_fn f, Qt::ConnectionType type) {
                QObject::connect(p, &P::start_failed, context, std::move(f), type);
            };
        }
        bind_device_added = [p](QObject* context, device_added_fn f) {
            QObject::connect(p, &P::device_added, context, std::move(f), Qt::AutoConnection);
        };
        bind_ostrel_device_added = [p](QObject* context, ostrel_device_added_fn f) {
            QObject::connect(p, &P::ostrel_device_added, context, std::move(f), Qt::AutoConnection);
        };
        bind_ostrel_device_removed = [p](QObject* context, serial_fn f) {
            QObject::connect(p, &P::ostrel_device_removed, context, std::move(f), Qt::AutoConnection);
        };
        bind_device_removed = [p](QObject* context, serial_fn f) {
            QObject::connect(p, &P::device_removed, context, std::move(f), Qt::AutoConnection);
        };
        if constexpr (requires { &P::channels_batch; }) {
            // One delivery per repeat tick for every device; the functor still sees
            // each device's readings as one call, in the poller's order.
            bind_channels_updated = [p](QObject* context, channels_updated_fn f, Qt::ConnectionType type) {
                auto relay = std::make_shared<latest_readings_relay>(context, f);
                relay_ticks(p, context, relay, type,
                            [f = std::move(f)](const channel_update& update) { f(update.serial, update.snapshots); });
            };
            bind_channels_for_extremes = [p](QObject* context, channel_update_fn f) {
                auto relay =
                    std::make_shared<latest_readings_relay>(context, latest_readings_relay::deliver_update_fn(f));
                relay_ticks(p, context, relay, Qt::AutoConnection, std::move(f));
            };
        } else {
            bind_channels_updated = [p](QObject* context, channels_updated_fn f, Qt::ConnectionType type) {
                QObject::connect(p, &P::channels_updated, context, std::move(f), type);
            };
            bind_channels_for_extremes = [p](QObject* context, channel_update_fn f) {
                QObject::connect(
                    p, &P::channels_updated, context,
                    [f = std::move(f)](const QString& serial, const QList<channel_snapshot>& snap) {
                        f(channel_update{serial, snap});
                    },
                    Qt::AutoConnection);
            };
        }
        if constexpr (requires { &P::channels_batch; }) {
            bind_channels_batch = [p](QObject* context, channels_batch_fn f, Qt::ConnectionType type) {
                QObject::connect(p, &P::channels_batch, context, std::move(f), type);
            };
        } else {
            bind_channels_batch = [p](QObject* context, channels_batch_fn f, Qt::ConnectionType type) {
                QObject::connect(
                    p, &P::channels_updated, context,
                    [f = std::move(f)](const QString& serial, const QList<channel_snapshot>& snap) {
                        f(channel_update_batch{channel_update{serial, snap}});
                    },
                    type);
            };
        }
        bind_calibration_points_updated = [p](QObject* context, calibration_points_updated_fn f) {
            QObject::connect(p, &P::calibration_points_updated, context, std::move(f), Qt::AutoConnection);
        };
        bind_asc_enabled_updated = [p](QObject* context, asc_enabled_updated_fn f) {
            QObject::connect(p, &P::asc_enabled_updated, context, std::move(f), Qt::AutoConnection);
        };
        bind_command_failed = [p](QObject* context, text_fn f) {
            return QObject::connect(p, &P::command_failed, context, std::move(f), Qt::AutoConnection);
        };
        bind_command_succeeded = [p](QObject* context, text_fn f) {
            return QObject::connect(p, &P::command_succeeded, context, std::move(f), Qt::AutoConnection);
        };
        if constexpr (requires { &P::clients_file_noted; }) {
            bind_clients_file_noted = [p](QObject* context, clients_file_fn f) {
                return QObject::connect(p, &P::clients_file_noted, context, std::move(f), Qt::AutoConnection);
            };
        }
        if constexpr (requires { &P::registry_lag_noted; }) {
            bind_registry_lag_noted = [p](QObject* context, registry_lag_fn f) {
                QObject::connect(p, &P::registry_lag_noted, context, std::move(f), Qt::AutoConnection);
            };
        }
    }

    // A receiver on another thread takes the ticks through the relay, which keeps
    // one delivery on its way; on the poller's own thread each tick is delivered at
    // once. A device's arrival or removal closes the waiting delivery.
    template <typename P, typename F>
    static void relay_ticks(P* p, QObject* context, std::shared_ptr<latest_readings_relay> relay,
                            Qt::ConnectionType type, F at_once) {
        QObject::connect(
            p, &P::channels_batch, context,
            [at_once = std::move(at_once), relay, context, type](const channel_update_batch& batch) {
                const bool direct = type == Qt::DirectConnection ||
                                    (type == Qt::AutoConnection && QThread::currentThread() == context->thread());
                if (!direct) {
                    relay->take(batch);
                    return;
                }
                for (const channel_update& update : batch) at_once(update);
            },
            Qt::DirectConnection);
        QObject::connect(
            p, &P::device_added, context, [relay](const device_info&) { relay->close_waiting(); },
            Qt::DirectConnection);
        QObject::connect(
            p, &P::device_removed, context, [relay](const QString&) { relay->close_waiting(); }, Qt::DirectConnection);
    }

    // Guarded connect operations: each connects through its member when it is set and
    // otherwise drops the functor (the command operations then return an invalid connection).
    void connect_server_connected(QObject* context, server_connected_fn f, Qt::ConnectionType type) const {
        if (bind_server_connected) bind_server_connected(context, std::move(f), type);
    }
    void connect_server_disconnected(QObject* context, server_disconnected_fn f, Qt::ConnectionType type) const {
        if (bind_server_disconnected) bind_server_disconnected(context, std::move(f), type);
    }
    void connect_start_failed(QObject* context, start_failed_fn f, Qt::ConnectionType type) const {
        if (bind_start_failed) bind_start_failed(context, std::move(f), type);
    }
    void connect_device_added(QObject* context, device_added_fn f) const {
        if (bind_device_added) bind_device_added(context, std::move(f));
    }
    void connect_ostrel_device_added(QObject* context, ostrel_device_added_fn f) const {
        if (bind_ostrel_device_added) bind_ostrel_device_added(context, std::move(f));
    }
    void connect_ostrel_device_removed(QObject* context, serial_fn f) const {
        if (bind_ostrel_device_removed) bind_ostrel_device_removed(context, std::move(f));
    }
    void connect_device_removed(QObject* context, serial_fn f) const {
        if (bind_device_removed) bind_device_removed(context, std::move(f));
    }
    void connect_channels_updated(QObject* context, channels_updated_fn f, Qt::ConnectionType type) const {
        if (bind_channels_updated) bind_channels_updated(context, std::move(f), type);
    }
    void connect_channels_batch(QObject* context, channels_batch_fn f, Qt::ConnectionType type) const {
        if (bind_channels_batch) bind_channels_batch(context, std::move(f), type);
    }
    void connect_channels_for_extremes(QObject* context, channel_update_fn f) const {
        if (bind_channels_for_extremes) bind_channels_for_extremes(context, std::move(f));
    }
    void connect_calibration_points_updated(QObject* context, calibration_points_updated_fn f) const {
        if (bind_calibration_points_updated) bind_calibration_points_updated(context, std::move(f));
    }
    void connect_asc_enabled_updated(QObject* context, asc_enabled_updated_fn f) const {
        if (bind_asc_enabled_updated) bind_asc_enabled_updated(context, std::move(f));
    }
    QMetaObject::Connection connect_command_failed(QObject* context, text_fn f) const {
        return bind_command_failed ? bind_command_failed(context, std::move(f)) : QMetaObject::Connection();
    }
    QMetaObject::Connection connect_command_succeeded(QObject* context, text_fn f) const {
        return bind_command_succeeded ? bind_command_succeeded(context, std::move(f)) : QMetaObject::Connection();
    }
    QMetaObject::Connection connect_clients_file_noted(QObject* context, clients_file_fn f) const {
        return bind_clients_file_noted ? bind_clients_file_noted(context, std::move(f)) : QMetaObject::Connection();
    }
    void connect_registry_lag_noted(QObject* context, registry_lag_fn f) const {
        if (bind_registry_lag_noted) bind_registry_lag_noted(context, std::move(f));
    }
};

}  // namespace sorvik::view::core
