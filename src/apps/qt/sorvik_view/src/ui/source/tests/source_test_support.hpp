#pragma once
// Shared pieces of the Sources tab tests: a poller stand-in that records the
// commands it receives, record builders, and a way to act inside modal dialogs.

#include <functional>

#include <QApplication>
#include <QDialog>
#include <QJsonObject>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QStringList>
#include <QTimer>

#include "sorvik/view/core/records.hpp"
#include "view_test_env.hpp"

namespace sorvik::view::test {

class fake_poller : public QObject {
    Q_OBJECT

public:
    QStringList commands;

    bool start() { return true; }
    void send_command(const QString& json) { commands << json; }
    void set_temperature_unit(QString) {}
    void set_pressure_unit(QString) {}
    void set_frequency_unit(QString) {}
    void set_voltage_unit(QString) {}
    void set_current_unit(QString) {}
    void set_power_unit(QString) {}
    void set_length_unit(QString) {}
    void set_concentration_unit(QString) {}
    void set_ref_slp(double) {}
    void set_server_slp(double) {}

    // Connections that take this poller's readings: one emission reaches each.
    int readings_receivers() const {
        const QByteArray signal = "2" + QMetaMethod::fromSignal(&fake_poller::channels_updated).methodSignature();
        return receivers(signal.constData());
    }

signals:
    void server_connected(QJsonObject config, QJsonObject info, QJsonObject features);
    void server_disconnected();
    void device_added(sorvik::view::core::device_info info);
    void ostrel_device_added(sorvik::view::core::ostrel_device_info info);
    void ostrel_device_removed(QString serial);
    void device_removed(QString serial);
    void channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    void command_failed(QString error_message);
    void command_succeeded(QString command);
    void calibration_points_updated(QString serial, QString channel_name, QList<QPointF> points, QString unit);
    void asc_enabled_updated(QString serial, QString channel_name, bool known, bool enabled);
};

// A poller that delivers a tick's readings in one batch, each device's earlier
// readings of the tick with them, as the device pollers do.
class batch_poller : public fake_poller {
    Q_OBJECT

signals:
    void channels_batch(sorvik::view::core::channel_update_batch batch);
};

inline core::channel_info make_channel(const QString& serial, int index, const QString& key, const QString& description,
                                       const QString& unit = QStringLiteral("\u00B0C")) {
    core::channel_info c;
    c.id = core::make_channel_id(serial, index);
    c.key = key;
    c.label = key;
    c.description = description;
    c.unit = unit;
    return c;
}

inline core::device_info make_device(const QString& serial, int channels, const QString& product = "TestProduct") {
    core::device_info d;
    d.serial = serial;
    d.product = product;
    d.firmware_version_major = 1;
    d.firmware_version_minor = 2;
    for (int i = 0; i < channels; ++i) {
        d.channels << make_channel(serial, i, QStringLiteral("ch%1").arg(i), QStringLiteral("Channel %1").arg(i));
    }
    return d;
}

inline core::channel_snapshot reading(const QString& id, double value,
                                      const QString& unit = QStringLiteral("\u00B0C")) {
    core::channel_snapshot s;
    s.channel_id = id;
    s.value = value;
    s.unit = unit;
    s.valid = true;
    return s;
}

// Finds the visible top-level dialog with the object name.
inline QDialog* find_dialog(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w); d != nullptr && d->isVisible() && d->objectName() == name) return d;
    }
    return nullptr;
}

// Runs script on the named dialog once it shows; call before the action that opens it.
inline void when_dialog_shows(const QString& name, std::function<void(QDialog*)> script) {
    QTimer::singleShot(0, [name, script] {
        QDialog* dialog = nullptr;
        wait_until([&] { return (dialog = find_dialog(name)) != nullptr; });
        if (dialog == nullptr) return;
        QPointer<QDialog> guard(dialog);
        script(dialog);
        // Never leave a modal dialog open after a failed expectation.
        if (guard && guard->isVisible()) guard->reject();
    });
}

}  // namespace sorvik::view::test
