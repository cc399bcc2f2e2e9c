/*
 * Drives a device_poller by hand and captures what it emits, so a test can compare input documents
 * with the resulting signals. The builder functions turn channel_spec values into JSON event
 * documents, and open_poller::dispatch hands each document to the matching handler on the calling
 * thread. Time comes from a counter the test moves forward itself, so checks that depend on age
 * need no sleeping. A signal_recorder must be attached before the events of interest, since it
 * sees just what is emitted after its connections are made. Its records then keep the signals in
 * the order in which they arrived.
 */
#pragma once
// Test helpers for the poller contract: a poller that exposes its state and clock,
// a recorder of every signal in emission order, and event document builders.

#include <cstdint>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "sorvik/view/core/device_poller.hpp"

namespace sorvik::view::core::testing {

// Widens the access of the base members listed in the using declarations, so tests can read and
// set poller state directly without adding accessors to device_poller.
class open_poller : public device_poller {
public:
    // The stale argument goes straight to the base, so a test can pick its own limit and then
    // cross it with advance_ms.
    explicit open_poller(std::int64_t stale = 300)
        : device_poller(QStringLiteral("direct_device_poller"), QStringLiteral("direct_device_poller"), 33, stale) {
        // The lambda reads clock_ns through this at each call, so a later change to the field
        // takes effect at once. It also ties the function to this object's address.
        steady_clock_ns = [this] { return clock_ns; };
    }
    // Nanoseconds, starting at one second rather than zero.
    std::int64_t clock_ns = 1'000'000'000;

    // Converts milliseconds to nanoseconds: advance_ms(301) adds 301,000,000 to clock_ns. It moves
    // the clock and nothing else, so the test still has to trigger whatever reads the time.
    void advance_ms(std::int64_t ms) { clock_ns += ms * 1'000'000; }

    using device_poller::altitude_ids;
    using device_poller::calibration_refresh_ids;
    using device_poller::devices;
    using device_poller::display_units;
    using device_poller::events;
    using device_poller::gateways;
    using device_poller::last_update;
    using device_poller::learn_source_intervals;
    using device_poller::pending_channels;
    using device_poller::unit_code_cache;
    using device_poller::unknown_update_serials;
    using device_poller::utc_clock;

    // Routes by the "type" field, using the same strings the builders below write. A missing or
    // non-string type reads as an empty string, matches no branch and is dropped without a sign,
    // so a misspelt type shows up as absent signals.
    void dispatch(const QJsonObject& document) {
        const QString type = document.value(QLatin1String("type")).toString();
        if (type == QLatin1String("add_event")) {
            on_add_event(document);
        } else if (type == QLatin1String("update_value")) {
            on_update_value(document);
        } else if (type == QLatin1String("remove_event")) {
            on_remove_event(document);
        }
    }
};

// One emitted signal, flattened for comparison.
struct signal_record {
    // The first three fields are filled by position in signal_recorder, as in {"device_removed",
    // serial}, so their order must stay name, serial, key. The default initialisers let the rest
    // be left out, and a field the signal does not carry keeps its default.
    std::string name = {};
    QString serial = {};
    QString key = {};                        // channel_name for calibration/asc
    QList<channel_snapshot> snapshots = {};  // channels_updated
    QList<QPointF> points = {};
    QString unit = {};
    // With known false, enabled should be read together with it: both are copied as they came from
    // asc_enabled_updated, and both are also false in records of other signals.
    bool known = false;
    bool enabled = false;
    device_info device = {};
    ostrel_device_info gateway = {};
    QJsonObject config = {};
    QJsonObject info = {};
    QJsonObject features = {};
    QString text = {};  // command signals
};

// Turns each connected signal into one signal_record, so that signals with different arguments can
// be compared in a single sequence.
class signal_recorder {
public:
    // The poller is the context object of every connection, so the slots belong to the poller's
    // thread and the connections end with the poller, not with the recorder. The lambdas hold
    // this, so the recorder must stay at the same address for as long as the poller can emit. The
    // records have no lock and should be read on the thread that fills them.
    explicit signal_recorder(device_poller* poller) {
        QObject::connect(poller, &device_poller::server_connected, poller,
                         [this](QJsonObject c, QJsonObject i, QJsonObject f) {
                             signal_record r{"server_connected"};
                             r.config = c;
                             r.info = i;
                             r.features = f;
                             records.push_back(r);
                         });
        QObject::connect(poller, &device_poller::server_disconnected, poller,
                         [this] { records.push_back({"server_disconnected"}); });
        QObject::connect(poller, &device_poller::device_added, poller, [this](device_info info) {
            signal_record r{"device_added", info.serial};
            r.device = info;
            records.push_back(r);
        });
        QObject::connect(poller, &device_poller::ostrel_device_added, poller, [this](ostrel_device_info info) {
            signal_record r{"ostrel_device_added", info.serial};
            r.gateway = info;
            records.push_back(r);
        });
        QObject::connect(poller, &device_poller::ostrel_device_removed, poller, [this](QString serial) {
            records.push_back({"ostrel_device_removed", serial});
        });
        QObject::connect(poller, &device_poller::device_removed, poller, [this](QString serial) {
            records.push_back({"device_removed", serial});
        });
        // Stores the whole snapshot list as one record, so a test can tell one update with two
        // channels from two updates with one channel each.
        QObject::connect(poller, &device_poller::channels_updated, poller,
                         [this](QString serial, QList<channel_snapshot> snap) {
                             signal_record r{"channels_updated", serial};
                             r.snapshots = snap;
                             records.push_back(r);
                         });
        QObject::connect(poller, &device_poller::command_failed, poller, [this](QString text) {
            signal_record r{"command_failed"};
            r.text = text;
            records.push_back(r);
        });
        QObject::connect(poller, &device_poller::command_succeeded, poller, [this](QString text) {
            signal_record r{"command_succeeded"};
            r.text = text;
            records.push_back(r);
        });
        QObject::connect(poller, &device_poller::calibration_points_updated, poller,
                         [this](QString serial, QString key, QList<QPointF> points, QString unit) {
                             signal_record r{"calibration_points_updated", serial, key};
                             r.points = points;
                             r.unit = unit;
                             records.push_back(r);
                         });
        QObject::connect(poller, &device_poller::asc_enabled_updated, poller,
                         [this](QString serial, QString key, bool known, bool enabled) {
                             signal_record r{"asc_enabled_updated", serial, key};
                             r.known = known;
                             r.enabled = enabled;
                             records.push_back(r);
                         });
    }

