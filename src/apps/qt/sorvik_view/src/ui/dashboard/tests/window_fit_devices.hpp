#pragma once
// Devices of every kind of Sources row, their readings and stored math
// channels, for the window fit test and the fit screenshots.

#include <QDateTime>
#include <QList>
#include <QPointF>
#include <QSettings>
#include <QString>
#include <QStringList>

#include "sorvik/view/core/records.hpp"

namespace sorvik::view::test {

namespace core = sorvik::view::core;

inline core::channel_info channel_of(const QString& serial, int index, const QString& key, const QString& description,
                                     const QString& type, const QString& unit) {
    core::channel_info c;
    c.id = core::make_channel_id(serial, index);
    c.key = key;
    c.label = key;
    c.description = description;
    c.type = type;
    c.unit = unit;
    return c;
}

// A device of every kind of row the Sources tab shows, with serials as short as
// devices have them: a weather station with long descriptions and type lines, a
// thermometer with a user calibration, CO2 sensors whose settings the program can
// and cannot change, and a thermocouple with its coloured badge.
inline QList<core::device_info> devices_of_every_kind() {
    core::device_info station;
    station.serial = QStringLiteral("E01234");
    station.product = QStringLiteral("VCP-WEN420");
    const QStringList keys = {"atmospheric_pressure", "temperature", "relative_humidity", "dew_point", "altitude"};
    const QStringList descriptions = {"Atmospheric pressure", "Temperature", "Relative humidity", "Dew point",
                                      "Altitude"};
    const QStringList types = {"Pressure", "Temperature", "Humidity", "Temperature", "Altitude"};
    const QStringList units = {"kPa", "\u00B0C", "%RH", "\u00B0C", "m"};
    for (int i = 0; i < keys.size(); ++i) {
        station.channels << channel_of(station.serial, i, keys[i], descriptions[i], types[i], units[i]);
    }
    core::device_info thermometer;
    thermometer.serial = QStringLiteral("E01235");
    thermometer.product = QStringLiteral("VCP-HOB300");
    thermometer.channels << channel_of(thermometer.serial, 0, "temperature", "Temperature", "Temperature", "\u00B0C");
    thermometer.channels.last().has_user_calibration = true;
    thermometer.channels.last().has_set_user_calibration = true;
    thermometer.channels.last().calibration_points = {QPointF(0, 0.5), QPointF(100, 99.5)};
    core::device_info gas;
    gas.serial = QStringLiteral("E01236");
    gas.product = QStringLiteral("VCP-CO2");
    gas.channels << channel_of(gas.serial, 0, "co2", "CO2 concentration", "Concentration", "ppm");
    gas.channels.last().has_asc_support = true;
    gas.channels.last().zam_version = QStringLiteral("100");
    gas.channels << channel_of(gas.serial, 1, "co2_other", "CO2 concentration", "Concentration", "ppm");
    gas.channels.last().has_kz_support = true;
    gas.channels.last().zam_version = QStringLiteral("300");
    core::device_info thermocouple;
    thermocouple.serial = QStringLiteral("E01237");
    thermocouple.product = QStringLiteral("VCP-TC1");
    thermocouple.channels << channel_of(thermocouple.serial, 0, "type_k_thermocouple", "Thermocouple", "Temperature",
                                        "\u00B0C");
    return {station, thermometer, gas, thermocouple};
}

// Readings as wide as the value columns are made for, "-9999.999" among them.
inline QList<core::channel_snapshot> readings_of(const core::device_info& device) {
    QList<core::channel_snapshot> out;
    double value = -9999.999;
    for (const core::channel_info& c : device.channels) {
        core::channel_snapshot s;
        s.channel_id = c.id;
        s.value = value;
        s.unit = c.unit;
        s.valid = true;
        s.timestamp = QDateTime::currentDateTimeUtc();
        out << s;
        value = value / 7 + 1;
    }
    return out;
}

// One delivery of every device's readings, as a device poller's tick hands it on.
inline core::channel_update_batch batch_of(const QList<core::device_info>& devices) {
    core::channel_update_batch batch;
    for (const core::device_info& d : devices) batch.append(core::channel_update{d.serial, readings_of(d)});
    return batch;
}

// Math channels in the stored preferences: one computed, one whose expression is
// refused (its message shows under its expression).
inline void store_math_channels() {
    QSettings store;
    store.beginWriteArray(QStringLiteral("mathChannels"));
    const QStringList expressions = {"[E01234:01] * 2 + [E01235:00] - 1", "[E01234:00] +"};
    for (int i = 0; i < expressions.size(); ++i) {
        store.setArrayIndex(i);
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        store.setValue(QStringLiteral("id"), id);
        store.setValue(QStringLiteral("name"), id);
        store.setValue(QStringLiteral("expression"), expressions[i]);
        store.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
    }
    store.endArray();
    store.sync();
}

// Weather stations E10001, E10002, ... as many as asked for: a tab full of devices.
inline QList<core::device_info> weather_stations(int count) {
    QList<core::device_info> out;
    const core::device_info model = devices_of_every_kind().first();
    for (int i = 1; i <= count; ++i) {
        core::device_info d = model;
        d.serial = QStringLiteral("E1%1").arg(i, 4, 10, QLatin1Char('0'));
        for (int c = 0; c < d.channels.size(); ++c) d.channels[c].id = core::make_channel_id(d.serial, c);
        out << d;
    }
    return out;
}

}  // namespace sorvik::view::test
