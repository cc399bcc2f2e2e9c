#pragma once
// Start-up measurement: prints "first-paint" on standard output when the
// first widget of a shown window paints, then quits the application. Built
// only into the measurement copies of the programs (bench_startup).
// A profile up to that moment: valgrind --tool=callgrind
// --dump-before=sorvik_first_paint_reached writes it as its first part.

#include <cstdio>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

// Called once, as the first paint begins: a mark for profilers.
extern "C" [[gnu::noinline]] inline void sorvik_first_paint_reached() { asm volatile(""); }

namespace sorvik::view::bench {

class first_paint_probe : public QObject {
public:
    first_paint_probe(bool quit_at_paint, QObject* parent) : QObject(parent), quit_(quit_at_paint) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->window()->isVisible()) {
            seen_ = true;
            sorvik_first_paint_reached();
            std::fputs("first-paint\n", stdout);
            std::fflush(stdout);
            if (quit_) {
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            }
        }
        return false;
    }

private:
    bool quit_;
    bool seen_ = false;
};

// quit_at_paint false: another probe ends the run.
inline void install_first_paint_probe(bool quit_at_paint = true) {
    qApp->installEventFilter(new first_paint_probe(quit_at_paint, qApp));
}

}  // namespace sorvik::view::bench
