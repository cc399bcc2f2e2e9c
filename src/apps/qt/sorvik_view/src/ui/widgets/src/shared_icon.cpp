/*
 * Keeps one icon for each path, so that repeated calls share it and what it has already drawn
 * instead of reading the file again.
 */
#include "sorvik/view/ui/shared_icon.hpp"

#include "sorvik/view/ui/mark_icon.hpp"

#include <QCoreApplication>
#include <QHash>
#include <QObject>
#include <QPointer>

namespace sorvik::view::ui {

namespace {

// Owned by the application: the icons go before it does.
class icon_store final : public QObject {
public:
    using QObject::QObject;
    QHash<QString, QIcon> icons;
};

}  // namespace

QIcon shared_icon(const QString& path) {
    // Turns null when the application deletes the store, so a later application gets a new one.
    static QPointer<icon_store> store;
    if (store.isNull()) {
        // With no application to own a store, the icon is made for this call and not kept.
        if (QCoreApplication::instance() == nullptr) return mark_icon(path);
        store = new icon_store(QCoreApplication::instance());
    }
    auto it = store->icons.find(path);
    if (it == store->icons.end()) it = store->icons.insert(path, mark_icon(path));
    return it.value();
}

}  // namespace sorvik::view::ui
