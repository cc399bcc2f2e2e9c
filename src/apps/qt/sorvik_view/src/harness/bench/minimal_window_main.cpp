// The reference of bench_startup: a minimal Qt Widgets program built the same
// way as sorvik-view (same build type and compile options), showing one main
// window with a label.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include "first_paint_probe.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QLabel(QStringLiteral("minimal")));
    window.resize(1280, 800);
    window.show();
    sorvik::view::bench::install_first_paint_probe();
    return app.exec();
}
