/*
 * Works out how many pixels a name may take, from the font and the screen, and shortens names to a
 * given width with an ellipsis at the right.
 */
#include "sorvik/view/ui/name_room.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QScreen>

#include <algorithm>

namespace sorvik::view::ui {

namespace {

constexpr int name_chars = 40;
constexpr int screen_share = 3;

}  // namespace

int name_room(const QFont& font, const QScreen* screen) {
    const QFontMetrics fm(font);
    int room = fm.averageCharWidth() * name_chars;
    // With characters 8 px wide the name wants 320 px; a screen 900 px wide cuts that to 300.
    if (screen) room = std::min(room, screen->availableGeometry().width() / screen_share);
    return std::max(room, fm.averageCharWidth());
}

QString fit_name(const QString& name, const QFont& font, int room) {
    return QFontMetrics(font).elidedText(name, Qt::ElideRight, room);
}

}  // namespace sorvik::view::ui
