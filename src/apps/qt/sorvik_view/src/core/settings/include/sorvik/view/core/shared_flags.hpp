#pragma once
// A per-channel switch of the preferences that threads other than the window's
// read: the preference object writes it on the window's thread, and any thread
// reads it, or takes one moment's set whole and reads that without a lock.

#include <mutex>
#include <shared_mutex>
#include <utility>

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

    // One moment's flags; later writes do not change it.
    class snapshot {
    public:
        bool value(const QString& id) const { return flags_.value(id, fallback_); }

    private:
        friend class shared_flags;
        snapshot(QHash<QString, bool> flags, bool fallback) : flags_(std::move(flags)), fallback_(fallback) {}
        QHash<QString, bool> flags_;
        bool fallback_;
    };

    // Shares the set rather than copying it: a writer copies it when it next writes.
    snapshot current() const {
        std::shared_lock lock(lock_);
        return snapshot(flags_, fallback_);
    }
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
