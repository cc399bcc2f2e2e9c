#pragma once
// Start-up measurement: prints "first-paint" on standard output when the
// first widget of a shown window paints, then quits the application. Built
// only into the measurement copies of the programs (bench_startup).

#include <cstdio>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

namespace sorvik::view::bench {

class first_paint_probe : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window()->isVisible()) {
            seen_ = true;
            std::fputs("first-paint\n", stdout);
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return false;
    }

private:
    bool seen_ = false;
};

inline void install_first_paint_probe() { qApp->installEventFilter(new first_paint_probe(qApp)); }

}  // namespace sorvik::view::bench
