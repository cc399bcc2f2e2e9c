#include "sorvik/view/core/latest_readings_relay.hpp"

#include <utility>

#include <QMetaObject>

namespace sorvik::view::core {

latest_readings_relay::latest_readings_relay(QObject* receiver, deliver_fn deliver)
    : receiver_(receiver), deliver_(std::move(deliver)) {}

void latest_readings_relay::take(const channel_update_batch& batch) {
    if (batch.isEmpty()) return;
    {
        const std::lock_guard guard(lock_);
        if (!deliveries_.empty() && !deliveries_.back().closed) {
            merge(deliveries_.back(), batch);
            return;
        }
        deliveries_.push_back(delivery{batch});
    }
    QObject* receiver = receiver_.data();
    if (receiver == nullptr) return;
    // Dropped with the receiver, as a queued signal would be.
    QMetaObject::invokeMethod(
        receiver,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->deliver_front();
        },
        Qt::QueuedConnection);
}

void latest_readings_relay::close_waiting() {
    const std::lock_guard guard(lock_);
    if (!deliveries_.empty()) deliveries_.back().closed = true;
}

std::size_t latest_readings_relay::waiting() const {
    const std::lock_guard guard(lock_);
    return deliveries_.size();
}

void latest_readings_relay::merge(delivery& into, const channel_update_batch& batch) {
    if (!into.merged) {
        into.merged = true;
        const channel_update_batch first = std::exchange(into.batch, {});
        for (const channel_update& update : first) merge_one(into, update);
    }
    for (const channel_update& update : batch) merge_one(into, update);
}

void latest_readings_relay::merge_one(delivery& into, const channel_update& update) {
    auto list = into.lists.find(update.serial);
    if (list == into.lists.end()) {
        into.serials.append(update.serial);
        into.lists.insert(update.serial, update.snapshots);
        QHash<QString, qsizetype>& places = into.places[update.serial];
        for (qsizetype i = 0; i < update.snapshots.size(); ++i) places.insert(update.snapshots.at(i).channel_id, i);
        return;
    }
    QHash<QString, qsizetype>& places = into.places[update.serial];
    for (const channel_snapshot& s : update.snapshots) {
        const auto at = places.constFind(s.channel_id);
        if (at != places.cend()) {
            (*list)[*at] = s;
        } else {
            places.insert(s.channel_id, list->size());
            list->append(s);
        }
    }
}

void latest_readings_relay::deliver_front() {
    delivery next;
    {
        const std::lock_guard guard(lock_);
        if (deliveries_.empty()) return;
        next = std::move(deliveries_.front());
        deliveries_.pop_front();
    }
    if (!next.merged) {
        for (const channel_update& update : std::as_const(next.batch)) deliver_(update.serial, update.snapshots);
        return;
    }
    for (const QString& serial : std::as_const(next.serials)) deliver_(serial, next.lists.value(serial));
}

}  // namespace sorvik::view::core
