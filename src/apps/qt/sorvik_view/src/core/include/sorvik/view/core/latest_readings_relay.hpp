#pragma once
// Hands one receiver on another thread the readings of each tick with at most
// one delivery on its way at a time. A tick's batch that comes while the
// previous delivery still waits for the receiver's thread joins it: each
// channel keeps its newest snapshot. A receiver slower than the poller's tick
// (hundreds of devices on a busy window) then takes the newest readings as fast
// as it can, where one queued delivery per tick piled up without bound, in
// memory and ahead of every click.
//
// A device's arrival or removal closes the waiting delivery: what comes after it
// goes in a new one, so that the receiver sees readings and device news in the
// poller's order.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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

    latest_readings_relay(QObject* receiver, deliver_fn deliver);

    // On the poller's thread.
    void take(const channel_update_batch& batch);
    void close_waiting();

    // Deliveries posted and not yet run (at most one per device event between them, plus one).
    std::size_t waiting() const;

private:
    struct delivery {
        channel_update_batch batch;
        // Set once a second batch joined: the merged lists by serial, in order of arrival.
        QList<QString> serials;
        QHash<QString, QList<channel_snapshot>> lists;
        QHash<QString, QHash<QString, qsizetype>> places;
        bool merged = false;
        bool closed = false;
    };

    static void merge(delivery& into, const channel_update_batch& batch);
    static void merge_one(delivery& into, const channel_update& update);
    void deliver_front();

    QPointer<QObject> receiver_;
    deliver_fn deliver_;
    mutable std::mutex lock_;
    std::deque<delivery> deliveries_;
};

}  // namespace sorvik::view::core
