// The reference of bench_startup: a minimal Qt Widgets program built the same
// way as sorvik-view (same build type and compile options), showing one main
// window with a label.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#ifdef SORVIK_VIEW_LATENESS_PROBE
#include "gui_lateness_probe.hpp"
#else
#include "first_paint_probe.hpp"
#endif

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("minimal")));
    window.resize(1280, 800);
    window.show();
#ifdef SORVIK_VIEW_LATENESS_PROBE
    new sorvik::view::bench::gui_lateness_probe({}, &app);
#else
    sorvik::view::bench::install_first_paint_probe();
#endif
    return app.exec();
}
