#pragma once
// Hands one receiver on another thread the readings of each tick with at most
// one delivery on its way at a time. A tick's batch that comes while the
// previous delivery still waits for the receiver's thread joins it: each
// channel keeps its newest snapshot. A receiver slower than the poller's tick
// (hundreds of devices on a busy window) then takes the newest readings as fast
// as it can, where one queued delivery per tick piled up without bound, in
// memory and ahead of every click.
//
// A receiver that counts every reading (minimum and maximum) has the relay keep
// more of what it drops: for each channel, of the readings a newer one replaced
// (and of the readings a device sent before its newest within a tick), the
// lowest and the highest in each unit, repeats of a reading left out. They come
// in the update's earlier list, ahead of the newest, grouped by unit in the order
// each unit was last seen: at most two readings per unit and channel, so that
// memory stays bounded however long the receiver is busy.
//
// A device's arrival or removal closes the waiting delivery: what comes after it
// goes in a new one, so that the receiver sees readings and device news in the
// poller's order.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "sorvik/view/core/records.hpp"

namespace sorvik::view::core {

class latest_readings_relay : public std::enable_shared_from_this<latest_readings_relay> {
public:
    using deliver_fn = std::function<void(const QString& serial, const QList<channel_snapshot>& snap)>;
    using deliver_update_fn = std::function<void(const channel_update& update)>;

    // Keeps each channel's newest reading; the receiver is given each device's newest list.
    latest_readings_relay(QObject* receiver, deliver_fn deliver);
    // Keeps the newest and, of those dropped, the extremes (see above); the receiver
    // is given each device's update with them in its earlier list.
    latest_readings_relay(QObject* receiver, deliver_update_fn deliver);

    // On the poller's thread.
    void take(const channel_update_batch& batch);
    void close_waiting();

    // Deliveries posted and not yet run (at most one per device event between them, plus one).
    std::size_t waiting() const;
    // Snapshots the waiting deliveries hold, for benchmarks and tests of the bound.
    std::size_t held_snapshots() const;

    // Units kept apart per channel; a channel whose unit changes more often within
    // one delivery loses the extremes of its oldest units.
    static constexpr std::size_t max_units_kept = 4;

private:
    // The lowest and the highest of one channel's dropped readings in one unit.
    struct unit_extremes {
        QString unit;
        channel_snapshot lowest;
        channel_snapshot highest;
        bool lowest_first = true;  // the lowest came before the highest
        bool one = true;           // a single reading: lowest and highest are the same
        qint64 last_seen = 0;
    };
    struct channel_extremes {
        std::vector<unit_extremes> units;
    };
    struct device_readings {
        QList<channel_snapshot> newest;
        QHash<QString, qsizetype> places;
        QHash<QString, channel_extremes> dropped;
    };
    struct delivery {
        channel_update_batch batch;
        // Set once a second batch joined: the merged readings by serial, in order of arrival.
        QList<QString> serials;
        QHash<QString, device_readings> devices;
        bool merged = false;
        bool closed = false;
    };

    void merge(delivery& into, const channel_update_batch& batch);
    void merge_one(delivery& into, const channel_update& update);
    void arrive(device_readings& device, const channel_snapshot& s);
    static void drop(channel_extremes& kept, const channel_snapshot& s, qint64 order);
    static channel_update update_of(const QString& serial, const device_readings& device);
    void deliver_front();
    static std::size_t snapshots_of(const delivery& d);

    QPointer<QObject> receiver_;
    deliver_update_fn deliver_;
    bool keep_extremes_ = false;
    mutable std::mutex lock_;
    std::deque<delivery> deliveries_;
    qint64 order_ = 0;
};

}  // namespace sorvik::view::core
