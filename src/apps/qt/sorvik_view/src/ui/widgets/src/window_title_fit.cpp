#include "sorvik/view/ui/window_title_fit.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui {

namespace {

// The window manager's icon, its three buttons and the bar's margins, in
// lines of the window's font: title bars scale them with the text.
constexpr double decoration_lines = 9.0;

}  // namespace

int window_title_width(const QWidget& window) {
    QFont font = window.font();
    font.setBold(true);
    // Title bars often use a somewhat larger face than the window's text.
    font.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 1.1 : font.pointSizeF());
    const QFontMetrics fm(font);
    return fm.horizontalAdvance(window.windowTitle()) +
           static_cast<int>(std::ceil(decoration_lines * QFontMetrics(window.font()).height()));
}

void fit_window_title(QWidget& window) {
    if (window.windowTitle().isEmpty()) {
        return;
    }
    window.setMinimumWidth(std::max(window.minimumWidth(), window_title_width(window)));
}

}  // namespace sorvik::view::ui
