#include "sorvik/view/core/settings_writer.hpp"

#include "sorvik/view/core/stored_array.hpp"

#include <algorithm>
#include <memory>

#include <QSettings>
#include <QTimer>

namespace sorvik::view::core {

settings_writer::settings_writer(QObject* parent) : QObject(parent) {}

void settings_writer::start() {
    if (store_ != nullptr) {
        return;
    }
    store_ = new QSettings(this);
    flush_timer_ = new QTimer(this);
    flush_timer_->setInterval(100);
    connect(flush_timer_, &QTimer::timeout, this, &settings_writer::flush);
    flush_timer_->start();
}

void settings_writer::on_setting_changed(QString key, QVariant value) {
    pending_settings_.insert(key, value);
    settings_dirty_ = true;
}

void settings_writer::on_math_channels_changed(QList<math_channel_def> defs) {
    pending_math_channels_ = defs;
    math_dirty_ = true;
}

void settings_writer::flush() {
    if (!settings_dirty_ && !math_dirty_) {
        return;
    }
    // Before start() there is no store of our own yet: write through a
    // short-lived one so that nothing pending is lost.
    std::unique_ptr<QSettings> local;
    QSettings* store = store_;
    if (store == nullptr) {
        local = std::make_unique<QSettings>();
        store = local.get();
    }
    if (settings_dirty_) {
        for (auto it = pending_settings_.cbegin(); it != pending_settings_.cend(); ++it) {
            if (it.value().isValid()) {
                store->setValue(it.key(), it.value());
            } else {
                store->remove(it.key());
            }
        }
        pending_settings_.clear();
        settings_dirty_ = false;
    }
    if (math_dirty_) {
        QSettings array_store;
        // Entries past the ones the program loaded (a longer list than it
        // handles) are carried over as they are, every key of each; they are
        // found among the entries present, whatever the stored count says.
        const QString group = QStringLiteral("mathChannels");
        const stored_array stored = read_stored_array(array_store, group, false);
        const int prefix = stored_math_prefix_ < 0 ? std::min(stored.size, max_math_channels)
                                                   : std::min(stored_math_prefix_, stored.size);
        QList<QHash<QString, QVariant>> kept;
        for (const int i : stored.indices) {
            if (i < prefix) {
                continue;
            }
            array_store.beginGroup(group + QLatin1Char('/') + QString::number(i + 1));
            QHash<QString, QVariant> entry;
            for (const QString& key : array_store.allKeys()) {
                entry.insert(key, array_store.value(key));
            }
            array_store.endGroup();
            kept.append(entry);
        }
        array_store.remove(group);
        array_store.beginWriteArray(group, static_cast<int>(pending_math_channels_.size() + kept.size()));
        for (int i = 0; i < pending_math_channels_.size(); ++i) {
            const math_channel_def& def = pending_math_channels_.at(i);
            array_store.setArrayIndex(i);
            array_store.setValue(QStringLiteral("id"), def.id);
            array_store.setValue(QStringLiteral("name"), def.name);
            array_store.setValue(QStringLiteral("expression"), def.expression);
            array_store.setValue(QStringLiteral("unit"), def.unit);
        }
        for (int i = 0; i < kept.size(); ++i) {
            array_store.setArrayIndex(static_cast<int>(pending_math_channels_.size()) + i);
            const QHash<QString, QVariant>& entry = kept.at(i);
            for (auto it = entry.cbegin(); it != entry.cend(); ++it) {
                array_store.setValue(it.key(), it.value());
            }
        }
        array_store.endArray();
        stored_math_prefix_ = static_cast<int>(pending_math_channels_.size());
        pending_math_channels_.clear();
        math_dirty_ = false;
    }
    store->sync();
}

void settings_writer::stop() {
    flush();
    if (flush_timer_ != nullptr) {
        flush_timer_->stop();
    }
}

}  // namespace sorvik::view::core
