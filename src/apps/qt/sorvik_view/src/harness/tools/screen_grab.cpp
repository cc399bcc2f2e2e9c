// sorvik_view_screen_grab [--click X,Y] FILE.png: saves the whole screen of
// the display in DISPLAY (for example a virtual one under Xvfb) as an image.
// Used by scripts/run.sh to show the main window where no display is at hand.
// With --click it first clicks at X,Y (to pick a tab of the main window).

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QThread>

namespace {

// A left click at (x, y) of the screen through the X test extension, loaded
// at run time so that the tool needs no X development headers.
bool click_at(int x, int y) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
    if (x11 == nullptr || xtst == nullptr) {
        std::fprintf(stderr, "no X test extension library\n");
        return false;
    }
    using open_fn = void* (*)(const char*);
    using motion_fn = int (*)(void*, int, int, int, unsigned long);
    using button_fn = int (*)(void*, unsigned int, int, unsigned long);
    using display_fn = int (*)(void*);
    auto* open_display = reinterpret_cast<open_fn>(dlsym(x11, "XOpenDisplay"));
    auto* flush = reinterpret_cast<display_fn>(dlsym(x11, "XFlush"));
    auto* close_display = reinterpret_cast<display_fn>(dlsym(x11, "XCloseDisplay"));
    auto* fake_motion = reinterpret_cast<motion_fn>(dlsym(xtst, "XTestFakeMotionEvent"));
    auto* fake_button = reinterpret_cast<button_fn>(dlsym(xtst, "XTestFakeButtonEvent"));
    if (open_display == nullptr || flush == nullptr || close_display == nullptr || fake_motion == nullptr ||
        fake_button == nullptr) {
        std::fprintf(stderr, "X test extension functions missing\n");
        return false;
    }
    void* display = open_display(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return false;
    }
    fake_motion(display, -1, x, y, 0);
    flush(display);
    QThread::msleep(200);
    fake_button(display, 1, 1, 0);
    fake_button(display, 1, 0, 0);
    flush(display);
    close_display(display);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    int arg = 1;
    if (argc > 2 && std::strcmp(argv[1], "--click") == 0) {
        int x = 0;
        int y = 0;
        if (std::sscanf(argv[2], "%d,%d", &x, &y) != 2) {
            std::fprintf(stderr, "--click wants X,Y\n");
            return 2;
        }
        if (!click_at(x, y)) {
            return 1;
        }
        // Let the program repaint what the click showed.
        QThread::msleep(1500);
        arg = 3;
    }
    if (argc <= arg) {
        std::fprintf(stderr, "usage: %s [--click X,Y] FILE.png\n", argv[0]);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    const QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[arg]))) {
        std::fprintf(stderr, "cannot save %s\n", argv[arg]);
        return 1;
    }
    return 0;
}