    // Gives the bare sequence of signal names, repeats included, which is enough to check order
    // without comparing payloads.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& r : records) {
            out.push_back(r.name);
        }
        return out;
    }
    // Returns copies in emission order, matched on the exact name. A name that was not recorded,
    // or was misspelt, gives an empty vector, so check the size before indexing.
    std::vector<signal_record> named(const std::string& name) const {
        std::vector<signal_record> out;
        for (const auto& r : records) {
            if (r.name == name) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Drops the records but leaves the connections in place, so a test can discard its setup
    // signals and go on recording.
    void clear() { records.clear(); }

    std::vector<signal_record> records;
};

// A value object: a reading, or an error when error is non-empty.
inline QJsonObject reading(double magnitude, const QString& unit) {
    return QJsonObject{{"magnitude", magnitude}, {"unit", unit}};
}
// Carries "error" in place of "magnitude", while the unit stays present.
inline QJsonObject failure(const QString& error, const QString& unit) {
    return QJsonObject{{"error", error}, {"unit", unit}};
}

// One channel as both sides of an event describe it: value, uncalibrated and extra go to the
// device part, details to the product part.
struct channel_spec {
    QString key;
    QJsonObject value;
    QJsonObject uncalibrated;
    QJsonObject extra = {};    // merged into the channel object (user_calibration, asc_enabled)
    QJsonObject details = {};  // product details
};

// Starts from a copy of extra and inserts the readings afterwards, so a "value" key in extra is
// replaced by a non-empty c.value. An empty reading leaves its key out altogether: {"temperature",
// reading(20, "degC"), {}} gives an object with "value" and no "uncalibrated_value".
inline QJsonObject channel_object(const channel_spec& c) {
    QJsonObject o = c.extra;
    if (!c.value.isEmpty()) {
        o.insert("value", c.value);
    }
    if (!c.uncalibrated.isEmpty()) {
        o.insert("uncalibrated_value", c.uncalibrated);
    }
    return o;
}

// Builds the device part and the product part from the same specs, so each channel key appears in
// both.
inline QJsonObject add_event(const QString& serial, const QList<channel_spec>& channels,
                             const QString& product = QStringLiteral("ZAM120-USB")) {
    // The array keeps the order of the specs. The two objects cannot, because QJsonObject orders
    // its keys by name.
    QJsonArray list;
    QJsonObject device_channels;
    QJsonObject product_channels;
    for (const auto& c : channels) {
        list.append(c.key);
        device_channels.insert(c.key, channel_object(c));
        product_channels.insert(c.key, QJsonObject{{"label", c.key + " label"},
                                                   {"description", c.key + " description"},
                                                   {"type", "float"},
                                                   {"details", c.details}});
    }
    QJsonObject device{
        {"info", QJsonObject{{"product", product}, {"firmware_version_major", 2}, {"firmware_version_minor", 7}}},
        {"model", product + " model"},
        {"channel_list", list},
        {"channels", device_channels}};
    return QJsonObject{{"type", "add_event"},
                       {"serial", serial},
                       {"product", product},
                       {"exhaustive_devices", device},
                       {"exhaustive_product", QJsonObject{{"channels", product_channels}}}};
}

// Holds just the channels passed in, without info, product or channel_list, so it suits a device
// that an add_event has already described. A channel left out of the specs is absent from the
// document, not marked as empty.
inline QJsonObject update_event(const QString& serial, const QList<channel_spec>& channels) {
    QJsonObject device_channels;
    for (const auto& c : channels) {
        device_channels.insert(c.key, channel_object(c));
    }
    return QJsonObject{{"type", "update_value"},
                       {"serial", serial},
                       {"exhaustive_devices", QJsonObject{{"channels", device_channels}}}};
}

inline QJsonObject remove_event(const QString& serial) {
    return QJsonObject{{"type", "remove_event"}, {"serial", serial}};
}

// The outer serial and the one inside "info" are separate arguments, so a test can make them
// differ and see which one the poller uses. The document has a TCP connection and no channels.
inline QJsonObject gateway_add_event(const QString& serial, const QString& doc_serial, const QString& host, int port,
                                     const QString& product = QStringLiteral("OSTREL")) {
    QJsonObject doc{
        {"info", QJsonObject{{"serial", doc_serial}, {"firmware_version_major", 1}, {"firmware_version_minor", 4}}},
        {"connections", QJsonObject{{"tcp", QJsonObject{{"host", host}, {"port", port}}}}}};
    return QJsonObject{{"type", "add_event"}, {"serial", serial}, {"product", product}, {"exhaustive_devices", doc}};
}

}  // namespace sorvik::view::core::testing
