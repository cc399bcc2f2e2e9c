/*
 * Hands batches of channel updates to a receiver through queued calls, and folds batches that
 * arrive while one is still waiting into it, so that a slow receiver finds one merged delivery
 * instead of a growing queue. A delivery stays as the batch it came in until a second one joins
 * it; from then on it holds the newest reading of each channel per device and, if asked for, the
 * lowest and highest of those replaced. The queue is shared between the caller of take() and the
 * queued call, under one lock.
 */
#include "sorvik/view/core/latest_readings_relay.hpp"

#include <algorithm>
#include <utility>

#include <QMetaObject>

namespace sorvik::view::core {

// This form passes on the serial and the snapshots alone, so an update's earlier readings never
// reach the callback.
latest_readings_relay::latest_readings_relay(QObject* receiver, deliver_fn deliver)
    : receiver_(receiver), deliver_([deliver = std::move(deliver)](const channel_update& update) {
          deliver(update.serial, update.snapshots);
      }) {}

latest_readings_relay::latest_readings_relay(QObject* receiver, deliver_update_fn deliver)
    : receiver_(receiver), deliver_(std::move(deliver)), keep_extremes_(true) {}

void latest_readings_relay::take(const channel_update_batch& batch) {
    if (batch.isEmpty()) return;
    {
        const std::lock_guard guard(lock_);
        // Only the last delivery may still grow. Its queued call is already posted, so a merged
        // batch needs no call of its own.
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

// The next batch starts a new delivery, which keeps readings taken before this call from being
// merged with those taken after it.
void latest_readings_relay::close_waiting() {
    const std::lock_guard guard(lock_);
    if (!deliveries_.empty()) deliveries_.back().closed = true;
}

std::size_t latest_readings_relay::waiting() const {
    const std::lock_guard guard(lock_);
    return deliveries_.size();
}

std::size_t latest_readings_relay::held_snapshots() const {
    const std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const delivery& d : deliveries_) n += snapshots_of(d);
    return n;
}

// Reads the delivery without locking: held_snapshots() holds the lock around it. A merged device
// with two channels, one of which dropped a differing low and high in one unit, counts 2 + 2 = 4.
std::size_t latest_readings_relay::snapshots_of(const delivery& d) {
    std::size_t n = 0;
    if (!d.merged) {
        for (const channel_update& update : d.batch) {
            n += static_cast<std::size_t>(update.snapshots.size());
            for (const QList<channel_snapshot>& one : update.earlier) n += static_cast<std::size_t>(one.size());
        }
        return n;
    }
    for (const device_readings& device : d.devices) {
        n += static_cast<std::size_t>(device.newest.size());
        for (const channel_extremes& kept : device.dropped) {
            for (const unit_extremes& u : kept.units) n += u.one ? 1 : 2;
        }
    }
    return n;
}

void latest_readings_relay::merge(delivery& into, const channel_update_batch& batch) {
    if (!into.merged) {
        into.merged = true;
        // The waiting batch is folded in before the new one, as later readings replace earlier
        // ones. Emptying it here also frees the readings that merging makes superfluous.
        const channel_update_batch first = std::exchange(into.batch, {});
        for (const channel_update& update : first) merge_one(into, update);
    }
    for (const channel_update& update : batch) merge_one(into, update);
}

void latest_readings_relay::merge_one(delivery& into, const channel_update& update) {
    auto device = into.devices.find(update.serial);
    if (device == into.devices.end()) {
        // Remembers the order in which devices first appeared, which deliver_front() follows.
        into.serials.append(update.serial);
        device = into.devices.insert(update.serial, device_readings{});
    }
    // Each reading in the order the device took them: the earlier ones first.
    if (keep_extremes_) {
        for (const QList<channel_snapshot>& one : update.earlier) {
            for (const channel_snapshot& s : one) arrive(*device, s);
        }
    }
    for (const channel_snapshot& s : update.snapshots) arrive(*device, s);
}

void latest_readings_relay::arrive(device_readings& device, const channel_snapshot& s) {
    const auto at = device.places.constFind(s.channel_id);
    if (at == device.places.cend()) {
        // The place stays right because newest is only ever appended to or overwritten in place.
        device.places.insert(s.channel_id, device.newest.size());
        device.newest.append(s);
        return;
    }
    channel_snapshot& newest = device.newest[*at];
    // Must come before the assignment below, which overwrites the reading being dropped.
    if (keep_extremes_) drop(device.dropped[s.channel_id], newest, ++order_);
    newest = s;
}

// Keeps the extremes per unit, since values in different units cannot be compared. Dropping 5, 2
// and 9 in turn leaves 5 as both ends, then 2 as the lowest with 5 before it, then 9 as the
// highest with 2 before it: 2 and 9 are delivered, in that order. A value equal to an extreme
// leaves the older reading in place.
void latest_readings_relay::drop(channel_extremes& kept, const channel_snapshot& s, qint64 order) {
    if (!s.valid || s.repeat) return;
    auto u =
        std::find_if(kept.units.begin(), kept.units.end(), [&s](const unit_extremes& e) { return e.unit == s.unit; });
    if (u == kept.units.end()) {
        // At the cap, the unit that has gone longest without a dropped reading makes room for the
        // new one.
        if (kept.units.size() >= max_units_kept) {
            kept.units.erase(std::min_element(
                kept.units.begin(), kept.units.end(),
                [](const unit_extremes& a, const unit_extremes& b) { return a.last_seen < b.last_seen; }));
        }
        kept.units.push_back(unit_extremes{s.unit, s, s, true, true, order});
        return;
    }
    u->last_seen = order;
    if (s.value < u->lowest.value) {
        u->lowest = s;
        u->lowest_first = false;
        u->one = false;
    } else if (s.value > u->highest.value) {
        u->highest = s;
        u->lowest_first = true;
        u->one = false;
    }
}

channel_update latest_readings_relay::update_of(const QString& serial, const device_readings& device) {
    channel_update update{serial, device.newest};
    if (device.dropped.isEmpty()) return update;
    QList<channel_snapshot> kept;
    for (const channel_snapshot& newest : device.newest) {
        const auto it = device.dropped.constFind(newest.channel_id);
        if (it == device.dropped.cend()) continue;
        std::vector<const unit_extremes*> units;
        for (const unit_extremes& u : it->units) units.push_back(&u);
        // Puts the unit dropped most recently last, next to the newest reading that follows it.
        std::sort(units.begin(), units.end(),
                  [](const unit_extremes* a, const unit_extremes* b) { return a->last_seen < b->last_seen; });
        for (const unit_extremes* u : units) {
            if (u->one) {
                kept.append(u->lowest);
            } else if (u->lowest_first) {
                kept.append(u->lowest);
                kept.append(u->highest);
            } else {
                kept.append(u->highest);
                kept.append(u->lowest);
            }
        }
    }
    // A channel can have an entry without units, because arrive() creates it before drop() turns
    // away an invalid or repeated reading.
    if (!kept.isEmpty()) update.earlier.append(kept);
    return update;
}

void latest_readings_relay::deliver_front() {
    delivery next;
    {
        const std::lock_guard guard(lock_);
        if (deliveries_.empty()) return;
        // Taken out under the lock but delivered after it is released, so the callback may itself
        // call take() without blocking on this lock.
        next = std::move(deliveries_.front());
        deliveries_.pop_front();
    }
    if (!next.merged) {
        for (const channel_update& update : std::as_const(next.batch)) deliver_(update);
        return;
    }
    for (const QString& serial : std::as_const(next.serials)) deliver_(update_of(serial, next.devices.value(serial)));
}

}  // namespace sorvik::view::core
