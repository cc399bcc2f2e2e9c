#pragma once
// A per-channel switch of the preferences that threads other than the window's
// read: the preference object writes it on the window's thread, and any thread
// reads it. No reader keeps a copy of the set: a copy would share its storage
// with the writer's until the next write, which thread checkers rightly distrust.

#include <mutex>
#include <shared_mutex>

#include <QHash>
#include <QList>
#include <QString>

namespace sorvik::view::core {

class shared_flags {
public:
    // `fallback` is the flag of a channel without an entry.
    explicit shared_flags(bool fallback) : fallback_(fallback) {}
    shared_flags(const shared_flags&) = delete;
    shared_flags& operator=(const shared_flags&) = delete;

    bool value(const QString& id) const {
        std::shared_lock lock(lock_);
        return flags_.value(id, fallback_);
    }
    QList<QString> keys() const {
        std::shared_lock lock(lock_);
        return flags_.keys();
    }
    void insert(const QString& id, bool v) {
        std::unique_lock lock(lock_);
        flags_.insert(id, v);
    }
    void clear() {
        std::unique_lock lock(lock_);
        flags_.clear();
    }

private:
    // A standard lock, so that thread checkers see it.
    mutable std::shared_mutex lock_;
    QHash<QString, bool> flags_;
    const bool fallback_;
};

}  // namespace sorvik::view::core
